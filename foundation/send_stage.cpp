// The send stage of a line; see send_stage.h. The stage's lock guards only
// its lanes: a telegram is taken under it and sent after it is let go, and
// every line is said by the account without it.
#include "foundation/send_stage.h"

#include <chrono>
#include <climits>
#include <system_error>
#include <utility>

#include "foundation/clock.h"

CSendStage::CSendStage(Line& line, SendStageWords words, std::size_t limit, NowMs now_ms)
    : m_line(line),
      m_words(words),
      m_now_ms(now_ms ? std::move(now_ms) : NowMs(&get_mono_ms)),
      m_account([l = &line] { return l->Name(); }, words, m_now_ms),
      m_lanes(1),
      m_limit(limit) {}

CSendStage::~CSendStage() { Stop_Tries(); }

void CSendStage::Set_Limit(std::size_t limit) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_limit = limit;
}

std::size_t CSendStage::Limit() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_limit;
}

std::size_t CSendStage::Size() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_count;
}

bool CSendStage::Ready() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return ready_locked();
}

bool CSendStage::ready_locked() const {
  for (const Lane& lane : m_lanes)
    if (!lane.holding && !lane.queue.empty()) return true;
  return false;
}

bool CSendStage::make_room_locked(TelegramWriter& dropped) {
  std::size_t most = 0;
  for (std::size_t i = 1; i < m_lanes.size(); ++i)
    if (m_lanes[i].queue.size() > m_lanes[most].queue.size()) most = i;
  TelegramRecord gave_way;
  if (!m_lanes[most].queue.give_way(&dropped, &gave_way)) return false;
  m_owners.Remove(gave_way);
  ++m_lanes[most].hold_room;
  --m_count;
  return true;
}

CSendStage::Take CSendStage::Queue(const TelegramRecord& t, TelegramWriter w) {
  const std::size_t lane_of = m_laned.load() ? m_line.Lane_Of(t) : 0;
  TelegramWriter dropped{};
  bool made_room = false;
  std::size_t limit = 0;
  Take take;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_state == State::kClosed) return Take::kRefused;
    if (m_limit != 0 && m_count >= m_limit) made_room = make_room_locked(dropped);
    limit = m_limit;
    Lane& lane = m_lanes[lane_of < m_lanes.size() ? lane_of : 0];
    // Behind the telegrams already waiting for its address, whoever wrote them.
    lane.queue.push(t, m_owners.Add(t, w));
    ++m_count;
    take = m_state == State::kOpen && !lane.holding ? Take::kReady : Take::kWaits;
  }
  if (made_room) m_account.Room_Dropped(dropped, limit);
  return take;
}

void CSendStage::Lost(std::size_t lane_of, const std::string& target, const uint8_t (&addr)[3], const char* why) {
  std::string device;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    device = link_of(m_lanes[lane_of < m_lanes.size() ? lane_of : 0]);
  }
  m_account.Lost(device, target, addr, why);
}

void CSendStage::hold_off_locked(Lane& lane) {
  lane.holding = true;
  if (!lane.away && lane.apart) m_apart_away.fetch_add(1);
  lane.away = true;
  lane.back = false;
  lane.retry_ms = m_now_ms() + kLaneHoldOffMs;
  lane.waited = 0;
}

void CSendStage::release_locked(Lane& lane) {
  if (lane.away && lane.apart) m_apart_away.fetch_sub(1);
  lane.holding = false;
  lane.away = false;
  lane.back = false;
  lane.retry_ms = 0;
  lane.waited = lane.queue.size();
  lane.waited_sent = 0;
}

void CSendStage::finish_locked(const TelegramRecord& t, LineSend r, Lane& lane, Waited& waited) {
  m_owners.Remove(t);
  if (lane.waited > 0) {
    if (r == LineSend::kSent) ++lane.waited_sent;
    if (--lane.waited == 0 || lane.queue.empty()) {
      lane.waited = 0;
      waited = Waited{true, link_of(lane), lane.waited_sent, lane.hold_room};
      lane.waited_sent = 0;
      lane.hold_room = 0;
    }
  }
  // The telegram in hand when the program's stop began: what the line
  // failed is the stop's loss, and the line's failure the stop's as well.
  if ((r == LineSend::kNoLink || r == LineSend::kFailed) && m_line.Stopping()) {
    m_account.Stop_Unsent();
    lane.failed_at_stop = true;
  }
}

