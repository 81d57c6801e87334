// The hold-off after a failed connect, for a daemon whose writes go to
// many TCP devices (the Modbus master's slaves, the AVR-NET-IO boards): a
// device that could not be reached a moment ago is not tried again for
// each write, but once kHoldOffMs have passed, as its polls are.
//
// Threads: the daemon's worker only (at the program's stop, the closing
// thread once the worker has ended).
#pragma once

#include <cstdint>

class CConnectHoldOff {
 public:
  static constexpr int kHoldOffMs = 5000;

  // Whether a connect now (now_ms on the daemon's clock) is held off.
  bool Held_Off(int64_t now_ms) const { return m_failed && now_ms - m_failed_ms < kHoldOffMs; }
  // The connect at now_ms succeeded (ok) or failed.
  void Note(bool ok, int64_t now_ms) {
    m_failed = !ok;
    m_failed_ms = ok ? 0 : now_ms;
  }

 private:
  bool m_failed = false;  // the last connect failed
  int64_t m_failed_ms = 0;
};
