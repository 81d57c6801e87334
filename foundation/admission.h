// Who gets a connection slot. Every server keeps a list of its connections;
// a connection is "settled" once it has shown it belongs (logged in, or for
// the text API, sent a command lately). A new connection starts unsettled.
// Limits cap the connections in all and per source address, and cap the
// unsettled ones lower still, so outsiders can never hold every slot: when
// a limit is reached, an unsettled connection gives way to the new one: of
// the same source when that source is over its limit, else of the host
// holding the most connections (the new one counted for its own), and of
// those the oldest. A settled connection never gives way, so a crowd from
// a few hosts makes its own connections go, never a client that is being
// served. Only when none can give way is the new connection refused.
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
};

struct AdmissionDecision {
  bool admit = false;
  std::vector<std::size_t> evict;  // indexes into the list, to be closed
};

AdmissionDecision Admission_Decide(const std::vector<AdmissionEntry>& current, uint32_t source,
                                   const AdmissionLimits& limits);
