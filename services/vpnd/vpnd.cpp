// CQuorvan_VPND: the announcement to the remote-access relay; see vpnd.h.
#include "services/vpnd/vpnd.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "foundation/fixed_text.h"
#include "foundation/log.h"
#include "foundation/network_msg.h"
#include "foundation/platform.h"
#include "foundation/release.h"
#include "foundation/sockets.h"
#include "settings/settings.h"

// Zeroing all 447 bytes first leaves both fields zero-terminated and padded: serial 4711 gives
// '4','7','1','1' at offsets 0..3 and zeros up to 191, and the path starts at 192.
void VPN_Announce_ToBytes(uint32_t serial, const char* path_config, uint8_t (&out)[kVpnAnnounceSize]) {
  std::memset(out, 0, sizeof out);
  char serial_text[16];
  const int n = std::snprintf(serial_text, sizeof serial_text, "%u", serial);
  std::memcpy(out, serial_text, static_cast<std::size_t>(n));
  const char* path = path_config ? path_config : "";
  // A null path gives an empty field; strnlen caps the copy at 254 bytes, so the last byte of out
  // stays 0.
  std::memcpy(out + kVpnAnnounceSerialSize, path, strnlen(path, kVpnAnnouncePathSize - 1));
}

CQuorvan_VPND::CQuorvan_VPND(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_VPN) {}

// Closes first, so the worker is stopped while the relay and path are replaced.
int CQuorvan_VPND::start() {
  close();
  const auto main_snapshot = Host().Settings().m_main_config.Get();
  const MainConfig& main = *main_snapshot;
  VpnRelayConfig relay;
  relay.address = qv::field_text(main.IpAdressVPNServer);
  relay.fallback = qv::field_text(main.VPN_Relay_Fallback);
  relay.host = qv::field_text(main.VPN_Relay_Host);
  relay.public_address = qv::field_text(main.VPN_Relay_Public);
  // The announcement opens the way to this server from outside: it needs
  // the switch and a relay that somebody configured.
  const int32_t use_vpn = qv::kRelease5308 ? 0 : Host().Settings().m_watchdog_config.Get()->m_use_vpn;
  // Stored before the early return; at release 5.308 it is 0, so the 60-s timer never repeats and
  // only the announcement at start goes out.
  m_use_vpn = use_vpn;
  if ((!qv::kRelease5308 && use_vpn == 0) || !relay.Configured()) return 0;
  {
    std::lock_guard<std::mutex> lock(m_config_lock);
    m_relay = relay;
    m_path_config = qv::field_text(main.m_path_config);
  }
  // close left the stop flag set; it is cleared here so the worker's connects can run.
  m_stop_connect = false;
  announce_now = 1;
  return open(0, 0, "VPND");
}

int CQuorvan_VPND::close() {
  // A connect under way ends at once; the socket belongs to the worker.
  m_stop_connect = true;
  const int result = CQuorvan_DAEMOND::close();
  return result;
}

void CQuorvan_VPND::Thread_Cycle() {
  CQuorvan_DAEMOND::Thread_Cycle();
  // exchange reads and clears the flag in one step, so a request set by the timer in the meantime
  // is not lost.
  if (announce_now.exchange(0) != 0) socket_open();
}

void CQuorvan_VPND::Thread_OnTimer_60s() {
  CQuorvan_DAEMOND::Thread_OnTimer_60s();
  if (m_use_vpn.load() == 0) return;
  // fetch_add returns the old count: ticks see 0 through 10, and the one that sees 10 requests an
  // announcement and resets, so it repeats every 11 minutes.
  if (announce_ticks.fetch_add(1) > kRepeatTicks - 1) {
    announce_now = 1;
    announce_ticks = 0;
  }
}

int CQuorvan_VPND::connect_to(const std::string& dotted) {
  sockaddr_in to;
  if (dotted.empty() || !qv::net_address(dotted.c_str(), m_relay_port.load(), to)) return -1;
  qv::NetError err;
  const int sock = qv::net_tcp_connect(nullptr, to, kConnectTimeoutMs, &m_stop_connect, &err);
  // connect_to logs only a failed socket(); a refused or timed-out connect returns -1 without a
  // message.
  if (sock < 0 && std::strcmp(err.call, "socket") == 0) log_printf("VPND::socket_open error\n");
  return sock;
}

// Copies the relay under the lock so the connects, each up to kConnectTimeoutMs, run without
// holding it; 0 when no address connects, else send_msg's result.
int CQuorvan_VPND::socket_open() {
  VpnRelayConfig relay;
  std::string path_config;
  {
    std::lock_guard<std::mutex> lock(m_config_lock);
    relay = m_relay;
    path_config = m_path_config;
  }
  int sock = connect_to(relay.address);
  if (sock < 0) sock = connect_to(relay.fallback);
  if (sock < 0 && !m_stop_connect.load() && (!relay.host.empty() || !relay.public_address.empty())) {
    std::string dotted = relay.public_address;
    in_addr addr{};
    // A resolved host name replaces the public address; otherwise the public address is tried, and
    // an empty one fails at once in connect_to.
    if (!relay.host.empty() && qv::net_resolve_ipv4(relay.host, addr)) {
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &addr, text, sizeof text);
      dotted = text;
    } else if (!relay.host.empty()) {
      log_printf("VPND(%s)::error gethostbyname\n", relay.host.c_str());
      log_printf("VPND(%s)::using ip: %s\n", relay.host.c_str(), relay.public_address.c_str());
    }
    sock = connect_to(dotted);
  }
  if (sock < 0) return 0;

  uint8_t payload[kVpnAnnounceSize];
  VPN_Announce_ToBytes(Host().Platform().Board_Serial_Number(), path_config.c_str(), payload);
  // No reply is read; the socket is shut down and closed whatever send_msg returned.
  const int sent = send_msg(netmsg::VPN_Announce, static_cast<int32_t>(sizeof payload), payload, sock);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return sent;
}

int CQuorvan_VPND::send_msg(int32_t typ, int32_t len, const uint8_t* data, int sock) {
  uint8_t header[kNetworkMsgHeaderSize];
  // The payload follows the header only when len is positive and data is set.
  Network_Msg_Header(static_cast<uint32_t>(typ), static_cast<uint32_t>(len)).Store(header);
  if (!qv::net_send_all(sock, header, sizeof header, kConnectTimeoutMs)) {
    log_printf("VPND::send_msg - send timeout\n");
    return 0;
  }
  if (len > 0 && data != nullptr) (void)qv::net_send_all(sock, data, static_cast<std::size_t>(len), kConnectTimeoutMs);
  return 1;
}
