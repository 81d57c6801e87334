// The send stage of a line; see send_stage.h. The stage's lock guards only
// its lanes and their turns: a telegram is taken under it and sent after
// it is let go, and every line is said by the account without it.
#include "foundation/send_stage.h"

#include <chrono>
#include <utility>

#include "foundation/clock.h"

CSendStage::CSendStage(Line& line, SendStageWords words, std::size_t limit, NowMs now_ms)
    : m_line(line),
      m_now_ms(now_ms ? std::move(now_ms) : NowMs(&get_mono_ms)),
      m_account([l = &line] { return l->Name(); }, words, m_now_ms),
      m_limit(limit),
      m_lanes(line, words.link, m_now_ms, m_lock, *this) {}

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
  return m_lanes.Count();
}

bool CSendStage::Ready() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_lanes.Ready_Locked();
}

bool CSendStage::make_room_locked(TelegramWriter& dropped) {
  std::size_t most = 0;
  for (std::size_t i = 1; i < m_lanes.size(); ++i)
    if (m_lanes[i].queue.size() > m_lanes[most].queue.size()) most = i;
  TelegramRecord gave_way;
  if (!m_lanes.Give_Way_Locked(m_lanes[most], dropped, gave_way)) return false;
  m_owners.Remove(gave_way);
  return true;
}

CSendStage::Take CSendStage::Queue(const TelegramRecord& t, TelegramWriter w) {
  const std::size_t lane_of = m_lanes.Of(t);
  TelegramWriter dropped{};
  bool made_room = false;
  std::size_t limit = 0;
  Take take;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_state == State::kClosed) return Take::kRefused;
    if (m_limit != 0 && m_lanes.Count() >= m_limit) made_room = make_room_locked(dropped);
    limit = m_limit;
    Lane& lane = m_lanes[lane_of < m_lanes.size() ? lane_of : 0];
    // Behind the telegrams already waiting for its address, whoever wrote them.
    m_lanes.Push_Locked(lane, t, m_owners.Add(t, w));
    take = m_state == State::kOpen && !lane.holding ? Take::kReady : Take::kWaits;
  }
  if (made_room) m_account.Room_Dropped(dropped, limit);
  return take;
}

void CSendStage::Lost(std::size_t lane_of, const std::string& target, const uint8_t (&addr)[3], const char* why) {
  std::string device;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    device = m_lanes.Link_Locked(m_lanes[lane_of < m_lanes.size() ? lane_of : 0]);
  }
  m_account.Lost(device, target, addr, why);
}

void CSendStage::Finish_Locked(const TelegramRecord& t, LineSend r, Lane& lane, Waited& waited) {
  m_owners.Remove(t);
  m_lanes.Went_Locked(lane, r == LineSend::kSent, waited);
  // The telegram in hand when the program's stop began: what the line
  // failed is the stop's loss, and the line's failure the stop's as well.
  if ((r == LineSend::kNoLink || r == LineSend::kFailed) && m_line.Stopping()) {
    m_account.Stop_Unsent();
    lane.failed_at_stop = true;
  }
}

void CSendStage::Count_Finished(LineSend r, const Waited& waited) {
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
      m_lanes.Push_Front_Locked(lane, t, w);
      if (m_lanes.Laned() && !kept)
        m_lanes.Hold_Off_Locked(lane);
      else
        m_lanes.Hold_Locked(lane);
      taken = more && !kept && m_lanes.Laned() && pop_next(t, w, lane_of);
      if (!taken) ready = m_lanes.Ready_Locked();
    } else {
      Finish_Locked(t, r, lane, waited);
      // The next telegram in turn, under the same lock.
      taken = more && pop_next(t, w, lane_of);
      if (!taken) ready = m_lanes.Ready_Locked();
    }
  }
  if (!holds) Count_Finished(r, waited);
  if (holds) m_lanes.Wake_Tries();
  return taken;
}

bool CSendStage::pop_next(TelegramRecord& t, TelegramWriter& w, std::size_t& lane_of) {
  const std::size_t n = m_lanes.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = (m_lane_turn + i) % n;
    Lane& lane = m_lanes[at];
    if (lane.holding || !m_lanes.Pop_Locked(lane, t, &w)) continue;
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
  std::size_t n = 0;
  TelegramRecord t;
  for (; m_lanes.Pop_Locked(lane, t); ++n) m_owners.Remove(t);
  m_lanes.Emptied_Locked(lane);
  return n;
}

bool CSendStage::Send_Some(int slice_ms) {
  m_account.Say_Down_Drops_If_Up([this] { return m_line.Up(); });
  if (m_account.Lost_Unsaid()) m_account.Say_Lost(false);
  m_lanes.Kick_Tries();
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
    if (m_lanes.Count() == 0) {
      // An empty stage holds nothing for its line; a device that is away
      // still holds off the next telegram.
      for (Lane& lane : m_lanes)
        if (!lane.away) lane.holding = false;
      return false;
    }
    for (const Lane& lane : m_lanes) holding = holding || (lane.holding && !lane.queue.empty());
    if (!holding) {
      taken = !stopped && pop_next(t, w, lane_of);
      if (!taken) ready = m_lanes.Ready_Locked();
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
      if (!lane.holding || lane.trying || !m_lanes.May_Go_Locked(lane, up, now)) continue;
      // Back: what waited goes first, in turn.
      m_lanes.Release_Locked(lane);
    }
    taken = !stopped_now && pop_next(t, w, lane_of);
    if (!taken) ready = m_lanes.Ready_Locked();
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
    const int64_t due = m_lanes.Due_In_Locked(lane, now);
    if (due >= 0) sooner(due);
    if (!holds && m_state == State::kOpen) sooner(m_open_ms + kKeptWaitMs - now);
  }
  return static_cast<int>(wait);
}

void CSendStage::Open() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_lanes.Relane_Locked()) m_lane_turn = 0;
    m_state = State::kOpen;
    m_open_ms = m_now_ms();
  }
  m_lanes.Start_Tries();
}

void CSendStage::Keep() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_state == State::kClosed) return;
    // Also for what comes while the daemon is closed: after the next
    // opening it goes once the line is up.
    m_state = State::kKept;
    m_lanes.Keep_Locked();
  }
  m_account.Say_No_Target();
  m_account.Say_Lost(true);
}

void CSendStage::clear_locked() {
  m_lanes.Clear_Locked();
  m_owners.Clear();
}

std::size_t CSendStage::Drop_All(const char* why) {
  std::size_t n;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    n = m_lanes.Count();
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
      carries.push_back(up && !lane.trying && !lane.failed_at_stop &&
                        (!lane.holding || m_lanes.May_Go_Locked(lane, up, now)));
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
    m_account.Stop_Unsent(m_lanes.Count());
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
