// When a driver tries again to open what it could not open, or what failed
// under it (a serial line, a socket, a link): never on every pass. A try is
// due at once after a start (Reset), `first_ms` after a loss of what was
// open (Lost), and `every_ms` after each try (Tried), doubling with each
// try up to `most_ms` where the shape says so. A device that is away then
// costs a few lines an hour, and the thread that tries sleeps until its
// next try is due (Wait_Ms). Every driver has the one shape of kReopenMs
// unless its line needs another (the TP-UART tries a lost line again within
// a moment, the broadcast link backs off to a minute). On the owner's
// monotonic clock in ms; one thread at a time (the owner's worker or
// reader, or its start while they are stopped).
#pragma once

#include <cstdint>

namespace qv {

class ReopenBackOff {
 public:
  // The drivers' pause between tries.
  static constexpr int64_t kReopenMs = 10000;
  struct Shape {
    int64_t first_ms = 0;          // after a loss
    int64_t every_ms = kReopenMs;  // after a try
    int64_t most_ms = 0;           // above every_ms: the pause doubles with each try up to it
  };
  // The pause after the `tries`-th try since a start or a loss (1: the
  // first).
  static int64_t Pause_Ms(const Shape& shape, int tries);

  ReopenBackOff() = default;
  explicit ReopenBackOff(Shape shape) : m_shape(shape) {}

  // Whether a try is due at now_ms.
  bool Due(int64_t now_ms) const { return now_ms >= m_next_ms; }
  // A try was made now, whatever came of it: the next is due a pause later.
  void Tried(int64_t now_ms);
  // What was open was lost now: the first try is due first_ms later.
  void Lost(int64_t now_ms);
  // A start: a try is due at once.
  void Reset();
  // The time until the next try is due, in ms (0: due now).
  int64_t Wait_Ms(int64_t now_ms) const { return now_ms >= m_next_ms ? 0 : m_next_ms - now_ms; }

 private:
  Shape m_shape;
  int m_tries = 0;
  int64_t m_next_ms = INT64_MIN;
};

}  // namespace qv
