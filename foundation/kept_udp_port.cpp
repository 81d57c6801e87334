// The receive socket of a UDP reader across its owner's close; see
// kept_udp_port.h.
#include "foundation/kept_udp_port.h"

#include <sys/socket.h>
#include <unistd.h>

#include "foundation/log.h"

namespace qv {

namespace {

// The room the kernel gives the socket, in its count; -1 when it says none.
int receive_room(int fd) {
  int got = 0;
  socklen_t len = sizeof got;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) return -1;
  return got;
}

}  // namespace

KeptUdpPort::KeptUdpPort(const char* tag, int receive_buffer)
    : m_tag(tag), m_receive_buffer(receive_buffer), m_kept(tag), m_drops(tag) {}

int KeptUdpPort::Open(int port, int64_t now_ms, NetError* err) {
  const KeptSocket::Taken t = m_kept.Take({KeptSocket::Kind::kUdp, port}, now_ms);
  if (t.fd >= 0) return t.fd;
  const int fd = net_udp_socket(nullptr, port, true, err);
  if (fd < 0) return fd;
  m_drops.Fresh(fd);
  if (m_receive_buffer <= 0) return fd;
  // The kernel counts twice what it is asked for (its bookkeeping beside
  // the bytes). The privileged form passes net.core.rmem_max, which is
  // 208 KiB on most boards; the plain one is capped by it.
  const int asked = m_receive_buffer / 2;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
  }
  const int got = receive_room(fd);
  if (got < m_receive_buffer && !m_buffer_said.exchange(true)) {
    log_printf(
        "%s::socket_open - receive buffer of %d bytes, not the %d asked: a busy re-initialisation may drop "
        "datagrams\n",
        m_tag.c_str(), got, m_receive_buffer);
  }
  return fd;
}

void KeptUdpPort::Close(int fd, int port, bool keep, int64_t now_ms) {
  m_kept.Put(fd, {KeptSocket::Kind::kUdp, port}, keep, now_ms);
}

}  // namespace qv
