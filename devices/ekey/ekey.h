// The ekey fingerprint-reader daemon: receives the datagram an ekey system
// sends for every finger scan on its UDP port and publishes the fields to
// the configured units; a pulse unit goes to 1 for three seconds after each
// datagram, so the logic can react to a scan. It sends nothing to the
// readers and ignores routed telegrams. Its start opens it as "EKEY" when
// "m_use_it" is set.
//
// The scans open doors: "m_allowed_sender" names the one address whose
// datagrams are taken; empty takes nobody, and the start says so.
#pragma once

#include <cstdint>
#include <memory>

#include "devices/ekey/ekey_datagram.h"
#include "devices/udp_receiver/udp_device.h"
#include "foundation/critical_section.h"
#include "foundation/drop_log.h"
#include "settings/device_files.h"

class CQuorvan_EKEY : public CUdpDeviceDaemon {
 public:
  // 1 s ticks the pulse lasts after the last datagram.
  static constexpr int kPulseTicks = 3;

  explicit CQuorvan_EKEY(CDaemonHost& host);
  ~CQuorvan_EKEY() override;
  int start() override;
  void Thread_OnTimer_1s() override;

  void On_Datagram(const uint8_t* data, std::size_t size) override;

 private:
  void publish(const EibUnit& unit, double value);

  // Taken by start while the worker and the reader are stopped.
  std::shared_ptr<const EkeyConfig> m_config = std::make_shared<const EkeyConfig>();
  qv::DropLog m_drops{1};  // datagrams the reader refuses

  // The pulse: set by the reader, ended by the 1 s tick.
  CCriticalSection m_pulse_lock;
  int32_t m_pulse_countdown = 0;  // guarded by m_pulse_lock
  EibUnit m_pulse_unit{};         // guarded by m_pulse_lock
};
