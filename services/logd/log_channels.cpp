/*
 * Turns the logger's channel configuration into an address-sorted index and decides, per telegram
 * and per one-second tick, which log records are queued. OnTelegram decodes and filters a value
 * and either returns it at once or stores it as the channel's pending record. OnTick runs cycles,
 * periods and write delays and appends due pending records, and QueueFired flushes those still
 * waiting. Load must come first: the index and the timed list hold positions in the channel
 * vector.
 */
#include "services/logd/log_channels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/eis_codec.h"

namespace {

uint32_t pack(const uint8_t (&a)[3]) {
  return static_cast<uint32_t>(a[0]) << 16 | static_cast<uint32_t>(a[1]) << 8 | a[2];
}

}  // namespace

void CLogChannels::Load(const std::vector<LogChannelConfig>& configs) {
  m_channels.clear();
  m_index.clear();
  m_timed.clear();
  for (const LogChannelConfig& c : configs) {
    const uint8_t* a = c.m_eib_unit.Addr_Write;
    if (c.m_aktiv == 0 || (a[0] == 0 && a[1] == 0 && a[2] == 0)) continue;
    LogChannel ch{};
    std::memcpy(ch.dst_addr, c.m_eib_unit.Addr_Write, 3);
    ch.eis_typ = c.m_eib_unit.Eis_Typ;
    ch.is_signed = c.m_eib_unit.Signed;
    ch.changes_only = c.m_changes_only;
    ch.filter_timer = c.m_filter_timer;
    ch.filter_timer_day = c.m_filter_timer_day;
    ch.max_diff = c.m_max_diff;
    ch.pending = LogRecord();
    const auto idx = static_cast<uint32_t>(m_channels.size());
    m_channels.push_back(ch);
    m_index.emplace_back(pack(ch.dst_addr), idx);
    if (ch.filter_timer > 0 || ch.filter_timer_day > 0) m_timed.push_back(idx);
  }
  std::sort(m_index.begin(), m_index.end());
}

std::size_t CLogChannels::find(const TelegramRecord& t) const {
  const uint32_t key = pack(t.dst_addr);
  // Pairing the key with index 0 makes lower_bound stop at the smallest index for that address.
  const auto it = std::lower_bound(m_index.begin(), m_index.end(), std::make_pair(key, uint32_t{0}));
  if (it == m_index.end() || it->first != key) return m_channels.size();
  return it->second;
}

bool CLogChannels::Watches(const TelegramRecord& t) const { return find(t) < m_channels.size(); }

bool CLogChannels::OnTelegram(const TelegramRecord& t, int64_t now, LogRecord& out) {
  const std::size_t i = find(t);
  if (i == m_channels.size()) return false;
  LogChannel& ch = m_channels[i];

  // A telegram that the filters reject still marks the channel as seen and clears changed, so
  // OnTick's changes-only check sees no change.
  ch.value_seen = 1;
  ch.changed = 0;
  const double value = eis_decode(ch.eis_typ, t.data, static_cast<uint8_t>(ch.is_signed));

  LogRecord rec;
  std::memcpy(rec.src_addr, t.src_addr, 3);
  std::memcpy(rec.dst_addr, t.dst_addr, 3);
  rec.eis_typ = ch.eis_typ;
  rec.cmd = t.cmd;
  rec.value = value;
  rec.time = now;

  if (ch.changes_only != 0 && value == ch.last_value) return false;
  // Example: max_diff 0.5 and last_value 20.0 reject 20.3 and pass 20.6; fabs makes a negative
  // max_diff act like its positive value.
  if (ch.max_diff != 0.0 && std::fabs(value - ch.last_value) <= std::fabs(ch.max_diff)) return false;

  ch.changed = 1;
  if (ch.filter_timer != 0 || ch.filter_timer_day != 0) {
    ch.pending = rec;
    ch.pending_set = 1;
    // A timed channel never updates last_value here; OnTick queues the stored record later.
    return false;
  }
  ch.last_value = value;
  out = rec;
  return true;
}

// Mode 4 fires only on the tick that enters Monday (tm_wday 1), and mode 6 only on the day change
// to January 1.
bool CLogChannels::PeriodFires(int32_t mode, const std::tm& now, const std::tm& prev) {
  switch (mode) {
    case 1: return now.tm_min != prev.tm_min;
    case 2: return now.tm_hour != prev.tm_hour;
    case 3: return now.tm_yday != prev.tm_yday;
    case 4: return now.tm_wday != prev.tm_wday && now.tm_wday == 1;
    case 5: return now.tm_mon != prev.tm_mon;
    case 6: return now.tm_yday != prev.tm_yday && now.tm_mon == 0 && now.tm_mday == 1;
    default: return false;
  }
}

void CLogChannels::OnTick(int64_t now, const std::tm& local, const std::tm& prev, std::vector<LogRecord>& queue) {
  for (const uint32_t i : m_timed) {
    LogChannel& ch = m_channels[i];
    bool fire = false;
    if (ch.eis_typ != 0) {
      if (ch.filter_timer > 0) {
        if (ch.cycle_countdown > 0) --ch.cycle_countdown;
        // cycle_countdown starts at 0, so the first tick after Load can fire. After that it is
        // reloaded to filter_timer: with 60, the next firing comes 60 ticks later.
        if (ch.cycle_countdown <= 0 && (ch.changed != 0 || ch.changes_only == 0)) {
          ch.cycle_countdown = ch.filter_timer;
          ch.pending.time = now;
          fire = true;
        }
      }
      if (ch.filter_timer_day > 0 && PeriodFires(ch.filter_timer_day, local, prev)) fire = true;
    }
    // Without a value that passed the filters there is nothing to write: a
    // cleared pending record would land as a row for 0/0/0.
    if (fire && ch.value_seen != 0 && ch.pending_set != 0 && (ch.changed != 0 || ch.changes_only == 0)) {
      // A running delay is not restarted, so firing again during the delay does not postpone the
      // write; telegrams meanwhile keep replacing pending.
      if (ch.write_delay == 0) ch.write_delay = kWriteDelay;
      ch.changed = 0;
      ch.pending.time = now;
    }
    // A timed channel keeps its last written value at 0.0: its filters
    // compare every value with 0.0, so a value that holds steady is still
    // written once per cycle or period.
    if (ch.write_delay > 0 && --ch.write_delay == 0) queue.push_back(ch.pending);
  }
}

void CLogChannels::QueueFired(std::vector<LogRecord>& queue) {
  for (const uint32_t i : m_timed) {
    LogChannel& ch = m_channels[i];
    // The delay is set to 0 so that a later OnTick does not queue the same record a second time.
    if (ch.write_delay <= 0) continue;
    ch.write_delay = 0;
    queue.push_back(ch.pending);
  }
}
