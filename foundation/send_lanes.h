// The lanes of a line's send stage (send_stage.h): what waits for the line,
// in one lane per device where the daemon talks to devices of its own from
// one worker (Modbus slaves, I/O boards) and in one lane otherwise, each
// with its hold and hold-off, and the try thread that tries an away device
// apart from the worker. The stage decides which telegram goes next, which
// gives way and what a close does; its lanes say which of them may go.
//
// - A lane whose device was found away (it refused, or did not answer in
//   its time) holds its telegrams and is tried again after kHoldOffMs,
//   never on every pass, or as soon as the daemon hears from the device
//   (Back). Where the daemon can try a device apart from its worker
//   (CSendLine::Tries_Apart), the try thread does (CSendLine::Try, with the
//   lane's first telegram or none), and the worker leaves the device alone
//   meanwhile (Held): a device that keeps its connection and answers
//   nothing then costs the others one wait for its answer, not one at
//   every poll and write.
// - What waited in a lane when it went again is said once it has gone
//   (Went_Locked), with what the lane gave up for room meanwhile.
//
// Threads: the stage's lock guards the lanes; a call that ends in _Locked
// is made with it held, the others take it themselves. Count and Of from
// any thread without it. CSendLine::Try runs on the try thread, from
// Start_Tries to the next Stop_Tries, with no lock held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/send_line.h"
#include "foundation/telegram.h"
#include "foundation/telegram_writer.h"
#include "foundation/wake_event.h"
#include "foundation/writer_queue.h"

class CSendLanes {
 public:
  // How long a lane whose device was found away holds its telegrams (and
  // the daemon its polls of it) before it is tried again, unless the daemon
  // hears from the device first.
  static constexpr int64_t kHoldOffMs = 5000;

  // The telegrams of one device, and how they wait for it. The stage reads
  // every field; it sets `holding` for its line and `failed_at_stop`, and
  // changes the queue only through the calls below, which keep Count.
  struct Lane {
    std::string device;  // as the lines name it; empty: the stage's link
    qv::WriterTurnQueue<TelegramRecord> queue;
    // The telegrams wait: for the line to be up, or for the device.
    bool holding = false;
    // The device was found away: it is tried again at retry_ms, or when
    // the daemon heard from it (back); by the try thread where the line
    // tries it apart (apart), which has it while `trying`.
    bool away = false;
    int64_t retry_ms = 0;
    bool back = false;
    bool apart = false;
    bool trying = false;
    // Of the telegrams that waited when the lane went again: those not
    // taken yet and those sent; and the telegrams it gave up for room
    // since the line that said what waited.
    std::size_t waited = 0;
    std::size_t waited_sent = 0;
    uint64_t hold_room = 0;
    // The line failed one of the lane's telegrams after the program's stop
    // began (the one in hand then, or one the stop gave it): the stop gives
    // the lane no more.
    bool failed_at_stop = false;
  };
  // A line of what waited, to say once the lock is let go.
  struct Waited {
    bool due = false;
    std::string link;
    std::size_t sent = 0;
    uint64_t room = 0;
  };

  // The stage, as its try thread hands it a telegram the line is done with
  // (sent, failed, or gone with its unit): under the stage's lock, then
  // after it.
  class Stage {
   public:
    virtual void Finish_Locked(const TelegramRecord& t, LineSend r, Lane& lane, Waited& waited) = 0;
    virtual void Count_Finished(LineSend r, const Waited& waited) = 0;

   protected:
    ~Stage() = default;
  };

  using NowMs = std::function<int64_t()>;
  // link: how the stage's lines name a lane without a device of its own;
  // lock: the stage's, which guards the lanes.
  CSendLanes(CSendLine& line, const char* link, NowMs now_ms, std::mutex& lock, Stage& stage);
  ~CSendLanes();
  CSendLanes(const CSendLanes&) = delete;
  CSendLanes& operator=(const CSendLanes&) = delete;

