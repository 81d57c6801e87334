// Who gets a connection slot. Every server keeps a list of its connections;
// a connection is "settled" once it has shown it belongs (logged in, or for
// a server without a log-in, been served lately). A new connection starts
// unsettled. Limits cap the connections in all and per source address, and
// cap the unsettled ones lower still, so outsiders can never hold every
// slot.
//
// When a limit is reached, a connection gives way to the new one:
// - first an unsettled one: of the same source when that source is over
//   its limit, else of the host holding the most connections (the new one
//   counted for its own), and of those the one that gives way first;
// - else, at the cap in all, a settled connection marked idle (served, but
//   not lately: a master that has not polled for seconds) of the holder
//   holding the most, the one idle longest, and only when the new one's
//   holder holds fewer (the new one counted for its own). The holder is the
//   source address, or whoever the server counts the connection for (a
//   user, once logged in).
// A source at its own limit never makes a settled connection go, so a crowd
// from a few hosts makes its own connections go, never a client that is
// being served, and a settled connection that is not idle never gives way.
// Only when none can give way is the new connection refused.
//
// Pure: the servers pass a view of their list and act on the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct AdmissionLimits {
  int max_total;
  int max_per_source;
  int max_unsettled;
  int max_unsettled_per_source;
};

struct AdmissionEntry {
  uint32_t source;  // IPv4 address, network order
  bool settled;
  int64_t since;  // smaller = gives way first (accept time or last activity)
  // Settled, but idle long enough to give way to a holder holding fewer.
  bool idle = false;
  // Whom the connection counts for among the settled ones: 0 its source,
  // else a number below 2^32 that the server gives each user.
  uint64_t holder = 0;
};

struct AdmissionDecision {
  bool admit = false;
  std::vector<std::size_t> evict;  // indexes into the list, to be closed
};

// `holder`: whom the new connection counts for (as AdmissionEntry::holder).
AdmissionDecision Admission_Decide(const std::vector<AdmissionEntry>& current, uint32_t source,
                                   const AdmissionLimits& limits, uint64_t holder = 0);
