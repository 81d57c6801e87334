// The daemon of a device that sends its status datagrams to a UDP port of
// the server and is only listened to (the ekey fingerprint readers, the
// heating modules): the worker keeps the receiver running (udp_receiver.h),
// sleeping while it runs and waking when it ends or its next try is due, and
// a device class gives only what a datagram publishes. Routed telegrams are
// ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "devices/udp_receiver/udp_receiver.h"
#include "foundation/daemon.h"

class CUdpDeviceDaemon : public CQuorvan_DAEMOND {
 public:
  // Logs "<tag>::close()" once the daemon has been opened, then the base's
  // close: the worker (it starts the receiver again when it is gone), then
  // the receiver. Unless the close is the program's stop, the socket stays
  // bound: what the device sends meanwhile is read and routed once the
  // daemon runs again.
  int close() override;
  void Close_Own() override;
  void Thread_Init() override;
  void Thread_Cycle() override;

  // Publishes one received datagram (reader thread).
  virtual void On_Datagram(const uint8_t* data, std::size_t size) = 0;

 protected:
  // The worker sleeps while the receiver runs, until it ends or its next
  // try is due: it has nothing else to do.
  int Idle_Wait_Ms() const override;

  // tag: the daemon's name in its log lines and its open; max_size: the
  // longest datagram the device sends.
  CUdpDeviceDaemon(CDaemonHost& host, int32_t origin, const char* tag, std::size_t max_size);

  // For the start, after its close: takes the allowed sender (the setting
  // `key` of `file`) and opens the daemon listening on `port`.
  int Listen(int port, const char* file, const char* key, const char* allowed_sender);

 private:
  // Opens the socket and starts the reader unless it runs (worker).
  void keep_listening();

  std::string m_tag;
  int m_port = 0;  // set by Listen while the worker is stopped
  UdpReceiver m_receiver;
};
