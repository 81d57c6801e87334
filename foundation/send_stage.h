// The send stage of a daemon that writes to a line (a bus, a device, a
// controller): every telegram the daemon is to write waits here until it
// has gone, so what becomes of a telegram when its line is slow, down,
// restarted or stopped is decided once, for every line. The daemon base
// owns one for a daemon that asks for it (CQuorvan_DAEMOND::Use_Send_Stage)
// and drives it; the daemon gives only how one telegram is sent and whether
// its line is up (the Line below).
//
// - The stage holds at most Limit() telegrams, shared fairly by their
//   writers (writer_queue.h): a full stage drops the oldest telegram of the
//   writer that holds the most, and the writers take turns on the line, so
//   a flood fills only its own share and a panel's few writes are not stuck
//   behind it. A write to a group address for which another writer's
//   telegrams still wait goes behind them, in that writer's share, so the
//   last write to an address is still the last on the line. What is dropped is said per writer, at once and then once a
//   minute with the count.
// - A telegram the line could not take because it is down waits with the
//   rest until the line is up again, and then they go first (a daemon whose
//   line drops instead says so: Holds_While_Down; the stage then counts
//   them and says the count when the line is back, at most once a minute,
//   or at the close).
// - A daemon that talks to several devices from one worker (Modbus slaves,
//   I/O boards) gives each device a lane (Set_Lanes, Line::Lane_Of): a
//   device that is away holds its own telegrams, and the others go on. A
//   lane whose device was found away is tried again after kLaneHoldOffMs,
//   or as soon as the daemon hears from the device (Lane_Back); so a
//   connect that failed is not tried again for every telegram. Its
//   telegrams share the stage's bound with the others', the lane holding
//   the most giving up its oldest, and when they go the line says so with
//   the device's name. A write the device refused is said per lane: the
//   first at once, then once a minute with the count (Lost).
// - A re-initialisation's close keeps what waits, and what is queued while
//   the daemon is closed for it; a telegram the line did not take because
//   that close cut its send short goes back, first of its writer. After
//   the next opening they wait until the line is up; on a line that must
//   not send late (one that does not hold) for kKeptWaitMs at most, and
//   then they are dropped and said, so that no later command waits behind
//   them. A stage that was never opened, or that a start left closed,
//   takes nothing.
// - At the program's stop what waits is sent until one deadline shared by
//   every daemon, or until the line fails one; the rest is counted in one
//   line, with the telegram in hand when the stop began if the line failed
//   it, and the stop's account fails, so the program ends with status 1.
//
// Threads: Queue, Size and Ready from any thread; Send_Some on the
// daemon's worker; Send_At_Stop on the worker or, once it has ended, on the
// closing thread: never two sends at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/group_owners.h"
#include "foundation/telegram.h"
#include "foundation/telegram_writer.h"
#include "foundation/writer_drops.h"
#include "foundation/writer_queue.h"

// What became of one telegram given to a line.
enum class LineSend {
  kSent,      // the line took it
  kNoLink,    // not sent: the line is not up
  kFailed,    // tried and failed (the daemon said why)
  kNoTarget,  // not sent: its unit is gone (a re-initialisation removed it
              // while the telegram waited); dropped, and said by the stage
};

// The words the stage's lines use for the daemon's line: telegrams are
// queued for `line` ("the bus") and wait for `link` ("the bus link").
struct SendStageWords {
  const char* line = "the line";
  const char* link = "the link";
};

class CSendStage {
 public:
  // What the stage needs of its daemon.
  class Line {
   public:
    virtual ~Line() = default;
    // Sends one telegram; returns what became of it.
    virtual LineSend Send_One(const TelegramRecord& t) = 0;
    // Whether the line is up: telegrams that waited for it may go.
    virtual bool Up() const = 0;
    // A telegram the line could not take waits for it (true) or is
    // dropped and counted (false).
    virtual bool Holds_While_Down() const = 0;
    // The worker is asked to stop: a pass ends after its current telegram.
    virtual bool Stopped() const = 0;
    // A re-initialisation's close is under way: a send that fails now was
    // cut short by it, and its telegram waits for the next opening.
    virtual bool Cut_Short() const { return false; }
    // The lane of a telegram, of those Set_Lanes named (0 for a line of
    // one device; beyond them, 0). Any thread; must be cheap.
    virtual std::size_t Lane_Of(const TelegramRecord&) const { return 0; }
    // The program stops: a telegram that fails now is the stop's loss.
    virtual bool Stopping() const { return false; }
    // The daemon's name, the tag of the stage's lines.
    virtual const char* Name() const = 0;
  };

