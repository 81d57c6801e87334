// The heating-module daemon: receives the status datagrams that heating
// controllers broadcast, one per module with its ten digital states and ten
// analog values, and publishes those of the configured modules to their
// units. It only listens and ignores routed telegrams. Its start opens it as
// "Hanazeder" when "m_use_it" is set; "m_allowed_sender" names the one
// address whose datagrams are taken (empty: nobody, and the start says so).
#pragma once

#include <cstdint>
#include <memory>

#include "devices/hanazeder/hanazeder_datagram.h"
#include "devices/udp_receiver/udp_device.h"
#include "foundation/drop_log.h"
#include "settings/device_files.h"

class CQuorvan_Hanazeder : public CUdpDeviceDaemon {
 public:
  explicit CQuorvan_Hanazeder(CDaemonHost& host);
  ~CQuorvan_Hanazeder() override;
  int start() override;

  void On_Datagram(const uint8_t* data, std::size_t size) override;

 private:
  // Taken by start while the worker and the reader are stopped; the reader
  // publishes from it, so a reload never changes the list under it.
  std::shared_ptr<const HanazederConfig> m_config = std::make_shared<const HanazederConfig>();
  qv::DropLog m_drops{1};  // reports of another size
};
