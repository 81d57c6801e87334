// The send stage of a line; see send_stage.h. The stage's lock guards only
// its lanes and counts: a telegram is taken under it and sent after it is
// let go, and every line is said without it.
#include "foundation/send_stage.h"

#include <chrono>
#include <utility>

#include "foundation/clock.h"
#include "foundation/log.h"

CSendStage::CSendStage(Line& line, SendStageWords words, std::size_t limit, NowMs now_ms)
    : m_line(line),
      m_words(words),
      m_lanes(1),
      m_limit(limit),
      m_now_ms(now_ms ? std::move(now_ms) : NowMs(&get_mono_ms)),
      m_room(60000) {}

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
  const std::size_t lane_of = m_several_lanes.load() ? m_line.Lane_Of(t) : 0;
  TelegramWriter dropped{};
  bool made_room = false;
  Take take;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_state == State::kClosed) return Take::kRefused;
    if (m_limit != 0 && m_count >= m_limit) made_room = make_room_locked(dropped);
    Lane& lane = m_lanes[lane_of < m_lanes.size() ? lane_of : 0];
    // Behind the telegrams already waiting for its address, whoever wrote them.
    lane.queue.push(t, m_owners.Add(t, w));
    ++m_count;
    take = m_state == State::kOpen && !lane.holding ? Take::kReady : Take::kWaits;
  }
  if (made_room) {
    m_room.Add(dropped);
    say_room_drops(false);
  }
  return take;
}

void CSendStage::say_room_drops(bool all) {
  auto say = [&](TelegramWriter w, uint64_t n) {
    log_printf("%s::%zu telegrams queued for %s: %llu of %s dropped for room, the oldest first\n", m_line.Name(),
               Limit(), m_words.line, static_cast<unsigned long long>(n), qv::WriterDrops::Text(w).c_str());
  };
  if (all)
    m_room.Report_All(say);
  else
    m_room.Report(say);
}

void CSendStage::say_down_drops_if_up() {
  if (m_down_dropped.load() == 0 || !m_line.Up()) return;
  const int64_t now = m_now_ms();
  if (m_down_said_ms != 0 && now - m_down_said_ms < kDownSayMs) return;
  const uint64_t n = m_down_dropped.exchange(0);
  if (n > 0) {
    log_printf("%s::%llu telegrams for %s dropped while %s was down\n", m_line.Name(),
               static_cast<unsigned long long>(n), m_words.line, m_words.link);
    m_down_said_ms = now;
  }
}

void CSendStage::Lost(std::size_t lane_of, const std::string& target, const uint8_t (&addr)[3], const char* why) {
  const int64_t now = m_now_ms();
  LaneLine before{};
  std::string device;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    Lane& lane = m_lanes[lane_of < m_lanes.size() ? lane_of : 0];
    device = link_of(lane);
    if (lane.lost_said_ms >= 0 && now - lane.lost_said_ms < kLostSayMs) {
      ++lane.lost_unsaid;
      lane.lost_target = target;
      m_lost_unsaid.fetch_add(1);
      return;
    }
    before = LaneLine{device, lane.lost_target, lane.lost_unsaid};
    m_lost_unsaid.fetch_sub(lane.lost_unsaid);
    lane.lost_unsaid = 0;
    lane.lost_said_ms = now;
    lane.lost_target = target;
  }
  if (before.count > 0) say_lost_line(before);
  log_printf("%s::%s: the value written to %d/%d/%d did not reach %s: %s\n", m_line.Name(), target.c_str(), addr[0],
             addr[1], addr[2], device.c_str(), why);
}

void CSendStage::say_lost(bool all) {
  if (m_lost_unsaid.load() == 0) return;
  const int64_t now = m_now_ms();
  std::vector<LaneLine> due;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (Lane& lane : m_lanes) {
      if (lane.lost_unsaid == 0 || (!all && now - lane.lost_said_ms < kLostSayMs)) continue;
      due.push_back(LaneLine{link_of(lane), lane.lost_target, lane.lost_unsaid});
      m_lost_unsaid.fetch_sub(lane.lost_unsaid);
      lane.lost_unsaid = 0;
      lane.lost_said_ms = now;
    }
  }
  for (const LaneLine& d : due) say_lost_line(d);
}

void CSendStage::say_lost_line(const LaneLine& d) {
  log_printf("%s::%s: %llu more values written did not reach %s since the last line\n", m_line.Name(), d.target.c_str(),
             static_cast<unsigned long long>(d.count), d.device.c_str());
}

