// The wait for a log-in turn; see login_turn.h.
#include "foundation/login_turn.h"

#include <poll.h>

#include <algorithm>

namespace qv {

// Asks the throttle, sleeps on the socket and asks again until the throttle decides, the caller's
// ended hook says stop, or the socket hangs up; between two asks it sleeps at most look_ms, so
// ended is asked at least that often.
LoginTurn wait_login_turn(CLoginThrottle& throttle, uint32_t source, const std::string& target,
                          CLoginThrottle::Kind kind, const LoginTurnWait& wait) {
  bool delayed = false;
  for (;;) {
    if (wait.ended && wait.ended()) return LoginTurn::kEnd;
    const CLoginThrottle::Turn turn = throttle.Take_Turn(source, target, kind, wait.now_ms());
    if (turn.verdict == CLoginThrottle::Verdict::kGo) return LoginTurn::kCheck;
    if (turn.verdict == CLoginThrottle::Verdict::kTooMany) {
      if (turn.line_due && wait.refused_line) wait.refused_line(turn);
      return LoginTurn::kRefused;
    }
    // The delayed hook runs only on the first wait of this call, with the source's failure count
    // at that moment.
    if (!delayed) {
      delayed = true;
      if (wait.delayed) wait.delayed(throttle.Failures(source));
    }
    // Clamped to at least 1 ms so a wait of 0 does not spin; wait_ms 2500 with look_ms 100 sleeps
    // 100.
    const int64_t sleep_ms = std::max<int64_t>(1, std::min<int64_t>(turn.wait_ms, wait.look_ms));
    pollfd p{wait.fd, POLLRDHUP, 0};
    // Only a hang-up or error ends the wait; a timeout returns 0 and the loop asks the throttle
    // again.
    if (::poll(&p, 1, static_cast<int>(sleep_ms)) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)))
      return LoginTurn::kEnd;
  }
}

}  // namespace qv
