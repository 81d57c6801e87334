// The lanes of a line's send stage; see send_lanes.h. The stage's lock
// guards them; the try thread holds it only to pick a lane and to settle a
// try, never while the device is tried.
#include "foundation/send_lanes.h"

#include <climits>
#include <system_error>
#include <utility>

CSendLanes::CSendLanes(CSendLine& line, const char* link, NowMs now_ms, std::mutex& lock, Stage& stage)
    : m_line(line), m_link(link), m_now_ms(std::move(now_ms)), m_lock(lock), m_stage(stage), m_lanes(1) {}

CSendLanes::~CSendLanes() { Stop_Tries(); }

bool CSendLanes::Give_Way_Locked(Lane& lane, TelegramWriter& dropped, TelegramRecord& gave_way) {
  if (!lane.queue.give_way(&dropped, &gave_way)) return false;
  ++lane.hold_room;
  --m_count;
  return true;
}

bool CSendLanes::Ready_Locked() const {
  for (const Lane& lane : m_lanes)
    if (!lane.holding && !lane.queue.empty()) return true;
  return false;
}

void CSendLanes::Hold_Locked(Lane& lane) {
  lane.holding = true;
  lane.waited = 0;
}

void CSendLanes::Hold_Off_Locked(Lane& lane) {
  lane.holding = true;
  if (!lane.away && lane.apart) m_apart_away.fetch_add(1);
  lane.away = true;
  lane.back = false;
  lane.retry_ms = m_now_ms() + kHoldOffMs;
  lane.waited = 0;
}

void CSendLanes::Release_Locked(Lane& lane) {
  if (lane.away && lane.apart) m_apart_away.fetch_sub(1);
  lane.holding = false;
  lane.away = false;
  lane.back = false;
  lane.retry_ms = 0;
  lane.waited = lane.queue.size();
  lane.waited_sent = 0;
}

bool CSendLanes::May_Go_Locked(const Lane& lane, bool up, int64_t now) const {
  if (!up) return false;
  // A line without devices of its own: as soon as it is up. A device:
  // once the daemon heard from it, or its hold-off is over (where the try
  // thread tries it, only once that has heard from it).
  if (!lane.away || lane.back) return true;
  return !lane.apart && now >= lane.retry_ms;
}

int64_t CSendLanes::Due_In_Locked(const Lane& lane, int64_t now) const {
  // A device tried apart comes back through the try thread, which wakes
  // the worker.
  if (!lane.away || lane.apart) return -1;
  if (lane.back || now >= lane.retry_ms) return 0;
  return lane.retry_ms - now;
}

void CSendLanes::Emptied_Locked(Lane& lane) {
  lane.holding = false;
  lane.retry_ms = 0;
  lane.waited = 0;
}

void CSendLanes::Went_Locked(Lane& lane, bool sent, Waited& waited) {
  if (lane.waited == 0) return;
  if (sent) ++lane.waited_sent;
  if (--lane.waited == 0 || lane.queue.empty()) {
    lane.waited = 0;
    waited = Waited{true, Link_Locked(lane), lane.waited_sent, lane.hold_room};
    lane.waited_sent = 0;
    lane.hold_room = 0;
  }
}

void CSendLanes::Set(std::vector<std::string> devices) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_devices = std::move(devices);
  m_relane = true;
}

void CSendLanes::Away(std::size_t lane_of) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_laned.load() || lane_of >= m_lanes.size()) return;
    Lane& lane = m_lanes[lane_of];
    if (lane.trying) return;  // the try decides
    Hold_Off_Locked(lane);
  }
  m_try_wake.Wake();
}

bool CSendLanes::Back(std::size_t lane_of) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_laned.load() || lane_of >= m_lanes.size()) return false;
  Lane& lane = m_lanes[lane_of];
  if (!lane.holding || lane.trying) return false;
  lane.back = true;
  return !lane.queue.empty();
}

bool CSendLanes::Held(std::size_t lane_of) const {
  if (!m_laned.load()) return false;
  const int64_t now = m_now_ms();
  std::lock_guard<std::mutex> lock(m_lock);
  if (lane_of >= m_lanes.size()) return false;
  const Lane& lane = m_lanes[lane_of];
  if (!lane.away || lane.back) return false;
  return lane.apart || now < lane.retry_ms;
}

bool CSendLanes::Relane_Locked() {
  if (!m_relane) return false;
  m_relane = false;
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
  return true;
}

void CSendLanes::Keep_Locked() {
  for (Lane& lane : m_lanes) {
    lane.holding = true;
    lane.away = false;
    lane.retry_ms = 0;
    lane.waited = 0;
  }
  m_apart_away = 0;
}

void CSendLanes::Clear_Locked() {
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
}

void CSendLanes::kick_tries() {
  bool due = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    const int64_t now = m_now_ms();
    for (const Lane& lane : m_lanes) due = due || (lane.away && lane.apart && !lane.trying && now >= lane.retry_ms);
  }
  if (due) m_try_wake.Wake();
}

void CSendLanes::Start_Tries() {
  if (m_try_thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    bool tries = false;
    for (const Lane& lane : m_lanes) tries = tries || lane.apart;
    if (!tries) return;
  }
  m_try_stop = false;
  m_cut.Consume();
  try {
    m_try_thread = std::thread(&CSendLanes::try_loop, this);
  } catch (const std::system_error&) {
    // Without the thread the worker tries its devices again, as for a line
    // that cannot try them apart.
    std::lock_guard<std::mutex> lock(m_lock);
    for (Lane& lane : m_lanes) lane.apart = false;
  }
}

void CSendLanes::Stop_Tries() {
  if (!m_try_thread.joinable()) return;
  m_try_stop = true;
  m_cut.Wake();
  m_try_wake.Wake();
  // A try's waits end at the cut: the join is short.
  m_try_thread.join();
}

void CSendLanes::try_loop() {
  const SendTryCut cut{m_try_stop, m_cut};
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
        have = Pop_Locked(lane, t, &w);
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
      if (have && !done) Push_Front_Locked(lane, t, w);
      if (heard) {
        Release_Locked(lane);
        if (have) ++lane.waited;
      } else {
        // Still away (or the close cut the try short): again after the
        // hold-off; a lane the stop's sends released holds again. A
        // telegram given up says nothing of the device: it is tried again
        // at once, with the next telegram or without one.
        lane.holding = true;
        lane.retry_ms = m_now_ms() + (r == LineSend::kFailed ? 0 : kHoldOffMs);
      }
      if (done) m_stage.Finish_Locked(t, r, lane, waited);
    }
    if (done) m_stage.Count_Finished(r, waited);
    if (heard) m_line.Work_Ready();
  }
}
