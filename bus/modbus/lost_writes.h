// Writes that did not reach their device, for a daemon whose writes go to
// many devices (the Modbus master's slaves, the AVR-NET-IO boards) and are
// not held for one that is away. Each is said with the unit or output it
// was for, the device and why: the first of a unit at once, then at most
// one line a minute with the count of those that followed, and what is
// still unsaid at the close.
//
// Threads: Lost on the daemon's worker, Report on the tick thread and at
// the close; one lock guards the counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/daemon_host.h"

class CLostWrites {
 public:
  static constexpr int64_t kIntervalMs = 60000;

  // tag: the daemon's name in the lines; the host gives the clock.
  CLostWrites(const char* tag, const CDaemonHost& host) : m_tag(tag), m_host(host) {}

  // A new run with `targets` units or outputs, all without a line yet.
  void Reset(std::size_t targets);
  // The value written to `addr` for target `index` (named `target`) did not
  // reach `device` (as the lines name it) because of `why`.
  void Lost(std::size_t index, const std::string& target, const std::string& device, const uint8_t (&addr)[3],
            const char* why);
  // Says the counts of the targets whose last line is a minute ago; with
  // `all`, every count not said yet (the close).
  void Report(bool all);

 private:
  struct Target {
    std::string name;
    std::string device;
    uint64_t unsaid = 0;
    int64_t said_ms = -1;  // -1: never said
  };
  void say_count(const Target& t, uint64_t n) const;

  const char* const m_tag;
  const CDaemonHost& m_host;
  std::mutex m_lock;
  std::vector<Target> m_targets;  // guarded by m_lock
};
