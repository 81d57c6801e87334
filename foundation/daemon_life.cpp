// The kind of a daemon's close and the sockets it keeps; see daemon_life.h.
#include "foundation/daemon_life.h"

#include "foundation/kept_socket.h"

CloseKind CDaemonLife::Kind(bool stopping) const {
  const uint8_t told = m_told.load();
  if (told != kNone) return static_cast<CloseKind>(told - 1);
  if (stopping) return CloseKind::kStop;
  const uint8_t decided = m_decided.load();
  return decided != kNone ? static_cast<CloseKind>(decided - 1) : CloseKind::kRestart;
}

CloseKind CDaemonLife::Decide(bool stopping) {
  const CloseKind kind = Kind(stopping);
  // Decided before the telling is taken back: a reader in between sees the
  // same kind either way.
  m_decided.store(static_cast<uint8_t>(kind) + 1);
  m_told.store(kNone);
  return kind;
}

void CDaemonLife::Opened() {
  m_decided.store(kNone);
  m_opened_before.store(true);
}

void CDaemonLife::Keep_Socket(qv::KeptSocket& socket) {
  std::lock_guard<std::mutex> g(m_sockets_lock);
  m_sockets.push_back(&socket);
}

void CDaemonLife::Sockets_Close(CloseKind kind) {
  std::lock_guard<std::mutex> g(m_sockets_lock);
  for (qv::KeptSocket* s : m_sockets) s->For_Good(kind == CloseKind::kStop);
}

void CDaemonLife::Give_Up_Sockets(int64_t now_ms) {
  std::lock_guard<std::mutex> g(m_sockets_lock);
  for (qv::KeptSocket* s : m_sockets) s->Give_Up(now_ms);
}
