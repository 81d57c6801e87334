// What the kernel dropped on a UDP receive socket because its buffer was
// full (a flood, or a pause with nobody reading): the socket's count comes
// with the datagrams its reader reads, and what it grew by is said with
// its figure ("EKEY::12 datagrams dropped: the receive buffer was full"),
// in one line a minute at most: what the kernel dropped in between is
// counted in the next. The count belongs to the socket: one kept across
// its owner's close (KeptUdpPort) keeps what its readers said, a new one
// counts from 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/drop_log.h"

namespace qv {

class SocketDrops {
 public:
  // tag: the owner's log tag ("EKEY"); now_ms: the monotonic clock for
  // the lines' pace (tests hand in their own).
  explicit SocketDrops(std::string tag, DropLog::NowMs now_ms = nullptr);
  SocketDrops(const SocketDrops&) = delete;
  SocketDrops& operator=(const SocketDrops&) = delete;

  // A new socket, before its reader starts: the kernel is asked to count
  // for it, from 0.
  void Fresh(int fd);
  // The socket's count as a datagram brought it, or as the socket says it
  // when its reader ends (the reader's thread): what it grew by since the
  // last is said.
  void Seen(uint32_t count);
  // Datagrams said dropped since the start.
  uint64_t Total() const { return m_lines.Count(0); }

 private:
  const std::string m_tag;
  std::atomic<uint32_t> m_seen{0};
  DropLog m_lines;
};

}  // namespace qv
