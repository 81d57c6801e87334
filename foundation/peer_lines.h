// The lines a server logs about its peers, counted per peer across its
// connections, so that a client that connects, does something refused and
// leaves, again and again, costs no more lines than one connection would.
//
// A peer that has shown it belongs (logged in, or a host the server is told
// to serve) is known by a key: the user it logged in as (User_Key), across
// every address it comes from, or, where a door has no users, its address.
// Each kind of line about it is logged at most once a minute however many
// connections it opens: the first keeps its own text, later ones are
// counted, and the next line of the kind says how many went unlogged. The
// lines of strangers share one count per kind for the whole server, as a
// DropLog's do, so a flood of them costs a line a minute.
//
// Bounded in all, whatever the number of keys: the known peers' lines of
// one kind are at most `in_all` a minute together, so a thousand addresses
// buy no more lines than a few. A line held back so is counted, and the
// first line of the kind the next minute says it among its count. Where
// the keys are bounded by themselves (the users of a list) the bound may
// be left off (0), so that every user is named.
//
// Bounded: at most max_peers keys are held; past that the key with the
// oldest line goes. What it leaves behind (until when its lines are not due
// yet, and what it had counted) stays in one of kLeftSlots slots chosen by a
// salted hash of its key. A key that comes into the table starts from its
// slot, so a key that is pushed out and comes back, or one that shares its
// slot, gets no line before the minute is up, and a loop over more keys than
// the table holds buys nothing. Thread-safe.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/drop_log.h"

namespace qv {

class PeerLines {
 public:
  // Keys held: more than a building has panels, phones and programs.
  static constexpr std::size_t kMaxPeers = 256;
  static constexpr std::size_t kLeftSlots = 1024;
  // The known peers' lines of one kind in an interval, all together.
  static constexpr int kInAll = 8;

  // kinds: the number of kinds (0 .. kinds-1; one out of range counts as the
  // last); interval_ms: the shortest time between two lines of one kind of
  // one peer; now_ms: the monotonic clock in milliseconds (tests hand in
  // their own); repeats: what the count in a line says went unlogged;
  // in_all: the known peers' lines of one kind an interval together (0:
  // no bound, for keys bounded by themselves).
  explicit PeerLines(int kinds, std::size_t max_peers = kMaxPeers, int64_t interval_ms = 60000,
                     DropLog::NowMs now_ms = nullptr, const char* repeats = "not logged", int in_all = kInAll);

  // A line of `kind` about `peer`: the key of a known peer, or "" for a
  // stranger. Logged when it is due, else counted. True when it logged.
  bool Line(const std::string& peer, int kind, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
  bool VLine(const std::string& peer, int kind, const char* fmt, va_list ap) __attribute__((format(printf, 4, 0)));
  // The same with the priority the call gives, for a format whose words do
  // not tell it (a text taken from a table).
  bool LineAt(LogPriority priority, const std::string& peer, int kind, const char* fmt, ...)
      __attribute__((format(printf, 5, 6)));
  bool VLineAt(LogPriority priority, const std::string& peer, int kind, const char* fmt, va_list ap)
      __attribute__((format(printf, 5, 0)));
  // A stranger's line.
  bool Drop(int kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  bool DropAt(LogPriority priority, int kind, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

  // Whether lines of `peer` are counted under its key now: it is in the table.
  bool Knows(const std::string& peer) const;
  // Keys in the table.
  std::size_t Peers() const;

  // The key of a user (a web user's name), wherever it comes from.
  static std::string User_Key(const std::string& user) { return "user " + user; }

 private:
  // A line by the format's words (priority null) or at *priority.
  bool vline(const LogPriority* priority, const std::string& peer, int kind, const char* fmt, va_list ap);

  static constexpr int64_t kNever = INT64_MIN;
  struct Peer {
    std::vector<int64_t> logged_ms;  // per kind: its last line, kNever for none
    std::vector<uint64_t> unlogged;  // per kind: counted since that line
    uint64_t carried = 0;            // counted under the slot it started from
  };
  // What a key pushed out of the table left in its slot.
  struct Left {
    int64_t due_ms = kNever;  // no line of a key starting here before this
    uint64_t unlogged = 0;
  };
  using Order = std::list<std::pair<std::string, Peer>>;
  Peer& Get_Locked(const std::string& peer, int64_t now_ms);
  Left& Left_Of(const std::string& peer);
  std::size_t index_of(int kind) const;

  // The lines of one kind of every key together, in the current interval.
  struct InAll {
    int64_t since_ms = kNever;  // the interval's first line
    int logged = 0;
    uint64_t held = 0;  // held back by the bound, said by the next line
  };
  // Whether a line of kind k that is due for its key may be logged now
  // (counted in `held` when not); `unlogged` takes what was held before.
  bool take_in_all_locked(std::size_t k, int64_t now_ms, uint64_t& unlogged);

  const std::size_t m_kinds;
  const std::size_t m_max_peers;
  const int64_t m_interval_ms;
  const DropLog::NowMs m_now_ms;
  const char* const m_repeats;
  const int m_in_all;
  DropLog m_strangers;
  mutable std::mutex m_lock;
  Order m_order;  // the oldest line first
  std::unordered_map<std::string, Order::iterator> m_peers;
  std::vector<Left> m_left;
  std::vector<InAll> m_in_all_kinds;
  uint64_t m_salt;
};

}  // namespace qv
