// The send stage of a line; see send_stage.h. The stage's lock guards only
// its queue and counts: a telegram is taken under it and sent after it is
// let go, and every line is said without it.
#include "foundation/send_stage.h"

#include <chrono>

#include "foundation/clock.h"
#include "foundation/log.h"

CSendStage::CSendStage(Line& line, SendStageWords words, std::size_t limit, qv::WriterDrops::NowMs now_ms)
    : m_line(line),
      m_words(words),
      m_queue(limit),
      m_now_ms(now_ms != nullptr ? now_ms : &get_mono_ms),
      m_room(60000, now_ms) {}

void CSendStage::Set_Limit(std::size_t limit) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_queue.set_limit(limit);
}

std::size_t CSendStage::Limit() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_queue.limit();
}

std::size_t CSendStage::Size() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_queue.size();
}

bool CSendStage::Ready() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return !m_queue.empty() && !m_holding;
}

CSendStage::Take CSendStage::Queue(const TelegramRecord& t, TelegramWriter w) {
  TelegramWriter dropped{};
  bool made_room;
  Take take;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_state == State::kClosed) return Take::kRefused;
    // Behind the telegrams already waiting for its address, whoever wrote them.
    const TelegramWriter share = m_owners.Add(t, w);
    TelegramRecord gave_way;
    made_room = m_queue.push(t, share, &dropped, &gave_way);
    if (made_room) {
      m_owners.Remove(gave_way);
      ++m_hold_room;
    }
    take = m_state == State::kOpen && !m_holding ? Take::kReady : Take::kWaits;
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

void CSendStage::after_send(LineSend r, const TelegramRecord& t, TelegramWriter w, bool& go_on) {
  std::size_t waited_sent = 0;
  uint64_t room = 0;
  bool say_waited = false;
  // A send that a re-initialisation's close cut short was not the line's
  // failure: the telegram waits for the next opening, as the rest does.
  const bool kept = r != LineSend::kSent && m_line.Cut_Short();
  const bool holds = kept || (r == LineSend::kNoLink && m_line.Holds_While_Down());
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (holds) {
      // It waits, first of its writer, and the rest with it.
      m_queue.push_front(t, w);
      m_holding = true;
      m_waited = 0;
      go_on = false;
      return;
    }
    m_owners.Remove(t);
    if (m_waited > 0) {
      if (r == LineSend::kSent) ++m_waited_sent;
      if (--m_waited == 0 || m_queue.empty()) {
        m_waited = 0;
        say_waited = true;
        waited_sent = m_waited_sent;
        room = m_hold_room;
        m_waited_sent = 0;
        m_hold_room = 0;
      }
    }
    // The telegram in hand when the program's stop began: what the line
    // failed is the stop's loss.
    if (r != LineSend::kSent && m_line.Stopping()) ++m_stop_unsent;
  }
  if (r == LineSend::kSent) m_sent.fetch_add(1);
  // A line that does not hold; at the stop the telegram is counted above.
  if (r == LineSend::kNoLink && !m_line.Stopping()) m_down_dropped.fetch_add(1);
  m_done.fetch_add(1);
  if (say_waited && (waited_sent > 0 || room > 0)) {
    if (room > 0) {
      log_printf("%s::%zu telegrams that waited for %s sent, %llu older ones dropped for room\n", m_line.Name(),
                 waited_sent, m_words.link, static_cast<unsigned long long>(room));
    } else {
      log_printf("%s::%zu telegrams that waited for %s sent\n", m_line.Name(), waited_sent, m_words.link);
    }
  }
}

bool CSendStage::Send_Some(int slice_ms) {
  say_down_drops_if_up();
  bool holding;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_queue.empty()) {
      m_holding = false;
      return false;
    }
    holding = m_holding;
  }
  if (holding) {
    if (!m_line.Up()) return false;
    // The line is back: what waited goes first, in turn.
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_holding) {
      m_holding = false;
      m_waited = m_queue.size();
      m_waited_sent = 0;
    }
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(slice_ms);
  bool go_on = true;
  while (go_on && !m_line.Stopped()) {
    TelegramRecord t;
    TelegramWriter w;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (!m_queue.pop(t, &w)) break;
    }
    after_send(m_line.Send_One(t), t, w, go_on);
    if (Clock::now() >= end) break;
  }
  return Ready();
}

void CSendStage::Open() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_state = State::kOpen;
}

void CSendStage::Keep() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_state == State::kClosed) return;
  // Also for what comes while the daemon is closed.
  m_state = State::kKept;
  m_holding = true;
  m_waited = 0;
}

std::size_t CSendStage::Drop_All(const char* why) {
  std::size_t n;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    n = m_queue.size();
    m_queue.clear();
    m_owners.Clear();
    m_state = State::kClosed;
    m_holding = false;
    m_waited = 0;
  }
  if (n > 0) log_printf("%s::start - %zu telegrams for %s dropped: %s\n", m_line.Name(), n, m_words.line, why);
  return n;
}

void CSendStage::Send_At_Stop(const CClock& clock, int64_t deadline_ms) {
  // A line that failed one telegram is not given the others: their tries
  // would only use up the stop's time.
  bool carries = m_line.Up();
  for (;;) {
    TelegramRecord t;
    TelegramWriter w;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (!m_queue.pop(t, &w)) break;
      if (!carries || clock.MonotonicMs() >= deadline_ms) {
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
    } else {
      ++m_stop_unsent;
      carries = false;
    }
  }
}

bool CSendStage::Account_At_Stop() {
  std::size_t sent, unsent;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stop_unsent += m_queue.size();
    m_queue.clear();
    m_owners.Clear();
    m_state = State::kClosed;
    m_holding = false;
    m_waited = 0;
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
  // What the line lost while it was down is said whatever its state now.
  const uint64_t down = m_down_dropped.exchange(0);
  if (down > 0) {
    log_printf("%s::close - %llu telegrams for %s dropped while %s was down\n", name,
               static_cast<unsigned long long>(down), m_words.line, m_words.link);
  }
  say_room_drops(true);
  return unsent == 0 && down == 0;
}
