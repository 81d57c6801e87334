// The kernel's drops on a UDP receive socket; see socket_drops.h.
#include "foundation/socket_drops.h"

#include <utility>

#include "foundation/sockets.h"

namespace qv {

SocketDrops::SocketDrops(std::string tag, DropLog::NowMs now_ms) : m_tag(std::move(tag)), m_lines(1, 60000, now_ms) {}

void SocketDrops::Fresh(int fd) {
  m_seen = 0;
  net_udp_count_drops(fd);
}

void SocketDrops::Seen(uint32_t count) {
  // The kernel's count runs on past 2^32: the difference is taken modulo,
  // and one that did not grow (an older count) says nothing.
  const uint32_t grew = count - m_seen.load();
  if (grew == 0 || grew > 0x80000000u) return;
  m_seen = count;
  m_lines.DropCount(0, grew, "%s::%u datagrams dropped: the receive buffer was full\n", m_tag.c_str(), grew);
}

}  // namespace qv