  // The shortest time between two lines that say what a line dropped while
  // it was down: a line with several devices stays up while one of them
  // is away, and would say each drop on its own.
  static constexpr int64_t kDownSayMs = 60000;
  // How long a lane whose device was found away holds its telegrams before
  // it is tried again, unless the daemon hears from the device first.
  static constexpr int64_t kLaneHoldOffMs = 5000;
  // The shortest time between two lines of a lane that say what its device
  // refused.
  static constexpr int64_t kLostSayMs = 60000;
  // How long what a re-initialisation kept for a line that does not hold
  // waits for the line after the opening.
  static constexpr int64_t kKeptWaitMs = 5000;

  // The monotonic clock in ms of the hold-offs and of the lines' intervals.
  using NowMs = std::function<int64_t()>;
  // now_ms: that clock (the daemon's host's; none: the system's).
  CSendStage(Line& line, SendStageWords words, std::size_t limit, NowMs now_ms = nullptr);
  CSendStage(const CSendStage&) = delete;
  CSendStage& operator=(const CSendStage&) = delete;

  // The most telegrams that wait; for the next that comes.
  void Set_Limit(std::size_t limit);
  std::size_t Limit() const;

  // What Queue did with a telegram.
  enum class Take {
    kRefused,  // the stage is closed: not taken
    kWaits,    // taken; it waits for the line or for the daemon's opening
    kReady,    // taken, and the worker may send it now
  };
  // Queues a telegram of writer w; a full stage makes room first.
  Take Queue(const TelegramRecord& t, TelegramWriter w);
  std::size_t Size() const;
  // Whether a pass would send now: telegrams wait and the stage does not
  // hold them for the line.
  bool Ready() const;

  // A pass of the worker: sends in turn for about slice_ms (one telegram
  // at least) while the line takes them and the worker is not stopped.
  // Returns Ready().
  bool Send_Some(int slice_ms);
  // How long the worker may pause before the stage has work: 0 when it is
  // Ready, the time until a held lane is tried again or a line is due, -1
  // when nothing is due.
  int Wait_Ms() const {
    // Nothing waits and nothing is to be said: the answer of a quiet line,
    // without the lock. A telegram queued meanwhile wakes the worker.
    if (m_count.load() == 0 && m_lost_unsaid.load() == 0) return -1;
    return wait_ms_of_lanes();
  }

  // The devices of a line that serves several, as its lines name each
  // ("the slave 10.0.0.5"), for the next opening, which sorts what waits
  // into them (Line::Lane_Of). Without: one lane, named by the words.
  void Set_Lanes(std::vector<std::string> devices);
  // The daemon found the lane's device away (a poll could not reach it):
  // its telegrams wait for kLaneHoldOffMs, or until Lane_Back.
  void Lane_Away(std::size_t lane);
  // The daemon heard from the lane's device: what it holds goes now. True
  // when it held telegrams (the daemon wakes its worker).
  bool Lane_Back(std::size_t lane);
  // The device of the lane refused the value written to `addr` for
  // `target` (as the lines name it) because of `why`: said at once, then
  // once a minute with the count. On the worker, while it sends.
  void Lost(std::size_t lane, const std::string& target, const uint8_t (&addr)[3], const char* why);

  // The daemon opens: the stage takes telegrams; what it kept waits for
  // the line to be up.
  void Open();
  // A re-initialisation closes the daemon: what waits is kept, and so is
  // what comes while it is closed; after the next opening they wait until
  // the line is up. A stage that is not open stays closed.
  void Keep();
  // The daemon stays closed: what waits is dropped, and said with `why`
  // ("%s::start - %zu telegrams for %s dropped: %s\n"), and the stage
  // takes nothing until the next opening. The number dropped.
  std::size_t Drop_All(const char* why);

  // The program's stop: sends what waits, the writers and the lanes taking
  // turns, until `deadline_ms` on `clock` or, in each lane, until the line
  // fails one of it (a line that is not up, or a lane held off for its
  // device, is given none); what is left is counted. May be called again
  // for telegrams that came later.
  void Send_At_Stop(const CClock& clock, int64_t deadline_ms);
  // The stop's account, once the sends are done: what still waits is
  // counted, the lines are said, and false when anything was lost (not
  // sent, or dropped while the line was down and not said yet). The stage
  // takes nothing after it until the next opening.
  bool Account_At_Stop();

  // Since the start: telegrams the line took; telegrams it is done with
  // (taken, failed, or dropped while it was down: all but those that wait);
  // telegrams dropped for room. A test waits for Done to know that the
  // worker has given the line what it was given.
  uint64_t Sent() const { return m_sent.load(); }
  uint64_t Done() const { return m_done.load(); }
  uint64_t Dropped_For_Room() const { return m_room.Total(); }

