// The life cycle the daemon base tells every daemon: the kind of each
// close, decided once, before the daemon's worker can act on it, and the
// sockets a daemon keeps across a close that a start follows. The server
// tells the kind (a re-initialisation, a module's own restart, the
// program's stop) before it routes the last telegrams or wakes a worker;
// the base's close decides it for good from what was told, and the
// worker's exit, the sockets and what the daemon held read it from there.
// No daemon asks the program whether this close is the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qv {
class KeptSocket;
}

// Why a daemon closes.
enum class CloseKind : uint8_t {
  kRestart,  // its module restarts (a changed file, a panel's request): a start follows
  kReinit,   // a re-initialisation: every daemon closes, the files are read, every daemon starts
  kStop,     // the program's stop: no start follows
};

class CDaemonLife {
 public:
  CDaemonLife() = default;
  CDaemonLife(const CDaemonLife&) = delete;
  CDaemonLife& operator=(const CDaemonLife&) = delete;

  // The server, before anything wakes the worker for the close to come.
  void Tell(CloseKind kind) { m_told.store(static_cast<uint8_t>(kind) + 1); }
  // The kind of the close under way, or of the one to come: what was told,
  // else the program's stop when `stopping` (a host that tells nothing),
  // else what the last close decided, else a restart.
  CloseKind Kind(bool stopping) const;
  // The close decides: the kind as above, which from now on the worker's
  // exit, the sockets and a second close before the next open read too.
  CloseKind Decide(bool stopping);
  // An open: no close has been decided for this run.
  void Opened();
  // Set by the first open: no later start is the daemon's first.
  bool Opened_Before() const { return m_opened_before.load(); }

  // ---- Sockets kept across a close (foundation/kept_socket.h) -----------
  // Registered once, at the daemon's construction; it lives as long as
  // the daemon.
  void Keep_Socket(qv::KeptSocket& socket);
  // The close decided `kind`: at the stop what is kept is closed, and what
  // the daemon hands back from now on is closed too; otherwise kept.
  void Sockets_Close(CloseKind kind);
  // A start that leaves the daemon closed: what is kept is closed, and said.
  void Give_Up_Sockets(int64_t now_ms);

 private:
  static constexpr uint8_t kNone = 0;  // else the kind + 1
  std::atomic<uint8_t> m_told{kNone};
  std::atomic<uint8_t> m_decided{kNone};
  std::atomic<bool> m_opened_before{false};
  std::mutex m_sockets_lock;
  std::vector<qv::KeptSocket*> m_sockets;  // guarded by m_sockets_lock
};
