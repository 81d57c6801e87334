// Slows down guessing, in two ways that one throttle applies together.
//
// Per source address (CSourceDelay): failed log-ins are counted across all
// connections from it; after a few free tries each further try waits a
// delay that doubles with every failure, up to a cap. Tries in flight count
// too, so opening many connections and guessing on all of them at once
// gains nothing. Each failure is also noted under the name of what it tried
// (a user, a PIN's target), and a success clears only the failures of the
// name it proved: a user who knows its own password, or one PIN, cannot
// wipe out the guesses at another. A source that has not failed for a
// while is forgotten; one pushed out of the full table leaves its failures
// behind, and comes back without free tries.
//
// Per target (CTargetBudget): what is guessed at (a user's password, a PIN,
// the server's password) keeps a budget across all sources, so that more
// addresses do not buy more guesses. After a few failures of the target from
// anywhere its checks are rationed, one at a time and one per interval that
// doubles with every further failure up to a minute; a try beyond the ration
// is refused without a check. The real targets (what the configuration
// names) each keep their budget for good; the others (made-up user names)
// share a table of their own, so filling it pushes out only made-up names,
// and one pushed out leaves its budget behind under its name: coming back,
// it stands where a real target would, so no check tells which names exist.
//
// A source that proved a real target keeps a budget of its own for it, so
// the panels and phones that logged in before still get in while strangers
// use up the shared ration. A success clears the prover's own budget and no
// other: never the shared one, whose failures are the attackers', and never
// another target's.
// Those addresses are what a server keeps across a restart
// (foundation/login_trust.h).
//
// Pure logic over an injected clock (milliseconds, monotonic): the servers
// ask Take_Turn before they hand a secret on, and report the verdict.
// CLoginThrottle is thread-safe; its parts are not.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class CSourceDelay {
 public:
  // Failures before the first delay.
  static constexpr int kFreeFailures = 3;
  // The delay after the first failure beyond the free ones; doubled with
  // every further failure up to kMaxDelayMs.
  static constexpr int64_t kFirstDelayMs = 250;
  static constexpr int64_t kMaxDelayMs = 10000;
  // A source without a failure for this long starts afresh.
  static constexpr int64_t kForgetMs = 15 * 60 * 1000;
  // A try that was handed on but never reported stops counting after this.
  static constexpr int64_t kInFlightMs = 10000;
  // Sources remembered; the one asked about least recently goes first. Its
  // failures stay behind in one of kMaxSources slots chosen by its address:
  // a source that comes back (or shares the slot) starts with them, up to
  // the free ones, so it has no free tries left.
  static constexpr std::size_t kMaxSources = 4096;
  // Names noted per source, and the characters of a name kept. Failures
  // beyond them still count for the source, but no success clears them.
  static constexpr std::size_t kMaxNames = 8;
  static constexpr std::size_t kMaxNameSize = 64;

  CSourceDelay();

  // The wait that follows `failures` failures (0 while they are free).
  static int64_t Delay_After(int failures);

  // True when a try from `source` may go ahead now; it then counts as in
  // flight until Report. False: ask again later (see Wait_Ms).
  bool May_Try(uint32_t source, int64_t now_ms);
  // How long, from now, until a try from `source` may go ahead (0 = now).
  int64_t Wait_Ms(uint32_t source, int64_t now_ms);
  // The verdict of a try that May_Try let through; `name` is what it tried.
  void Report(uint32_t source, const std::string& name, bool success, int64_t now_ms);

  // Failures of the source that count now, whatever they tried.
  int Failures(uint32_t source);

 private:
  struct Entry {
    int failures = 0;
    std::vector<std::pair<std::string, int>> names;  // failures by name, at most kMaxNames
    int in_flight = 0;
    int64_t next_ms = 0;  // no try before this
    int64_t last_fail_ms = 0;
    int64_t last_try_ms = 0;
  };
  // What a source pushed out of the table left behind.
  struct Left {
    int failures = 0;
    int64_t last_fail_ms = 0;
  };
  using Order = std::list<std::pair<uint32_t, Entry>>;
  Entry& Get(uint32_t source, int64_t now_ms);
  int64_t Wait(const Entry& e, int64_t now_ms) const;
  Left& Left_Of(uint32_t source);

  Order m_order;  // least recently asked about first
  std::unordered_map<uint32_t, Order::iterator> m_sources;
  std::vector<Left> m_left;
  uint32_t m_salt;
};