 private:
  // The telegrams of one device, and how they wait for it.
  struct Lane {
    std::string device;  // as the lines name it; empty: the stage's link
    qv::WriterTurnQueue<TelegramRecord> queue;
    // The telegrams wait: for the line to be up, or (a lane of several)
    // for retry_ms or the daemon's word that the device is back.
    bool holding = false;
    int64_t retry_ms = 0;
    bool back = false;
    // Of the telegrams that waited when the lane went again: those not
    // taken yet and those sent; and the telegrams it gave up for room
    // since the last line that said what waited.
    std::size_t waited = 0;
    std::size_t waited_sent = 0;
    uint64_t hold_room = 0;
    // The writes its device refused: not said yet, when that was last
    // said (-1: never), and the target of the last.
    uint64_t lost_unsaid = 0;
    int64_t lost_said_ms = -1;
    std::string lost_target;
  };
  // A line said with a lane's device.
  struct LaneLine {
    std::string device;
    std::string target;
    uint64_t count;
  };

  // What the line did with telegram t of writer w from `lane`. When `more`
  // (the pass goes on), takes the next telegram in turn into t, w and lane
  // under the same lock and returns true; else sets `ready` as Ready().
  bool after_send(LineSend r, TelegramRecord& t, TelegramWriter& w, std::size_t& lane, bool more, bool& ready);
  // Wait_Ms when telegrams or lines wait: takes m_lock.
  int wait_ms_of_lanes() const;
  // Whether a lane that does not hold has telegrams; m_lock held.
  bool ready_locked() const;
  // The next telegram in turn from a lane that does not hold; m_lock held.
  bool pop_next(TelegramRecord& t, TelegramWriter& w, std::size_t& lane);
  // Whether a held lane may go again; m_lock held.
  bool may_go(const Lane& lane, bool up, int64_t now) const;
  // Drops what a lane of a line that does not hold kept past kKeptWaitMs
  // after the opening; m_lock held. The number dropped.
  std::size_t drop_kept_locked(Lane& lane, bool holds, bool up, int64_t now);
  // Makes room for one more in a full stage, the lane holding the most
  // giving up the oldest of its writer with the most; m_lock held. The
  // writer, or none.
  bool make_room_locked(TelegramWriter& dropped);
  // The lanes as Set_Lanes gave them, with what waits sorted into them;
  // m_lock held.
  void relane_locked();
  // Empties every lane; m_lock held.
  void clear_locked();
  const char* link_of(const Lane& lane) const { return lane.device.empty() ? m_words.link : lane.device.c_str(); }
  // The lines of the drops for room that are due, or all of them (the stop).
  void say_room_drops(bool all);
  void say_down_drops_if_up();
  // The counts of refused writes that are due, or all of them.
  void say_lost(bool all);
  // One lane's count of refused writes since its last line.
  void say_lost_line(const LaneLine& d);
  // What was dropped because its unit is gone.
  void say_no_target();

  Line& m_line;
  const SendStageWords m_words;

  mutable std::mutex m_lock;
  std::vector<Lane> m_lanes;           // guarded by m_lock; one at least
  // In all lanes: written under m_lock, read without it by Wait_Ms.
  std::atomic<std::size_t> m_count{0};
  std::size_t m_limit;                 // guarded by m_lock
  std::size_t m_lane_turn = 0;         // guarded by m_lock: the lane whose turn is next
  std::vector<std::string> m_devices;  // guarded by m_lock: for the next opening
  bool m_relane = false;               // guarded by m_lock
  std::atomic<bool> m_several_lanes{false};
  // Whose share holds each group address's telegrams, from their queuing
  // until the line is done with them, so that a write never overtakes an
  // earlier one to its address in another writer's turn.
  qv::GroupOwners m_owners;  // guarded by m_lock
  // Whether the stage takes telegrams: while the daemon is open, and while
  // a re-initialisation has closed it.
  enum class State { kClosed, kOpen, kKept };
  State m_state = State::kClosed;  // guarded by m_lock
  int64_t m_open_ms = 0;           // guarded by m_lock: the last opening
  // Telegrams dropped while the line was down (a line that does not hold),
  // not said yet, and when that was last said (the worker's; 0: never).
  std::atomic<uint64_t> m_down_dropped{0};
  const NowMs m_now_ms;
  int64_t m_down_said_ms = 0;
  // Refused writes not said yet, in all lanes: the worker looks only then.
  std::atomic<uint64_t> m_lost_unsaid{0};
  // Telegrams dropped because their unit is gone, not said yet.
  std::atomic<uint64_t> m_no_target{0};
  // The stop: telegrams sent and not sent.
  std::size_t m_stop_sent = 0;    // guarded by m_lock
  std::size_t m_stop_unsent = 0;  // guarded by m_lock

  std::atomic<uint64_t> m_sent{0};
  std::atomic<uint64_t> m_done{0};
  qv::WriterDrops m_room;  // dropped for room, per writer
};