void CSendStage::count_finished(LineSend r, const Waited& waited) {
  if (r == LineSend::kSent) m_account.Count_Sent();
  if (r == LineSend::kNoTarget) m_account.No_Target();
  // A line that does not hold; at the stop the telegram is counted above.
  if (r == LineSend::kNoLink && !m_line.Stopping()) m_account.Down_Dropped();
  m_account.Count_Done();
  if (waited.due) m_account.Say_Waited(waited.link, waited.sent, waited.room);
}

bool CSendStage::after_send(LineSend r, TelegramRecord& t, TelegramWriter& w, std::size_t& lane_of, bool more,
                            bool& ready) {
  bool taken = false;
  Waited waited;
  // A send that a re-initialisation's close cut short was not the line's
  // failure: the telegram waits for the next opening, as the rest does.
  const bool kept = (r == LineSend::kNoLink || r == LineSend::kFailed) && m_line.Cut_Short();
  const bool holds = kept || (r == LineSend::kNoLink && m_line.Holds_While_Down());
  {
    std::lock_guard<std::mutex> lock(m_lock);
    Lane& lane = m_lanes[lane_of];
    if (holds) {
      // It waits, first of its writer, and the rest of its lane with it; a
      // device of its own is tried again after the hold-off, and the other
      // lanes go on.
      lane.queue.push_front(t, w);
      ++m_count;
      if (m_laned.load() && !kept) {
        hold_off_locked(lane);
      } else {
        lane.holding = true;
        lane.waited = 0;
      }
      taken = more && !kept && m_laned.load() && pop_next(t, w, lane_of);
      if (!taken) ready = ready_locked();
    } else {
      finish_locked(t, r, lane, waited);
      // The next telegram in turn, under the same lock.
      taken = more && pop_next(t, w, lane_of);
      if (!taken) ready = ready_locked();
    }
  }
  if (!holds) count_finished(r, waited);
  if (holds && m_apart_away.load() > 0) m_try_wake.Wake();
  return taken;
}

bool CSendStage::may_go(const Lane& lane, bool up, int64_t now) const {
  if (!up) return false;
  // A line without devices of its own: as soon as it is up. A device:
  // once the daemon heard from it, or its hold-off is over (where the try
  // thread tries it, only once that has heard from it).
  if (!lane.away || lane.back) return true;
  return !lane.apart && now >= lane.retry_ms;
}

bool CSendStage::pop_next(TelegramRecord& t, TelegramWriter& w, std::size_t& lane_of) {
  const std::size_t n = m_lanes.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = (m_lane_turn + i) % n;
    Lane& lane = m_lanes[at];
    if (lane.holding || !lane.queue.pop(t, &w)) continue;
    --m_count;
    lane_of = at;
    m_lane_turn = (at + 1) % n;
    return true;
  }
  return false;
}

std::size_t CSendStage::drop_kept_locked(Lane& lane, bool holds, bool up, int64_t now) {
  // A line that must not send late: what the re-initialisation kept does
  // not wait longer, nor does what came after it.
  if (holds || up || !lane.holding || m_state != State::kOpen || now - m_open_ms < kKeptWaitMs) return 0;
  const std::size_t n = lane.queue.size();
  TelegramRecord t;
  while (lane.queue.pop(t)) m_owners.Remove(t);
  m_count.fetch_sub(n);
  lane.holding = false;
  lane.retry_ms = 0;
  lane.waited = 0;
  return n;
}

void CSendStage::kick_tries() {
  bool due = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    const int64_t now = m_now_ms();
    for (const Lane& lane : m_lanes) due = due || (lane.away && lane.apart && !lane.trying && now >= lane.retry_ms);
  }
  if (due) m_try_wake.Wake();
}

