// The send stage of a daemon that writes to a line (a bus, a device, a
// controller): every telegram the daemon is to write waits here until it
// has gone, so what becomes of a telegram when its line is slow, down,
// restarted or stopped is decided once, for every line. The daemon base
// owns one for a daemon that asks for it (CQuorvan_DAEMOND::Use_Send_Stage)
// and drives it; the daemon gives only how one telegram is sent and whether
// its line is up (its CSendLine, send_line.h). This file is the stage's
// mechanics (the turns, the bound, what a close and the stop do); its lanes
// hold what waits, per device, with their hold-offs and their try thread
// (send_lanes.h); what it counts and says is its account (send_account.h).
//
// - The stage holds at most Limit() telegrams, shared fairly by their
//   writers (writer_queue.h): a full stage drops the oldest telegram of the
//   writer that holds the most, and the writers take turns on the line, so
//   a flood fills only its own share and a panel's few writes are not stuck
//   behind it. A write to a group address for which another writer's
//   telegrams still wait goes behind them, in that writer's share, so the
//   last write to an address is still the last on the line.
// - A telegram the line could not take because it is down waits with the
//   rest until the line is up again, and then they go first (a daemon whose
//   line drops instead says so: Holds_While_Down; the stage then counts
//   them and says the count when the line is back).
// - A daemon that talks to devices of its own from one worker (Modbus
//   slaves, I/O boards) gives each device a lane (Set_Lanes, Line::Lane_Of),
//   one device or many: a device that is away holds only its own
//   telegrams, and is tried again after kLaneHoldOffMs, or by the try
//   thread apart from the worker (send_lanes.h). The lanes take turns, and
//   a lane's telegrams share the stage's bound with the others', the lane
//   holding the most giving up its oldest.
// - A re-initialisation's close keeps what waits, and what is queued while
//   the daemon is closed for it; a telegram the line did not take because
//   that close cut its send short goes back, first of its writer. After
//   the next opening they wait until the line is up; on a line that must
//   not send late (one that does not hold) for kKeptWaitMs at most, and
//   then they are dropped, so that no later command waits behind them. A
//   stage that was never opened, or that a start left closed, takes
//   nothing.
// - At the program's stop what waits is sent until one deadline shared by
//   every daemon, or until the line fails one; the rest is counted, and the
//   stop's account fails, so the program ends with status 1.
//
// Threads: Queue, Size and Ready from any thread; Send_Some on the
// daemon's worker; Send_At_Stop on the worker or, once it has ended, on the
// closing thread: never two sends at once. Line::Try runs on the lanes'
// try thread, for a device the worker leaves alone while it runs; every
// close ends it first (Stop_Tries).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/clock.h"
#include "foundation/group_owners.h"
#include "foundation/send_account.h"
#include "foundation/send_lanes.h"
#include "foundation/send_line.h"
#include "foundation/telegram.h"
#include "foundation/telegram_writer.h"

class CSendStage final : private CSendLanes::Stage {
 public:
  // What the stage needs of its daemon, and what a try of a device apart
  // from the worker watches (send_line.h).
  using Line = CSendLine;
  using TryCut = SendTryCut;

  static constexpr int64_t kDownSayMs = CSendAccount::kDownSayMs;
  static constexpr int64_t kLostSayMs = CSendAccount::kLostSayMs;
  static constexpr int64_t kLaneHoldOffMs = CSendLanes::kHoldOffMs;
  // How long what a re-initialisation kept for a line that does not hold
  // waits for the line after the opening.
  static constexpr int64_t kKeptWaitMs = 5000;