  // ---- What waits in them -------------------------------------------------
  // Telegrams in all lanes: written under the lock, read without it.
  std::size_t Count() const { return m_count.load(); }
  // The lanes, one at least; the lock held.
  std::size_t size() const { return m_lanes.size(); }
  Lane& operator[](std::size_t i) { return m_lanes[i]; }
  std::vector<Lane>::iterator begin() { return m_lanes.begin(); }
  std::vector<Lane>::iterator end() { return m_lanes.end(); }
  std::vector<Lane>::const_iterator begin() const { return m_lanes.begin(); }
  std::vector<Lane>::const_iterator end() const { return m_lanes.end(); }
  // The lane of a telegram: the line's once the daemon named its devices,
  // else 0 (the stage keeps one beyond the lanes to the first).
  std::size_t Of(const TelegramRecord& t) const { return m_laned.load() ? m_line.Lane_Of(t) : 0; }
  // Whether the daemon named its devices: each lane holds off for its own.
  bool Laned() const { return m_laned.load(); }
  // A telegram into a lane, last or first of its writer, and the next in
  // turn out of it: on every telegram's way, so inline.
  void Push_Locked(Lane& lane, const TelegramRecord& t, TelegramWriter w) {
    lane.queue.push(t, w);
    ++m_count;
  }
  void Push_Front_Locked(Lane& lane, const TelegramRecord& t, TelegramWriter w) {
    lane.queue.push_front(t, w);
    ++m_count;
  }
  bool Pop_Locked(Lane& lane, TelegramRecord& t, TelegramWriter* w = nullptr) {
    if (!lane.queue.pop(t, w)) return false;
    --m_count;
    return true;
  }
  // The oldest of the lane's writer with the most gives way for room.
  bool Give_Way_Locked(Lane& lane, TelegramWriter& dropped, TelegramRecord& gave_way);
  // Whether a lane that does not hold has telegrams.
  bool Ready_Locked() const;
  const char* Link_Locked(const Lane& lane) const { return lane.device.empty() ? m_link : lane.device.c_str(); }

  // ---- How they wait ------------------------------------------------------
  // The lane holds for the line (down, or a close cut its send short).
  void Hold_Locked(Lane& lane);
  // The lane's device is away: held, tried again after the hold-off.
  void Hold_Off_Locked(Lane& lane);
  // The lane may go again: what waits in it goes first, and is said once
  // it has gone.
  void Release_Locked(Lane& lane);
  // Whether a held lane may go again on the worker.
  bool May_Go_Locked(const Lane& lane, bool up, int64_t now) const;
  // In ms from now (0 when it is over), when the worker is to look at a
  // lane whose device is away; -1 when it is not to (the try thread has
  // it, or the device is not away).
  int64_t Due_In_Locked(const Lane& lane, int64_t now) const;
  // The lane's telegrams were dropped: it no longer holds for the line.
  void Emptied_Locked(Lane& lane);
  // The line is done with one of the lane's telegrams (sent, when `sent`):
  // once all that waited have gone, `waited` says so.
  void Went_Locked(Lane& lane, bool sent, Waited& waited);

  // ---- The devices: the daemon's calls ------------------------------------
  // The devices, as the lines name each, for the next opening.
  void Set(std::vector<std::string> devices);
  // The daemon found the lane's device away: its telegrams wait for
  // kHoldOffMs, or until Back.
  void Away(std::size_t lane);
  // The daemon heard from the lane's device: what it holds goes now. True
  // when it held telegrams.
  bool Back(std::size_t lane);
  // Whether the worker leaves the lane's device alone now (its polls too):
  // it is away and its hold-off runs, or the try thread has it.
  bool Held(std::size_t lane) const;

  // ---- The stage's life ---------------------------------------------------
  // The opening: what waits is sorted into the devices Set named since the
  // last; true when there were such.
  bool Relane_Locked();
  // A re-initialisation's close: every lane holds for the line, and no
  // device is away any more.
  void Keep_Locked();
  // Every lane emptied, and none holds.
  void Clear_Locked();
  // After the opening: the try thread, where a lane's device is tried
  // apart; without the thread the worker tries those devices too.
  void Start_Tries();
  // Ends the try thread: a try under way is cut short and its telegram goes
  // back, first of its lane. Every close, first.
  void Stop_Tries();
  // The worker's pass: a device whose hold-off it finds over is the try
  // thread's now (the thread times the hold-off itself on the real clock).
  void Kick_Tries() {
    if (m_apart_away.load() > 0) kick_tries();
  }
  // A lane held again: the try thread looks, when it has devices away.
  void Wake_Tries() {
    if (m_apart_away.load() > 0) m_try_wake.Wake();
  }

 private:
  void kick_tries();
  // The try thread: tries the away lanes apart, each when its hold-off is
  // over (or at once when the worker finds it over: Kick_Tries).
  void try_loop();

  CSendLine& m_line;
  const char* const m_link;
  const NowMs m_now_ms;
  std::mutex& m_lock;
  Stage& m_stage;

  std::vector<Lane> m_lanes;  // guarded by m_lock; one at least
  std::atomic<std::size_t> m_count{0};
  std::vector<std::string> m_devices;  // guarded by m_lock: for the next opening
  bool m_relane = false;               // guarded by m_lock
  std::atomic<bool> m_laned{false};
  // Lanes whose device is away and tried apart: the worker looks only then.
  std::atomic<std::size_t> m_apart_away{0};

  // The try thread, from Start_Tries to the next Stop_Tries; m_try_wake
  // gives it a lane to try, m_cut ends a try under way.
  std::thread m_try_thread;
  std::atomic<bool> m_try_stop{false};
  qv::WakeEvent m_try_wake;
  qv::WakeEvent m_cut;
};
