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
// - A re-initialisation's close keeps what waits, and what is queued while
//   the daemon is closed for it; a telegram the line did not take because
//   that close cut its send short goes back, first of its writer. After
//   the next opening they wait until the line is up. A stage that was
//   never opened, or that a start left closed, takes nothing.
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
#include <mutex>

#include "foundation/clock.h"
#include "foundation/group_owners.h"
#include "foundation/telegram.h"
#include "foundation/telegram_writer.h"
#include "foundation/writer_drops.h"
#include "foundation/writer_queue.h"

// What became of one telegram given to a line.
enum class LineSend {
  kSent,    // the line took it
  kNoLink,  // not sent: the line is not up
  kFailed,  // tried and failed (the daemon said why)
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
    // The program stops: a telegram that fails now is the stop's loss.
    virtual bool Stopping() const { return false; }
    // The daemon's name, the tag of the stage's lines.
    virtual const char* Name() const = 0;
  };

  // The shortest time between two lines that say what a line dropped while
  // it was down: a line with several devices stays up while one of them
  // is away, and would say each drop on its own.
  static constexpr int64_t kDownSayMs = 60000;

  // now_ms: the monotonic clock in ms for the lines' intervals (tests hand
  // in their own).
  CSendStage(Line& line, SendStageWords words, std::size_t limit, qv::WriterDrops::NowMs now_ms = nullptr);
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

  // The program's stop: sends what waits, the writers taking turns, until
  // `deadline_ms` on `clock` or until the line fails one (a line that is not
  // up is given none); what is left is counted. May be called again for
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
  uint64_t Sent() const { return m_sent.load(); }
  uint64_t Done() const { return m_done.load(); }
  uint64_t Dropped_For_Room() const { return m_room.Total(); }

 private:
  // A telegram taken for sending, and what the line did with it.
  void after_send(LineSend r, const TelegramRecord& t, TelegramWriter w, bool& go_on);
  // The lines of the drops for room that are due, or all of them (the stop).
  void say_room_drops(bool all);
  void say_down_drops_if_up();

  Line& m_line;
  const SendStageWords m_words;

  mutable std::mutex m_lock;
  qv::WriterTurnQueue<TelegramRecord> m_queue;  // guarded by m_lock
  // Whose share holds each group address's telegrams, from their queuing
  // until the line is done with them, so that a write never overtakes an
  // earlier one to its address in another writer's turn.
  qv::GroupOwners m_owners;  // guarded by m_lock
  // Whether the stage takes telegrams: while the daemon is open, and while
  // a re-initialisation has closed it.
  enum class State { kClosed, kOpen, kKept };
  State m_state = State::kClosed;  // guarded by m_lock
  // The telegrams wait for the line to be up: one could not go, or the
  // daemon was closed with telegrams waiting.
  bool m_holding = false;  // guarded by m_lock
  // Of the telegrams that waited when the line came back: those not taken
  // yet and those sent; and the telegrams dropped for room since the last
  // line that said what waited.
  std::size_t m_waited = 0;       // guarded by m_lock
  std::size_t m_waited_sent = 0;  // guarded by m_lock
  uint64_t m_hold_room = 0;       // guarded by m_lock
  // Telegrams dropped while the line was down (a line that does not hold),
  // not said yet, and when that was last said (the worker's; 0: never).
  std::atomic<uint64_t> m_down_dropped{0};
  const qv::WriterDrops::NowMs m_now_ms;
  int64_t m_down_said_ms = 0;
  // The stop: telegrams sent and not sent.
  std::size_t m_stop_sent = 0;    // guarded by m_lock
  std::size_t m_stop_unsent = 0;  // guarded by m_lock

  std::atomic<uint64_t> m_sent{0};
  std::atomic<uint64_t> m_done{0};
  qv::WriterDrops m_room;  // dropped for room, per writer
};
