// Small socket helpers for every module that talks TCP or UDP over IPv4:
// listening, connecting with a time-out, datagram sockets, the options a
// long-lived link needs, and the peer's text.
//
// One error story for all of them: a helper that fails returns -1 (or
// false), has closed whatever it opened itself, fills `err` with the system
// call that failed and its errno when the caller asks for it, and logs
// "<prefix><what> failed: <reason>\n" when it is given a prefix (the
// module's tag, e.g. "MODBUS::"). Owners whose failure lines are fixed pass
// nullptr and write their own line from `err`.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/wake_event.h"

namespace qv {

struct NetError {
  const char* call = "";  // "socket", "bind", "listen", "connect", "setsockopt", ...
  int code = 0;           // errno of that call (ETIMEDOUT for a connect time-out)
};

// The system's text for the errno of a failed call, for a log line.
const char* net_error_reason(const NetError& err);

// The IPv4 address of a dotted text ("" or nullptr: any address). False
// for anything that is not a dotted IPv4 address.
bool net_address(const char* dotted, int port, sockaddr_in& out);

// Resolves a host name or dotted text through the system resolver (the
// thread-safe getaddrinfo) to its first IPv4 address, with the official name
// in `canonical` when asked. False when the resolver has no address for it.
bool net_resolve_ipv4(const std::string& host, in_addr& addr, std::string* canonical = nullptr);

// A TCP listener on address:port (nullptr or "" = every address) with the
// given backlog. SO_REUSEADDR (unless reuse_address is false) lets a
// restarted server take its port at once although old connections still
// linger in TIME_WAIT.
int net_tcp_listen(const char* prefix, const char* address, int port, int backlog, bool reuse_address = true,
                   NetError* err = nullptr);

// Connects an existing TCP socket to `to`, waiting at most timeout_ms (in
// polls of at most 100 ms, so that `stop`, when given, cuts the wait
// short). The socket's blocking mode is restored afterwards. A time-out or a
// stop gives ETIMEDOUT / ECANCELED in err.
bool net_connect(const char* prefix, int fd, const sockaddr_in& to, int timeout_ms,
                 const std::atomic<bool>* stop = nullptr, NetError* err = nullptr);
// A new TCP socket connected to `to` as net_connect does; -1 on failure.
int net_tcp_connect(const char* prefix, const sockaddr_in& to, int timeout_ms,
                    const std::atomic<bool>* stop = nullptr, NetError* err = nullptr);

// A UDP socket bound to every address on `port` (0: a free port the system
// picks; -1: not bound). broadcast sets SO_BROADCAST and SO_REUSEADDR, so
// several programs on one board can listen to one broadcast port.
int net_udp_socket(const char* prefix, int port, bool broadcast, NetError* err = nullptr);
// Sends one datagram; true when it went out whole.
bool net_udp_send(const char* prefix, int fd, const sockaddr_in& to, const void* data, std::size_t size,
                  NetError* err = nullptr);

// What net_udp_receive found.
enum class UdpReceived {
  kDatagram,  // one datagram, perhaps an empty one
  kNone,      // none is queued, or a signal came first
  kFailed,    // the socket failed, or was shut down (ESHUTDOWN)
};
// One datagram as net_udp_receive read it.
struct UdpDatagram {
  std::size_t size = 0;  // its bytes in the buffer
  // Its length as sent: more than `size` when it was longer than the
  // buffer, which then holds only its head.
  std::size_t length = 0;
  sockaddr_in from{};
  // The kernel's count of the datagrams the socket dropped before this one
  // came, its buffer full, on a socket that asked for it
  // (net_udp_count_drops); 0 otherwise.
  uint32_t drops = 0;
  // Longer than the buffer: never to be taken cut to size.
  bool Cut() const { return length > size; }
};
// One datagram without waiting, its first `size` bytes in buf. A datagram
// of 0 bytes is a datagram like any other, not the end of the socket: only
// kFailed ends a reader, with the call and errno in `err` when asked.
UdpReceived net_udp_receive(int fd, void* buf, std::size_t size, UdpDatagram& got, NetError* err = nullptr);
// Asks the kernel to hand its count of dropped datagrams with every
// datagram net_udp_receive reads (SO_RXQ_OVFL). False when it will not.
bool net_udp_count_drops(int fd);
// The kernel's count of the datagrams the socket dropped so far (its
// buffer full), or -1 when the system does not say (SO_MEMINFO).
int64_t net_udp_drops(int fd);

// TCP keep-alive with our own times. Linux's defaults (two hours idle, then
// nine probes 75 s apart) are far too long to notice a panel or a peer
// server that lost power behind a switch: with these a dead link is seen
// after idle_s + interval_s x count seconds.
bool net_set_keepalive(const char* prefix, int fd, int idle_s, int interval_s, int count, NetError* err = nullptr);
// Sends small messages at once instead of waiting for the peer's
// acknowledgement of the last one (Nagle), which a peer that delays its
// acknowledgements turns into 40 ms or more per message.
bool net_set_nodelay(const char* prefix, int fd, NetError* err = nullptr);
// SO_RCVTIMEO / SO_SNDTIMEO in milliseconds; a negative value leaves that
// direction alone, 0 waits for ever.
bool net_set_timeouts(const char* prefix, int fd, int receive_ms, int send_ms, NetError* err = nullptr);

// Waits up to wait_ms for the socket to become readable: 1 readable (or hung
// up), 0 time-out or interrupted, -1 error.
int net_wait_readable(int fd, int wait_ms);
// The same, and 0 as soon as `wake` is woken (the wake is taken); wait_ms
// < 0 waits without a limit. For threads that sleep between connections or
// requests and that a close must reach.
int net_wait_readable(int fd, int wait_ms, WakeEvent& wake);
// Sends all bytes without blocking, waiting at most wait_ms in total for
// room in the send buffer (0: not at all). False when the peer failed or
// the time ran out; part of the bytes may have gone out then.
bool net_send_all(int fd, const void* data, std::size_t size, int wait_ms);

// What net_drain found.
enum class NetDrain {
  kEmpty,    // nothing (more) was waiting
  kTooMuch,  // more than the bound was waiting: a peer that keeps sending
  kStopped,  // `stop` was set
  kClosed,   // the peer closed the connection, or the socket failed
};
// Throws away the bytes a peer has sent beyond what was asked for, without
// waiting for more: at most max_bytes (a peer that streams would otherwise
// keep the caller reading for as long as it sends; the caller closes the
// connection on kTooMuch), and not after `stop`, when given, is set. The
// bytes thrown away in `dropped`, when asked.
NetDrain net_drain(int fd, std::size_t max_bytes, const std::atomic<bool>* stop = nullptr,
                   std::size_t* dropped = nullptr);

// The port a socket is bound to (host order), or -1.
int net_local_port(int fd);
// "a.b.c.d:port" of the address a socket is bound to, or "?".
std::string net_local_text(int fd);
// "a.b.c.d" of an address, and "a.b.c.d:port".
std::string net_peer_text(const sockaddr_in& peer);
std::string net_peer_text_port(const sockaddr_in& peer);

}  // namespace qv