bool CSendStage::after_send(LineSend r, TelegramRecord& t, TelegramWriter& w, std::size_t& lane_of, bool more,
                            bool& ready) {
  std::size_t waited_sent = 0;
  uint64_t room = 0;
  bool say_waited = false;
  bool taken = false;
  std::string link;
  // A send that a re-initialisation's close cut short was not the line's
  // failure: the telegram waits for the next opening, as the rest does.
  const bool kept = (r == LineSend::kNoLink || r == LineSend::kFailed) && m_line.Cut_Short();
  const bool holds = kept || (r == LineSend::kNoLink && m_line.Holds_While_Down());
  {
    std::lock_guard<std::mutex> lock(m_lock);
    Lane& lane = m_lanes[lane_of];
    if (holds) {
      // It waits, first of its writer, and the rest of its lane with it; a
      // device of several is tried again after the hold-off, and the other
      // lanes go on.
      lane.queue.push_front(t, w);
      ++m_count;
      lane.holding = true;
      lane.retry_ms = m_lanes.size() > 1 && !kept ? m_now_ms() + kLaneHoldOffMs : 0;
      lane.back = false;
      lane.waited = 0;
      taken = more && !kept && m_lanes.size() > 1 && pop_next(t, w, lane_of);
      if (!taken) ready = ready_locked();
      return taken;
    }
    m_owners.Remove(t);
    if (lane.waited > 0) {
      if (r == LineSend::kSent) ++lane.waited_sent;
      if (--lane.waited == 0 || lane.queue.empty()) {
        lane.waited = 0;
        say_waited = true;
        waited_sent = lane.waited_sent;
        room = lane.hold_room;
        link = link_of(lane);
        lane.waited_sent = 0;
        lane.hold_room = 0;
      }
    }
    // The telegram in hand when the program's stop began: what the line
    // failed is the stop's loss.
    if ((r == LineSend::kNoLink || r == LineSend::kFailed) && m_line.Stopping()) ++m_stop_unsent;
    // The next telegram in turn, under the same lock.
    taken = more && pop_next(t, w, lane_of);
    if (!taken) ready = ready_locked();
  }
  if (r == LineSend::kSent) m_sent.fetch_add(1);
  if (r == LineSend::kNoTarget) m_no_target.fetch_add(1);
  // A line that does not hold; at the stop the telegram is counted above.
  if (r == LineSend::kNoLink && !m_line.Stopping()) m_down_dropped.fetch_add(1);
  m_done.fetch_add(1);
  if (say_waited && (waited_sent > 0 || room > 0)) {
    if (room > 0) {
      log_printf("%s::%zu telegrams that waited for %s sent, %llu older ones dropped for room\n", m_line.Name(),
                 waited_sent, link.c_str(), static_cast<unsigned long long>(room));
    } else {
      log_printf("%s::%zu telegrams that waited for %s sent\n", m_line.Name(), waited_sent, link.c_str());
    }
  }
  return taken;
}

bool CSendStage::may_go(const Lane& lane, bool up, int64_t now) const {
  if (!up) return false;
  // One device: as soon as its line is up. One of several: once the daemon
  // heard from it, or its hold-off is over.
  return m_lanes.size() == 1 || lane.retry_ms == 0 || lane.back || now >= lane.retry_ms;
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

bool CSendStage::Send_Some(int slice_ms) {
  say_down_drops_if_up();
  if (m_lost_unsaid.load() != 0) say_lost(false);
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
      // A line of one device holds nothing for an empty stage; a device of
      // several that is away still holds off the next telegram.
      if (m_lanes.size() == 1) m_lanes[0].holding = false;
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
      if (!lane.holding || !may_go(lane, up, now)) continue;
      // Back: what waited goes first, in turn.
      lane.holding = false;
      lane.back = false;
      lane.retry_ms = 0;
      lane.waited = lane.queue.size();
      lane.waited_sent = 0;
    }
    taken = !stopped_now && pop_next(t, w, lane_of);
    if (!taken) ready = ready_locked();
  }
  if (dropped_kept > 0) {
    m_done.fetch_add(dropped_kept);
    log_printf("%s::%zu telegrams kept for %s dropped: %s was not up within %lld s of the opening\n", m_line.Name(),
               dropped_kept, m_words.line, m_words.link, static_cast<long long>(kKeptWaitMs / 1000));
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(slice_ms);
  while (taken) {
    const LineSend r = m_line.Send_One(t);
    taken = after_send(r, t, w, lane_of, Clock::now() < end && !m_line.Stopped(), ready);
  }
  say_no_target();
  return ready;
}

void CSendStage::say_no_target() {
  if (m_no_target.load() == 0) return;
  const uint64_t n = m_no_target.exchange(0);
  if (n == 0) return;
  log_printf("%s::%llu telegrams kept for %s dropped: their unit was removed\n", m_line.Name(),
             static_cast<unsigned long long>(n), m_words.line);
}