bool CSendStage::Send_Some(int slice_ms) {
  m_account.Say_Down_Drops_If_Up([this] { return m_line.Up(); });
  if (m_account.Lost_Unsaid()) m_account.Say_Lost(false);
  // A device whose hold-off the worker finds over is the try thread's now
  // (the try thread times the hold-off itself on the real clock).
  if (m_apart_away.load() > 0) kick_tries();
  // The lock that looks at the stage takes the first telegram, and the
  // lock after each send the next one, and says whether more is ready when
  // none is taken: a quiet line's telegram costs the pass two.
  TelegramRecord t;
  TelegramWriter w;
  std::size_t lane_of = 0;
  bool taken = false;
  bool ready = false;
  bool holding = false;
  const bool stopped = m_line.Stopped();
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_count == 0) {
      // An empty stage holds nothing for its line; a device that is away
      // still holds off the next telegram.
      for (Lane& lane : m_lanes)
        if (!lane.away) lane.holding = false;
      return false;
    }
    for (const Lane& lane : m_lanes) holding = holding || (lane.holding && !lane.queue.empty());
    if (!holding) {
      taken = !stopped && pop_next(t, w, lane_of);
      if (!taken) ready = ready_locked();
    }
  }
  std::size_t dropped_kept = 0;
  if (holding) {
    // Asked of the line outside the stage's lock.
    const bool up = m_line.Up();
    const bool holds = m_line.Holds_While_Down();
    const int64_t now = m_now_ms();
    const bool stopped_now = m_line.Stopped();
    std::lock_guard<std::mutex> lock(m_lock);
    for (Lane& lane : m_lanes) {
      dropped_kept += drop_kept_locked(lane, holds, up, now);
      if (!lane.holding || lane.trying || !may_go(lane, up, now)) continue;
      // Back: what waited goes first, in turn.
      release_locked(lane);
    }
    taken = !stopped_now && pop_next(t, w, lane_of);
    if (!taken) ready = ready_locked();
  }
  if (dropped_kept > 0) {
    m_account.Count_Done(dropped_kept);
    m_account.Say_Kept_Dropped(dropped_kept, kKeptWaitMs);
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(slice_ms);
  while (taken) {
    const LineSend r = m_line.Send_One(t);
    taken = after_send(r, t, w, lane_of, Clock::now() < end && !m_line.Stopped(), ready);
  }
  m_account.Say_No_Target();
  return ready;
}

int CSendStage::wait_ms_of_lanes() const {
  std::lock_guard<std::mutex> lock(m_lock);
  bool timed = false;
  for (const Lane& lane : m_lanes) {
    if (!lane.queue.empty() && !lane.holding) return 0;
    timed = timed || (lane.holding && !lane.queue.empty());
  }
  int64_t wait = m_account.Lost_Due_In_Ms();
  if (!timed) return static_cast<int>(wait);
  // Something waits for a time: the clock and the line's kind are asked
  // only then (cheap, and they take none of the stage's locks).
  const bool holds = m_line.Holds_While_Down();
  const int64_t now = m_now_ms();
  const auto sooner = [&wait](int64_t ms) {
    if (ms < 0) ms = 0;
    if (wait < 0 || ms < wait) wait = ms;
  };
  for (const Lane& lane : m_lanes) {
    if (lane.queue.empty()) continue;
    // A device tried apart comes back through the try thread, which wakes
    // the worker.
    if (lane.away && !lane.apart) sooner(lane.back ? 0 : lane.retry_ms - now);
    if (!holds && m_state == State::kOpen) sooner(m_open_ms + kKeptWaitMs - now);
  }
  return static_cast<int>(wait);
}

void CSendStage::Set_Lanes(std::vector<std::string> devices) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_devices = std::move(devices);
  m_relane = true;
}

