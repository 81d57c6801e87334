// The VPN announcement daemon: tells the remote-access relay that this
// server exists by sending it one VPN_Announce message (the board's serial
// number and the configuration directory) over TCP, then closing the
// connection. It announces at every start and, while "m_use_vpn" is set,
// every eleven minutes. Nothing is announced unless "m_use_vpn" is set (at
// release 5.308, which has no such key, the daemon runs whenever a relay
// is configured) and a relay address is configured. It produces no
// telegrams.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/client_messages.h"
#include "foundation/daemon.h"

// The relay's announcement port.
inline constexpr int kVpnRelayPort = 19002;
// The VPN_Announce payload: the serial number as decimal text in the first
// 192 bytes, the configuration directory in the next 255, each
// zero-terminated.
inline constexpr std::size_t kVpnAnnounceSerialSize = 192;
inline constexpr std::size_t kVpnAnnouncePathSize = 255;
inline constexpr std::size_t kVpnAnnounceSize = kVpnAnnounceSerialSize + kVpnAnnouncePathSize;

void VPN_Announce_ToBytes(uint32_t serial, const char* path_config, uint8_t (&out)[kVpnAnnounceSize]);

// Where the announcement goes: the relay's addresses in the order they are
// tried. Empty texts are skipped.
struct VpnRelayConfig {
  std::string address;         // IpAdressVPNServer: a dotted address
  std::string fallback;        // the relay's fixed address inside the VPN, dotted
  std::string host;            // its host name, resolved
  std::string public_address;  // used when the host name does not resolve
  bool Configured() const { return !address.empty() || !fallback.empty() || !host.empty() || !public_address.empty(); }
};

class CQuorvan_VPND : public CQuorvan_DAEMOND {
 public:
  // Each connect attempt; the relay is one of up to three tried in turn.
  static constexpr int kConnectTimeoutMs = 5000;
  // The announcement repeats on every 11th 60-s tick.
  static constexpr int32_t kRepeatTicks = 10;

  explicit CQuorvan_VPND(CDaemonHost& host);
  ClientMessageIds Served_Messages() const override { return kServed; }
  int start() override;
  int close() override;
  void Thread_Cycle() override;
  void Thread_OnTimer_60s() override;

  // One announcement (on the worker; public for tests). 1 when it was sent.
  int socket_open();
  // Sends one client-protocol message on sock: 1 when the header went out.
  int send_msg(int32_t typ, int32_t len, const uint8_t* data, int sock);

  // Relay port; tests point it at their listener.
  std::atomic<int> m_relay_port{kVpnRelayPort};

 private:
  static constexpr int32_t kServed[] = {netmsg::VPN_Announce};

  // Connects a new socket to a dotted address: the socket, or -1.
  int connect_to(const std::string& dotted);

  std::atomic<int32_t> announce_ticks{0};
  std::atomic<uint8_t> announce_now{1};
  std::atomic<int32_t> m_use_vpn{0};
  // Written by start while the worker is stopped; a worker that outlived a
  // close only reads a copy taken in socket_open.
  std::mutex m_config_lock;
  VpnRelayConfig m_relay;
  std::string m_path_config;
  std::atomic<bool> m_stop_connect{false};
};
