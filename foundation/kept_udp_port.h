// The receive socket of a UDP reader (the broadcast link, the CODESYS
// link, the devices that send their datagrams to the server, the text API
// over UDP) across its
// owner's close. A close that a start follows (a re-initialisation, a
// module's reload) keeps the socket bound, so what the peers send while
// the owner is closed waits in it for the next reader instead of going to
// a port nobody holds; the next open takes it back when it is for the same
// port. A socket kept for another port, or one that a start leaving its
// owner closed gives up, is closed then, and one line says how long its
// port was not listened to and how many datagrams that came meanwhile are
// gone with it. The program's stop closes the socket for good, and says
// the datagrams still waiting in it: the owner's daemon base registers the
// port's socket (Kept) and says which close is for good. What the kernel
// drops on the socket for a full buffer (a flood, or a pause longer than
// its room holds) is said too (SocketDrops).
//
// The owner's own lines about a socket that cannot be made stay its own:
// Open reports the failed call, and the owner says it in its words.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/kept_socket.h"
#include "foundation/socket_drops.h"
#include "foundation/sockets.h"

namespace qv {

// The room of a port that peers may keep busy through a re-initialisation
// (other servers on the broadcast link, CODESYS controllers): 1500
// datagrams a second for the few hundred ms the owner is closed are some
// 600, more than the system's default room holds (about 250). 2 MiB in
// the kernel's count takes some 2500 small datagrams on loopback, 900 from
// a network card.
inline constexpr int kBusyPortReceiveBuffer = 2 * 1024 * 1024;
// The room of a device's port (an ekey reader, a heating controller): a
// scan or a status every few seconds, from a few devices, needs little,
// but a board's own default may be small. 256 KiB in the kernel's count
// holds some 300 small datagrams on loopback, 110 from a network card.
inline constexpr int kDevicePortReceiveBuffer = 256 * 1024;

class KeptUdpPort {
 public:
  // tag: the owner's log tag ("NETVAR"); receive_buffer: the room a kept
  // socket needs for what comes during the owner's busiest pause, in the
  // kernel's count (a small datagram costs about 800 bytes of it on
  // loopback, up to 2.3 KiB from a network card); 0 keeps the system's
  // default (208 KiB on Linux: some 250 small datagrams). A socket that
  // gets less than asked (no CAP_NET_ADMIN, and a lower net.core.rmem_max)
  // is said once.
  explicit KeptUdpPort(const char* tag, int receive_buffer = 0);
  KeptUdpPort(const KeptUdpPort&) = delete;
  KeptUdpPort& operator=(const KeptUdpPort&) = delete;

  // The receive socket on `port` (every local address, SO_BROADCAST and
  // SO_REUSEADDR): the one kept at the owner's close when it is for this
  // port, else a new one; a socket kept for another port is closed first,
  // and said. -1, with the failed call in `err`, when a new one cannot be
  // made: nothing is left open then.
  int Open(int port, int64_t now_ms, NetError* err);
  // Once the reader has been joined: `keep` (the owner's close) hands `fd`
  // back for the next Open, unless its daemon closes for good; otherwise
  // (the owner replaces it) it is closed. fd < 0: nothing (a second close
  // before the start leaves what the first kept).
  void Close(int fd, int port, bool keep, int64_t now_ms);
  // A start that leaves the owner closed: a kept socket is closed, and said.
  void Give_Up(int64_t now_ms) { m_kept.Give_Up(now_ms); }
  // The owner's end: a kept socket is closed, without a word.
  void Drop() { m_kept.Drop(); }
  bool Holding() const { return m_kept.Holding(); }
  // For the owner's daemon base (CQuorvan_DAEMOND::Keep_Across_Close).
  KeptSocket& Kept() { return m_kept; }
  // What the kernel dropped on the socket Open gives, for its reader's
  // loop (receive_datagrams): kept with the socket, from 0 for a new one.
  SocketDrops* Drops() { return &m_drops; }

 private:
  std::string m_tag;
  int m_receive_buffer;
  std::atomic<bool> m_buffer_said{false};
  KeptSocket m_kept;
  SocketDrops m_drops;
};

}  // namespace qv