void CSendStage::Lane_Away(std::size_t lane_of) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_laned.load() || lane_of >= m_lanes.size()) return;
    Lane& lane = m_lanes[lane_of];
    if (lane.trying) return;  // the try decides
    hold_off_locked(lane);
  }
  m_try_wake.Wake();
}

bool CSendStage::Lane_Back(std::size_t lane_of) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_laned.load() || lane_of >= m_lanes.size()) return false;
  Lane& lane = m_lanes[lane_of];
  if (!lane.holding || lane.trying) return false;
  lane.back = true;
  return !lane.queue.empty();
}

bool CSendStage::Lane_Held(std::size_t lane_of) const {
  if (!m_laned.load()) return false;
  const int64_t now = m_now_ms();
  std::lock_guard<std::mutex> lock(m_lock);
  if (lane_of >= m_lanes.size()) return false;
  const Lane& lane = m_lanes[lane_of];
  if (!lane.away || lane.back) return false;
  return lane.apart || now < lane.retry_ms;
}

void CSendStage::relane_locked() {
  // What waits, writer by writer in each lane, into the lanes as they are
  // now; each writer's telegrams keep their order.
  std::vector<Lane> old;
  old.swap(m_lanes);
  const std::size_t n = m_devices.empty() ? 1 : m_devices.size();
  m_lanes.resize(n);
  m_laned = !m_devices.empty();
  m_apart_away = 0;
  for (std::size_t i = 0; i < m_devices.size(); ++i) {
    m_lanes[i].device = m_devices[i];
    m_lanes[i].apart = m_line.Tries_Apart(i);
  }
  m_lane_turn = 0;
  for (Lane& from : old) {
    TelegramRecord t;
    TelegramWriter w;
    while (from.queue.pop(t, &w)) {
      const std::size_t to = m_line.Lane_Of(t);
      Lane& lane = m_lanes[to < n ? to : 0];
      lane.queue.push(t, w);
      lane.holding = lane.holding || from.holding;
    }
  }
}

void CSendStage::Open() {
  bool tries = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_relane) {
      relane_locked();
      m_relane = false;
    }
    m_state = State::kOpen;
    m_open_ms = m_now_ms();
    for (const Lane& lane : m_lanes) tries = tries || lane.apart;
  }
  if (!tries || m_try_thread.joinable()) return;
  m_try_stop = false;
  m_cut.Consume();
  try {
    m_try_thread = std::thread(&CSendStage::try_loop, this);
  } catch (const std::system_error&) {
    // Without the thread the worker tries its devices again, as for a line
    // that cannot try them apart.
    std::lock_guard<std::mutex> lock(m_lock);
    for (Lane& lane : m_lanes) lane.apart = false;
  }
}

void CSendStage::Stop_Tries() {
  if (!m_try_thread.joinable()) return;
  m_try_stop = true;
  m_cut.Wake();
  m_try_wake.Wake();
  // A try's waits end at the cut: the join is short.
  m_try_thread.join();
}

void CSendStage::try_loop() {
  const TryCut cut{m_try_stop, m_cut};
  while (!m_try_stop.load()) {
    std::size_t at = 0;
    bool found = false;
    bool have = false;
    TelegramRecord t;
    TelegramWriter w;
    int64_t wait = -1;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      const int64_t now = m_now_ms();
      for (std::size_t i = 0; i < m_lanes.size() && !found; ++i) {
        Lane& lane = m_lanes[i];
        if (!lane.away || !lane.apart || lane.trying) continue;
        if (now < lane.retry_ms) {
          if (wait < 0 || lane.retry_ms - now < wait) wait = lane.retry_ms - now;
          continue;
        }
        found = true;
        at = i;
        lane.trying = true;
        have = lane.queue.pop(t, &w);
        if (have) --m_count;
      }
    }
    if (!found) {
      m_try_wake.Wait(wait < 0 ? -1 : static_cast<int>(wait < INT_MAX ? wait : INT_MAX));
      continue;
    }
    const LineSend r = m_line.Try(at, have ? &t : nullptr, cut);
    // A telegram the try failed is done with, and the device not heard from.
    const bool heard = r != LineSend::kNoLink && r != LineSend::kFailed;
    const bool done = have && r != LineSend::kNoLink;
    Waited waited;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      Lane& lane = m_lanes[at];
      lane.trying = false;
      if (have && !done) {
        lane.queue.push_front(t, w);
        ++m_count;
      }
      if (heard) {
        release_locked(lane);
        if (have) ++lane.waited;
      } else {
        // Still away (or the close cut the try short): again after the
        // hold-off; a lane the stop's sends released holds again. A
        // telegram given up says nothing of the device: it is tried again
        // at once, with the next telegram or without one.
        lane.holding = true;
        lane.retry_ms = m_now_ms() + (r == LineSend::kFailed ? 0 : kLaneHoldOffMs);
      }
      if (done) finish_locked(t, r, lane, waited);
    }
    if (done) count_finished(r, waited);
    if (heard) m_line.Work_Ready();
  }
}