  // The monotonic clock in ms of the hold-offs and of the lines' intervals.
  using NowMs = std::function<int64_t()>;
  // now_ms: that clock (the daemon's host's; none: the system's).
  CSendStage(Line& line, SendStageWords words, std::size_t limit, NowMs now_ms = nullptr);
  ~CSendStage();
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
    if (m_lanes.Count() == 0 && !m_account.Lost_Unsaid()) return -1;
    return wait_ms_of_lanes();
  }

  // The devices of a line that serves devices of its own, as its lines
  // name each ("the slave 10.0.0.5"), for the next opening, which sorts
  // what waits into them (Line::Lane_Of). Without: one lane, named by the
  // words, and no hold-off.
  void Set_Lanes(std::vector<std::string> devices) { m_lanes.Set(std::move(devices)); }
  // The daemon found the lane's device away (a poll could not reach it):
  // its telegrams wait for kLaneHoldOffMs, or until Lane_Back.
  void Lane_Away(std::size_t lane) { m_lanes.Away(lane); }
  // The daemon heard from the lane's device: what it holds goes now. True
  // when it held telegrams (the daemon wakes its worker).
  bool Lane_Back(std::size_t lane) { return m_lanes.Back(lane); }
  // Whether the worker leaves the lane's device alone now (its polls too):
  // it is away and its hold-off runs, or the try thread has it.
  bool Lane_Held(std::size_t lane) const { return m_lanes.Held(lane); }
  // The device of the lane refused the value written to `addr` for
  // `target` (as the lines name it) because of `why`: said at once, then
  // once a minute with the count.
  void Lost(std::size_t lane, const std::string& target, const uint8_t (&addr)[3], const char* why);

  // The daemon opens: the stage takes telegrams; what it kept waits for
  // the line to be up. A line that tries devices apart gets its try thread.
  void Open();
  // The daemon closes: the try thread ends (a try under way is cut short
  // and its telegram goes back, first of its lane). Every close, first.
  void Stop_Tries() { m_lanes.Stop_Tries(); }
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
  // fails one of it since the stop began, the telegram in hand then
  // included (a line that is not up, or a lane held off for its device, is
  // given none); what is left is counted. May be called again for
  // telegrams that came later.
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
  uint64_t Sent() const { return m_account.Sent(); }
  uint64_t Done() const { return m_account.Done(); }
  uint64_t Dropped_For_Room() const { return m_account.Dropped_For_Room(); }

 private:
  using Lane = CSendLanes::Lane;
  using Waited = CSendLanes::Waited;

  // What the line did with telegram t of writer w from `lane`. When `more`
  // (the pass goes on), takes the next telegram in turn into t, w and lane
  // under the same lock and returns true; else sets `ready` as Ready().
  bool after_send(LineSend r, TelegramRecord& t, TelegramWriter& w, std::size_t& lane, bool more, bool& ready);
  // The line is done with t (not held): its owner and counts, and what
  // waited; m_lock held. The try thread's too.
  void Finish_Locked(const TelegramRecord& t, LineSend r, Lane& lane, Waited& waited) override;
  // Counts what Finish_Locked found, after the lock.
  void Count_Finished(LineSend r, const Waited& waited) override;
  // Wait_Ms when telegrams or lines wait: takes m_lock.
  int wait_ms_of_lanes() const;
  // The next telegram in turn from a lane that does not hold; m_lock held.
  bool pop_next(TelegramRecord& t, TelegramWriter& w, std::size_t& lane);
  // Drops what a lane of a line that does not hold kept past kKeptWaitMs
  // after the opening; m_lock held. The number dropped.
  std::size_t drop_kept_locked(Lane& lane, bool holds, bool up, int64_t now);
  // Makes room for one more in a full stage, the lane holding the most
  // giving up the oldest of its writer with the most; m_lock held. The
  // writer, or none.
  bool make_room_locked(TelegramWriter& dropped);
  // Empties every lane; m_lock held.
  void clear_locked();

  Line& m_line;
  const NowMs m_now_ms;
  CSendAccount m_account;

  // Guards the lanes and what follows.
  mutable std::mutex m_lock;
  std::size_t m_limit;
  std::size_t m_lane_turn = 0;  // the lane whose turn is next
  // Whose share holds each group address's telegrams, from their queuing
  // until the line is done with them, so that a write never overtakes an
  // earlier one to its address in another writer's turn.
  qv::GroupOwners m_owners;
  // Whether the stage takes telegrams: while the daemon is open, and while
  // a re-initialisation has closed it.
  enum class State { kClosed, kOpen, kKept };
  State m_state = State::kClosed;
  int64_t m_open_ms = 0;  // the last opening
  // Last: its try thread ends before the rest goes.
  CSendLanes m_lanes;
};
