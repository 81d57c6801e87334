// Connection slots; see admission.h.
#include "foundation/admission.h"

#include <unordered_map>

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// What the connections still in the list hold.
struct Held {
  std::unordered_map<uint32_t, int> all, waiting;  // per host
  std::unordered_map<uint64_t, int> users;         // settled, per user
  int total = 0, waiting_total = 0, settled_total = 0;
};

Held held_by(const std::vector<AdmissionEntry>& list, const std::vector<bool>& gone, std::size_t skip) {
  Held h;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (gone[i] || i == skip) continue;
    const AdmissionEntry& e = list[i];
    ++h.total;
    ++h.all[e.host];
    if (e.settled) {
      ++h.settled_total;
      ++h.users[e.user];
    } else {
      ++h.waiting_total;
      ++h.waiting[e.host];
    }
  }
  return h;
}

int count_of(const std::unordered_map<uint32_t, int>& m, uint32_t host) {
  const auto it = m.find(host);
  return it == m.end() ? 0 : it->second;
}

// The waiting connection that gives way first, of `only` when it is given:
// of the host holding the most waiting ones, one that has sent nothing of a
// log-in before one whose log-in is in progress, then the oldest.
std::size_t first_waiting(const std::vector<AdmissionEntry>& list, const std::vector<bool>& gone, const Held& h,
                          const uint32_t* only) {
  std::size_t victim = kNone;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const AdmissionEntry& e = list[i];
    if (gone[i] || e.settled || (only != nullptr && e.host != *only)) continue;
    if (victim != kNone) {
      const AdmissionEntry& v = list[victim];
      const int held_e = count_of(h.waiting, e.host), held_v = count_of(h.waiting, v.host);
      if (held_e != held_v) {
        if (held_e < held_v) continue;
      } else if (e.begun != v.begun) {
        if (e.begun) continue;
      } else if (e.since >= v.since) {
        continue;
      }
    }
    victim = i;
  }
  return victim;
}

// The settled connection that gives way first among those `may` lets go:
// of the host holding the most, the one whose `since` is smallest.
template <typename May>
std::size_t first_settled(const std::vector<AdmissionEntry>& list, const std::vector<bool>& gone, const Held& h,
                          May may) {
  std::size_t victim = kNone;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const AdmissionEntry& e = list[i];
    if (gone[i] || !e.settled || !may(e)) continue;
    if (victim != kNone) {
      const AdmissionEntry& v = list[victim];
      const int held_e = count_of(h.all, e.host), held_v = count_of(h.all, v.host);
      if (held_e < held_v || (held_e == held_v && e.since >= v.since)) continue;
    }
    victim = i;
  }
  return victim;
}

}  // namespace

AdmissionDecision Admission_Decide(const std::vector<AdmissionEntry>& current, uint32_t host,
                                   const AdmissionLimits& limits) {
  AdmissionDecision d;
  std::vector<bool> gone(current.size(), false);
  for (;;) {
    const Held h = held_by(current, gone, kNone);
    const int own = count_of(h.all, host);
    const bool host_full = own + 1 > limits.per_host || count_of(h.waiting, host) + 1 > limits.waiting_per_host;
    const bool waiting_full = h.waiting_total + 1 > limits.waiting;
    const bool all_full = !limits.log_in && h.total + 1 > limits.connections;
    if (!host_full && !waiting_full && !all_full) {
      d.admit = true;
      return d;
    }
    std::size_t victim = kNone;
    if (host_full) {
      // The host makes room among its own: a waiting one, else (without a
      // log-in) its connection idle longest.
      victim = first_waiting(current, gone, h, &host);
      if (victim == kNone && !limits.log_in && own + 1 > limits.per_host)
        victim = first_settled(current, gone, h, [&](const AdmissionEntry& e) { return e.host == host && e.idle; });
    } else {
      victim = first_waiting(current, gone, h, nullptr);
      if (victim == kNone && all_full) {
        // Without a log-in, by host and service: a connection not served
        // recently of the host holding the most, when that holds more than
        // the new one's host would; a host that holds nothing gets a place
        // from any host. A connection served recently never gives way,
        // whatever its host holds: a master that polls on several
        // connections keeps them all.
        const int above = own == 0 ? 0 : own + 1;
        victim = first_settled(current, gone, h,
                               [&](const AdmissionEntry& e) { return e.idle && count_of(h.all, e.host) > above; });
      }
    }
    if (victim == kNone) {
      d.evict.clear();
      return d;  // nobody can give way: refused
    }
    gone[victim] = true;
    d.evict.push_back(victim);
  }
}

AdmissionDecision Admission_Decide_Log_In(const std::vector<AdmissionEntry>& current, std::size_t who, uint64_t user,
                                          const AdmissionLimits& limits) {
  AdmissionDecision d;
  std::vector<bool> gone(current.size(), false);
  for (;;) {
    const Held h = held_by(current, gone, who);
    if (h.settled_total + 1 <= limits.connections) {
      d.admit = true;
      return d;
    }
    const auto held = [&](uint64_t u) {
      const auto it = h.users.find(u);
      return it == h.users.end() ? 0 : it->second;
    };
    std::size_t victim = kNone;
    // Below the floor a user may push out another user's connection: of
    // the user holding the most (above the floor), the one idle longest.
    if (held(user) < limits.user_floor) {
      for (std::size_t i = 0; i < current.size(); ++i) {
        const AdmissionEntry& e = current[i];
        if (gone[i] || i == who || !e.settled || e.user == user || held(e.user) <= limits.user_floor) continue;
        if (victim != kNone) {
          const AdmissionEntry& v = current[victim];
          if (held(e.user) < held(v.user) || (held(e.user) == held(v.user) && e.since >= v.since)) continue;
        }
        victim = i;
      }
    }
    if (victim == kNone) {
      d.evict.clear();
      return d;
    }
    gone[victim] = true;
    d.evict.push_back(victim);
  }
}