int CSendStage::wait_ms_of_lanes() const {
  std::lock_guard<std::mutex> lock(m_lock);
  bool timed = false;
  for (const Lane& lane : m_lanes) {
    if (!lane.queue.empty() && !lane.holding) return 0;
    timed = timed || (lane.holding && !lane.queue.empty()) || lane.lost_unsaid > 0;
  }
  if (!timed) return -1;
  // Something waits for a time: the clock and the line's kind are asked
  // only then (cheap, and they take none of the stage's locks).
  const bool holds = m_line.Holds_While_Down();
  const int64_t now = m_now_ms();
  int64_t wait = -1;
  const auto sooner = [&wait](int64_t ms) {
    if (ms < 0) ms = 0;
    if (wait < 0 || ms < wait) wait = ms;
  };
  for (const Lane& lane : m_lanes) {
    if (!lane.queue.empty()) {
      if (!lane.holding) return 0;
      if (m_lanes.size() > 1 && lane.retry_ms != 0) sooner(lane.back ? 0 : lane.retry_ms - now);
      if (!holds && m_state == State::kOpen) sooner(m_open_ms + kKeptWaitMs - now);
    }
    if (lane.lost_unsaid > 0) sooner(lane.lost_said_ms + kLostSayMs - now);
  }
  return static_cast<int>(wait);
}

void CSendStage::Set_Lanes(std::vector<std::string> devices) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_devices = std::move(devices);
  m_relane = true;
}

void CSendStage::Lane_Away(std::size_t lane_of) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_lanes.size() < 2 || lane_of >= m_lanes.size()) return;
  Lane& lane = m_lanes[lane_of];
  lane.holding = true;
  lane.back = false;
  lane.retry_ms = m_now_ms() + kLaneHoldOffMs;
  lane.waited = 0;
}

bool CSendStage::Lane_Back(std::size_t lane_of) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_lanes.size() < 2 || lane_of >= m_lanes.size()) return false;
  Lane& lane = m_lanes[lane_of];
  if (!lane.holding) return false;
  lane.back = true;
  return !lane.queue.empty();
}

void CSendStage::relane_locked() {
  // What waits, writer by writer in each lane, into the lanes as they are
  // now; each writer's telegrams keep their order.
  std::vector<Lane> old;
  old.swap(m_lanes);
  const std::size_t n = m_devices.empty() ? 1 : m_devices.size();
  m_lanes.resize(n);
  m_several_lanes = n > 1;
  for (std::size_t i = 0; i < m_devices.size(); ++i) m_lanes[i].device = m_devices[i];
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
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_relane) {
    relane_locked();
    m_relane = false;
  }
  m_state = State::kOpen;
  m_open_ms = m_now_ms();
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
      lane.retry_ms = 0;
      lane.waited = 0;
    }
  }
  say_no_target();
  say_lost(true);
}

void CSendStage::clear_locked() {
  for (Lane& lane : m_lanes) {
    lane.queue.clear();
    lane.holding = false;
    lane.retry_ms = 0;
    lane.waited = 0;
  }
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
  if (n > 0) log_printf("%s::start - %zu telegrams for %s dropped: %s\n", m_line.Name(), n, m_words.line, why);
  say_no_target();
  say_lost(true);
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
    for (const Lane& lane : m_lanes) carries.push_back(up && (!lane.holding || may_go(lane, up, now)));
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
        ++m_stop_unsent;
        m_done.fetch_add(1);
        continue;
      }
    }
    const LineSend r = m_line.Send_One(t);
    m_done.fetch_add(1);
    std::lock_guard<std::mutex> lock(m_lock);
    m_owners.Remove(t);
    if (r == LineSend::kSent) {
      ++m_stop_sent;
      m_sent.fetch_add(1);
    } else if (r == LineSend::kNoTarget) {
      m_no_target.fetch_add(1);
    } else {
      ++m_stop_unsent;
      carries[lane] = false;
    }
  }
}

bool CSendStage::Account_At_Stop() {
  std::size_t sent, unsent;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stop_unsent += m_count.load();
    clear_locked();
    m_state = State::kClosed;
    sent = m_stop_sent;
    unsent = m_stop_unsent;
    m_stop_sent = 0;
    m_stop_unsent = 0;
  }
  const char* name = m_line.Name();
  if (unsent > 0) {
    log_printf("%s::close - %zu telegrams queued for %s could not be sent (%zu sent)\n", name, unsent, m_words.line,
               sent);
  } else if (sent > 0) {
    log_printf("%s::close - %zu telegrams queued for %s sent\n", name, sent, m_words.line);
  }
  // What the line lost while it was down is said whatever its state now,
  // and is the stop's loss as what could not be sent is.
  const uint64_t down = m_down_dropped.exchange(0);
  if (down > 0) {
    log_printf_at(qv::LogPriority::kError, "%s::close - %llu telegrams for %s dropped while %s was down\n", name,
                  static_cast<unsigned long long>(down), m_words.line, m_words.link);
  }
  say_no_target();
  say_room_drops(true);
  say_lost(true);
  return unsent == 0 && down == 0;
}