class CTargetBudget {
 public:
  // What a target is: one the configuration names (the server's password,
  // root, a listed user, a PIN of a logged-in user), or one it does not (a
  // user name that nobody configured).
  enum class Kind { kReal, kMadeUp };

  // Failures of a target, from anywhere, before its checks are rationed.
  static constexpr int kFreeFailures = 10;
  // The interval after the first failure beyond the free ones; doubled with
  // every further failure up to kMaxIntervalMs.
  static constexpr int64_t kFirstIntervalMs = 1000;
  static constexpr int64_t kMaxIntervalMs = 60000;
  // A target without a failure for this long starts afresh.
  static constexpr int64_t kForgetMs = 15 * 60 * 1000;
  // A check handed on but never reported stops counting after this.
  static constexpr int64_t kInFlightMs = 10000;
  // Sources that keep a budget of their own, having proved a real target:
  // per target and in all, as many as the panels, phones and devices of a
  // large building. Past the bound of a target its own oldest proof goes;
  // past the bound in all, the oldest of the target holding the most (the
  // one that gains counted with its new source), never another target's:
  // a user who proves his own password and PINs from ever more addresses
  // pushes out his own before a target that holds fewer (root's phones).
  static constexpr std::size_t kOwnBudgets = 256;
  static constexpr std::size_t kMaxTrusted = 1024;
  // Made-up targets remembered; past this the one asked about least
  // recently is forgotten. Real targets are never forgotten, nor counted
  // here: the configuration bounds them.
  static constexpr std::size_t kMaxTargets = 1024;
  // The characters of a target's name kept: a longer name is cut, and the
  // cut name stands for it (its budget, and its line in the trusted
  // addresses' file). User names have 63 at most, but a PIN's target names
  // every place that has the PIN and then the user, and can be longer:
  // such targets alike in their first 128 characters share one budget.
  static constexpr std::size_t kMaxTargetSize = 128;
  // The shortest time between two lines about one real target, and between
  // two lines about made-up ones, all of them together.
  static constexpr int64_t kLineMs = 60000;

  // Made-up targets pushed out with failures leave their budget in one of
  // these slots, chosen with a fingerprint of the name by a salted digest:
  // the same name takes it back when it comes again within kForgetMs. A
  // slot held by another name with more failures, not yet forgotten, keeps
  // that one.
  static constexpr std::size_t kLeftSlots = 2048;

  CTargetBudget();
  // The order of the made-up targets points into the table.
  CTargetBudget(const CTargetBudget&) = delete;
  CTargetBudget& operator=(const CTargetBudget&) = delete;

  // The interval that follows `failures` failures (0 while they are free).
  static int64_t Interval_After(int failures);

  struct Turn {
    bool go = false;  // false: refused unchecked
    // Set on a refusal when the target's line is due: the refusals since
    // the last line (this one included) and the target's failures. For a
    // made-up target the line and its count stand for all made-up ones.
    bool line_due = false;
    bool made_up = false;
    uint64_t refused = 0;
    int failures = 0;
  };
  // Whether a check of `target` for `source` may go ahead now; it then
  // counts as in flight until Report. `kind` is what the caller knows the
  // target to be now.
  Turn Take(const std::string& target, Kind kind, uint32_t source, int64_t now_ms);
  void Report(const std::string& target, uint32_t source, bool success, int64_t now_ms);

  // An address that proved a real target (oldest proof first).
  struct Trusted {
    uint32_t source = 0;
    std::string target;
  };
  std::vector<Trusted> Trusted_Sources() const;
  // Gives `source` a budget of its own for the real target, as if it had
  // proved it last (a server puts back what it kept). Not a change.
  void Trust(uint32_t source, const std::string& target);
  // Counts of the changes to the trusted sources: who they are, and the
  // order of their proofs alone.
  uint64_t Trust_Changes() const { return m_trust_changes; }
  uint64_t Trust_Moves() const { return m_trust_moves; }