void CSendStage::Keep() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_state == State::kClosed) return;
    // Also for what comes while the daemon is closed: after the next
    // opening it goes once the line is up.
    m_state = State::kKept;
    for (Lane& lane : m_lanes) {
      lane.holding = true;
      lane.away = false;
      lane.retry_ms = 0;
      lane.waited = 0;
    }
    m_apart_away = 0;
  }
  m_account.Say_No_Target();
  m_account.Say_Lost(true);
}

void CSendStage::clear_locked() {
  for (Lane& lane : m_lanes) {
    lane.queue.clear();
    lane.holding = false;
    lane.away = false;
    lane.retry_ms = 0;
    lane.waited = 0;
    lane.failed_at_stop = false;
  }
  m_apart_away = 0;
  m_count = 0;
  m_owners.Clear();
}

std::size_t CSendStage::Drop_All(const char* why) {
  std::size_t n;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    n = m_count;
    clear_locked();
    m_state = State::kClosed;
  }
  m_account.Say_Drop_All(n, why);
  m_account.Say_No_Target();
  m_account.Say_Lost(true);
  return n;
}

void CSendStage::Send_At_Stop(const CClock& clock, int64_t deadline_ms) {
  // A lane whose line failed one telegram is not given the others: their
  // tries would only use up the stop's time. Nor is a line that is down,
  // or a lane held off for its device, given any.
  const bool up = m_line.Up();
  std::vector<bool> carries;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    const int64_t now = m_now_ms();
    for (const Lane& lane : m_lanes)
      carries.push_back(up && !lane.trying && !lane.failed_at_stop && (!lane.holding || may_go(lane, up, now)));
    for (Lane& lane : m_lanes) lane.holding = false;
  }
  for (;;) {
    TelegramRecord t;
    TelegramWriter w;
    std::size_t lane;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (m_lanes.size() != carries.size()) carries.resize(m_lanes.size(), up);
      if (!pop_next(t, w, lane)) break;
      if (!carries[lane] || clock.MonotonicMs() >= deadline_ms) {
        m_owners.Remove(t);
        m_account.Stop_Unsent();
        m_account.Count_Done();
        continue;
      }
    }
    const LineSend r = m_line.Send_One(t);
    m_account.Count_Done();
    std::lock_guard<std::mutex> lock(m_lock);
    m_owners.Remove(t);
    if (r == LineSend::kSent) {
      m_account.Stop_Sent();
      m_account.Count_Sent();
    } else if (r == LineSend::kNoTarget) {
      m_account.No_Target();
    } else {
      m_account.Stop_Unsent();
      carries[lane] = false;
      m_lanes[lane].failed_at_stop = true;
    }
  }
}

bool CSendStage::Account_At_Stop() {
  std::size_t limit;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_account.Stop_Unsent(m_count.load());
    clear_locked();
    m_state = State::kClosed;
    limit = m_limit;
  }
  const bool kept = m_account.Account_At_Stop();
  m_account.Say_No_Target();
  m_account.Say_Room_Drops(limit, true);
  m_account.Say_Lost(true);
  return kept;
}
