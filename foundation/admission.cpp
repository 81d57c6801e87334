// Connection slots; see admission.h.
#include "foundation/admission.h"

#include <unordered_map>

namespace {

// The key a connection is counted under among the holders: a user's number
// (below 2^32), or its source with bit 32 set.
uint64_t holder_key(uint64_t holder, uint32_t source) { return holder != 0 ? holder : (uint64_t{1} << 32) | source; }

}  // namespace

AdmissionDecision Admission_Decide(const std::vector<AdmissionEntry>& current, uint32_t source,
                                   const AdmissionLimits& limits, uint64_t holder) {
  AdmissionDecision d;
  std::vector<bool> gone(current.size(), false);
  const uint64_t own_key = holder_key(holder, source);
  for (;;) {
    int total = 0, unsettled = 0, unsettled_source = 0;
    // The connections each host and each holder hold; the new one counts
    // for its own.
    std::unordered_map<uint32_t, int> held{{source, 1}};
    std::unordered_map<uint64_t, int> holds{{own_key, 1}};
    for (std::size_t i = 0; i < current.size(); ++i) {
      if (gone[i]) continue;
      const AdmissionEntry& e = current[i];
      const bool same = e.source == source;
      ++total;
      ++held[e.source];
      ++holds[holder_key(e.holder, e.source)];
      unsettled += e.settled ? 0 : 1;
      unsettled_source += (!e.settled && same) ? 1 : 0;
    }
    // The new connection counts as one more unsettled one of its source
    // (in `held` already).
    const bool source_full =
        held[source] > limits.max_per_source || unsettled_source + 1 > limits.max_unsettled_per_source;
    const bool total_full = total + 1 > limits.max_total;
    const bool server_full = total_full || unsettled + 1 > limits.max_unsettled;
    if (!source_full && !server_full) {
      d.admit = true;
      return d;
    }
    // An unsettled connection gives way: of the new one's source when that
    // is over its share, else of the host holding the most connections, and
    // of those the one that gives way first.
    std::size_t victim = current.size();
    for (std::size_t i = 0; i < current.size(); ++i) {
      const AdmissionEntry& e = current[i];
      if (gone[i] || e.settled) continue;
      if (source_full && e.source != source) continue;
      if (victim != current.size()) {
        const AdmissionEntry& v = current[victim];
        const int held_e = held[e.source], held_v = held[v.source];
        if (held_e < held_v || (held_e == held_v && e.since >= v.since)) continue;
      }
      victim = i;
    }
    // Else, at the cap in all, an idle settled connection of the holder
    // holding the most, when the new one's holder holds fewer: the one idle
    // longest.
    if (victim == current.size() && total_full && !source_full) {
      const int own = holds[own_key];
      int most = own;
      for (std::size_t i = 0; i < current.size(); ++i) {
        const AdmissionEntry& e = current[i];
        if (gone[i] || !e.settled || !e.idle) continue;
        const int holds_e = holds[holder_key(e.holder, e.source)];
        if (holds_e <= own || holds_e < most) continue;
        if (victim != current.size() && holds_e == most && e.since >= current[victim].since) continue;
        most = holds_e;
        victim = i;
      }
    }
    if (victim == current.size()) {
      d.evict.clear();
      return d;  // nobody can give way: refused
    }
    gone[victim] = true;
    d.evict.push_back(victim);
  }
}
