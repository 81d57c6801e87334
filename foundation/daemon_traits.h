// What a daemon's class says of itself to the server around it: the client
// messages it serves, the thread the watchdog supervises, and which of the
// base's handlers it overrides (read off the class where it is created).
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/daemon_host.h"

// The client message ids a daemon serves: a constant array of the daemon's
// class. The dispatcher answers an id that neither the server nor any
// daemon serves as unknown.
struct ClientMessageIds {
  const int32_t* ids = nullptr;
  std::size_t count = 0;
  template <std::size_t N>
  constexpr ClientMessageIds(const int32_t (&a)[N]) : ids(a), count(N) {}
  constexpr ClientMessageIds() = default;
  bool Contains(int32_t typ) const {
    for (std::size_t i = 0; i < count; ++i)
      if (ids[i] == typ) return true;
    return false;
  }
};

// A thread of a daemon that the thread watchdog supervises while the daemon
// runs: the thread counts its passes with Host().WatchdogTick(key).
struct SupervisedThread {
  const char* name;  // as the watchdog's log lines name it ("LOGIC GUI")
  WatchdogSwitch key;
};

// What a daemon's class does of its own in the worker's cycle and on the
// 10 ms and 100 ms ticks. Daemon_Class_Hooks<T>() reads it off the class
// where the daemon is created; a daemon created without it counts as doing
// all three.
struct DaemonClassHooks {
  bool cycle = true;        // overrides Thread_Cycle
  bool timer_10ms = true;   // overrides Thread_OnTimer_10ms
  bool timer_100ms = true;  // overrides Thread_OnTimer_100ms
  bool netvar = true;       // overrides Thread_OnNetvar: routed telegrams not for its line are queued for it
};
