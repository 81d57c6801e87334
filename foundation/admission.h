// Who gets a connection slot: the one decision every listener
// (foundation/listener.h) takes, pure, over a view of its table.
//
// A connection is waiting until it has logged in (at a door without a
// log-in: until a request of it was served), then settled. Caps count a
// door's connections in all and per host, and its waiting ones in all and
// per host; a door with a log-in keeps its waiting connections apart, in
// slots of their own beside those of the logged-in ones. When a new
// connection does not fit, one gives way:
// - before log-in, by host: a waiting connection of the new one's host when
//   that holds its share, else of the host holding the most waiting ones
//   (a device's own logged-in connection never makes its new one the first
//   to go); of those one that has sent nothing of a log-in before one whose
//   log-in is in progress, then the oldest;
// - without a log-in, by host and service: once the waiting ones are gone,
//   a settled connection not served recently (idle) of the host holding the
//   most, when that holds more than the new one's host would (or the new
//   one's host holds nothing), the one idle longest. A host at its own cap
//   gives up its own connection idle longest. A connection served recently
//   never gives way, whatever its host holds: a master that polls keeps its
//   place, on one connection or several; a crowd that reads now and then
//   does not.
// - once logged in, by user (Admission_Decide_Log_In): a log-in may push
//   out another user's connection, of the user holding the most, idle
//   longest, only while its own user holds fewer than a small floor; a
//   user at the floor gets the free slots or is refused. One account on
//   many devices keeps them, and no user holds every slot.
// Only when none can give way is the new connection (or log-in) refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/door_limits.h"

struct AdmissionLimits {
  int connections;  // settled ones at a door with a log-in, else every one
  int per_host;     // a host's connections in all
  int waiting;
  int waiting_per_host;
  int user_floor;
  bool log_in;  // waiting connections have slots apart
};

// A door's row of qv::kDoorLimits as the decision takes it.
constexpr AdmissionLimits Admission_Limits(const qv::DoorLimits& row) {
  return {row.connections, row.per_host, row.waiting, row.waiting_per_host, row.user_floor, row.login_s > 0};
}

struct AdmissionEntry {
  uint32_t host;  // IPv4 address, network order
  bool settled;
  // Waiting: its log-in is in progress, being checked (not while it waits
  // out a delay its address earned).
  bool begun = false;
  // Settled at a door without a log-in: not served recently.
  bool idle = false;
  // Smaller gives way first: the time of its taking (waiting), of its last
  // request served (without a log-in), or of its last step (logged in).
  int64_t since = 0;
  // Settled at a door with a log-in: its user's number, 1 and up.
  uint64_t user = 0;
};

struct AdmissionDecision {
  bool admit = false;
  std::vector<std::size_t> evict;  // indexes into the list, to be closed
};

// A new connection from `host`.
AdmissionDecision Admission_Decide(const std::vector<AdmissionEntry>& current, uint32_t host,
                                   const AdmissionLimits& limits);
// The log-in of current[who] as `user` (its own entry is not counted).
AdmissionDecision Admission_Decide_Log_In(const std::vector<AdmissionEntry>& current, std::size_t who, uint64_t user,
                                          const AdmissionLimits& limits);
