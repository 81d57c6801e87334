// The wait of a connection for its turn at a password or PIN check, one
// for every server: it asks the throttle (foundation/login_throttle.h),
// sleeps out its source's delay on the connection's socket, so that a
// hang-up ends it at once, and asks again. What a server adds is its own:
// when the wait ends besides a hang-up, and its lines.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/login_throttle.h"

namespace qv {

enum class LoginTurn {
  kCheck,    // check the secret now, then report the verdict to the throttle
  kRefused,  // refused unchecked: the target's ration is used up
  kEnd,      // the connection or the server ended first
};

struct LoginTurnWait {
  int fd = -1;  // the connection's socket: a hang-up ends the wait
  // The longest sleep before `ended` is asked again.
  int64_t look_ms = 100;
  std::function<int64_t()> now_ms;  // the monotonic clock
  // Whether the wait is over (the server stops, the connection ends, its
  // time to log in has run out); it logs what it has to say itself.
  std::function<bool()> ended;
  // The source has to wait: called once per wait, with its failures.
  std::function<void(int failures)> delayed;
  // A refusal whose line is due (see CLoginThrottle::Turn).
  std::function<void(const CLoginThrottle::Turn& turn)> refused_line;
};

LoginTurn wait_login_turn(CLoginThrottle& throttle, uint32_t source, const std::string& target,
                          CLoginThrottle::Kind kind, const LoginTurnWait& wait);

}  // namespace qv