  // The failures of the shared budget (0: none, or the target is not
  // known), and of the source's own (-1: it has none).
  int Failures(const std::string& target);
  int Own_Failures(const std::string& target, uint32_t source);
  std::size_t Made_Up_Targets() const { return m_made_up.size(); }

 private:
  struct Budget {
    int failures = 0;
    int in_flight = 0;
    int64_t next_ms = 0;  // no check before this
    int64_t last_fail_ms = 0;
    int64_t last_try_ms = 0;
  };
  struct Own {
    uint32_t source = 0;
    Budget budget;
    uint64_t proof = 0;  // the order of the last proofs
  };
  struct Line {
    uint64_t refused = 0;  // since the last line
    int64_t line_ms = -1;  // the last line; -1: none yet
  };
  // What a made-up target pushed out left behind.
  struct Left {
    uint64_t print = 0;  // the name's fingerprint; 0: free
    Budget budget;
  };
  using Order = std::list<const std::string*>;
  struct Target {
    bool real = false;
    Budget shared;
    std::vector<Own> own;   // real targets only, at most kOwnBudgets
    Line line;              // real targets only
    Order::iterator order;  // made-up targets only: their place in m_made_up
  };
  Target& Get(const std::string& key, Kind kind, int64_t now_ms);
  static void Age(Budget& b, int64_t now_ms);
  static void Age(Target& t, int64_t now_ms);
  static Own* Own_Of(Target& t, uint32_t source);
  // Gives `source` a budget of its own for `t`, the newest proof.
  void Add_Own(Target& t, uint32_t source);
  // Makes room in all for a new source of `adding` (see kMaxTrusted).
  void Drop_From_Most(const Target& adding);
  void Forget(std::unordered_map<std::string, Target>::iterator it, int64_t now_ms);
  // The slot and fingerprint of a made-up name; false when the digest fails.
  bool Left_Of(const std::string& key, std::size_t& slot, uint64_t& print) const;
  // Leaves a made-up target's budget behind, or takes it back (false: none).
  void Leave(const std::string& key, const Budget& b, int64_t now_ms);
  bool Take_Back(const std::string& key, Budget& b);

  std::unordered_map<std::string, Target> m_targets;
  Order m_made_up;  // the names of the made-up targets, least recently asked about first
  Line m_made_up_line;
  std::vector<Left> m_left;  // kLeftSlots once a made-up target left something
  std::array<uint8_t, 16> m_salt{};
  std::size_t m_trusted = 0;
  uint64_t m_proofs = 0;
  uint64_t m_trust_changes = 0;
  uint64_t m_trust_moves = 0;
};

class CLoginThrottle {
 public:
  using Kind = CTargetBudget::Kind;
  enum class Verdict {
    kGo,       // check it now, then Report
    kWait,     // the source must wait wait_ms, then ask again
    kTooMany,  // refused unchecked: the target's ration is used up
  };
  struct Turn {
    Verdict verdict = Verdict::kGo;
    int64_t wait_ms = 0;
    // kTooMany: whether the minute's line about the target is due, with
    // the refusals since the last one and the target's failures; made_up:
    // the line stands for every made-up target.
    bool line_due = false;
    bool made_up = false;
    uint64_t refused = 0;
    int failures = 0;
  };

  // Whether `source` may have `target` checked now. A refusal counts as a
  // failure of the source, as a wrong guess would.
  Turn Take_Turn(uint32_t source, const std::string& target, Kind kind, int64_t now_ms);
  // The verdict of a check that Take_Turn let through.
  void Report(uint32_t source, const std::string& target, bool success, int64_t now_ms);

  // The addresses that proved a real target, oldest proof first; putting
  // one back; and the counts of changes to them (see CTargetBudget).
  std::vector<CTargetBudget::Trusted> Trusted_Sources();
  void Trust(uint32_t source, const std::string& target);
  uint64_t Trust_Changes();
  uint64_t Trust_Moves();

  int Failures(uint32_t source);
  int Target_Failures(const std::string& target);

 private:
  // Callers read the clock before they take the lock, so a later time may
  // come first: the times are taken as never earlier than the last one.
  int64_t Clamp_Locked(int64_t now_ms);

  std::mutex m_lock;
  int64_t m_now_ms = INT64_MIN;
  CSourceDelay m_sources;
  CTargetBudget m_targets;
};
