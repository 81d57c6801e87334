// The telegram logger's decision per log channel: which routed telegram
// becomes a record, and when. A direct channel queues a value at once when
// it passes its filters (changes-only, hysteresis); a cycle or period
// channel keeps the newest passing value as its pending record and queues it
// 55 s after its cycle or period fires, or at the logger's close when that
// comes first (a restart loads the channels afresh). A timed channel's
// filters compare with 0.0, never with what it wrote, so it writes a steady
// value once per cycle or period. The caller holds the logger's lock around
// every call: telegrams come from the worker, ticks from the tick thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "foundation/telegram.h"
#include "settings/log_record.h"
#include "settings/service_files.h"

// The logger's copy of one active channel: what it needs of the
// configuration, and its run-time part, zero at every start.
struct LogChannel {
  uint8_t dst_addr[3];  // the unit's write address
  uint8_t eis_typ;      // the unit's EIS type
  uint8_t is_signed;    // the unit's signed flag
  int32_t changes_only;
  int32_t filter_timer;      // cycle in seconds, 0 = none
  int32_t filter_timer_day;  // period mode 1..6, 0 = none
  double max_diff;           // hysteresis, 0 = none
  // Run time.
  int32_t write_delay;      // seconds until the pending record is queued
  int32_t cycle_countdown;  // seconds
  uint8_t value_seen;       // a matching telegram arrived
  uint8_t changed;          // a value passed the filters since the last decision
  uint8_t pending_set;      // `pending` holds a record that passed the filters
  LogRecord pending;
  double last_value;  // the value a direct channel last queued; 0.0 for a timed one
};

class CLogChannels {
 public:
  // Seconds between the firing of a timed channel and the queuing of its
  // pending record; values arriving meanwhile replace it.
  static constexpr int32_t kWriteDelay = 55;

  // Takes every active channel of the configuration, in order, with its
  // run-time part cleared. Channels whose unit has no write address can
  // never match a telegram and are left out.
  void Load(const std::vector<LogChannelConfig>& configs);
  std::size_t Size() const { return m_channels.size(); }
  const LogChannel& Channel(std::size_t i) const { return m_channels[i]; }

  // A telegram the logger takes (command and origin already checked). Only
  // the first active channel of its destination looks at it. Returns true
  // when `out` is to be queued now.
  bool OnTelegram(const TelegramRecord& t, int64_t now, LogRecord& out);
  // Whether a channel looks at telegrams to this destination.
  bool Watches(const TelegramRecord& t) const;

  // The close: the pending record of every channel that has fired and
  // waits out its write delay goes to `queue` as it stands, and the delay
  // ends, so a second close queues nothing.
  void QueueFired(std::vector<LogRecord>& queue);

  // The 1 s tick: runs the cycles, periods and write delays and appends the
  // records that are due to `queue`.
  void OnTick(int64_t now, const std::tm& local, const std::tm& prev, std::vector<LogRecord>& queue);

  // Whether period mode `mode` fires between two successive local times.
  static bool PeriodFires(int32_t mode, const std::tm& now, const std::tm& prev);

 private:
  // The index of the telegram's channel (the first of its destination),
  // or Size() when none looks at it.
  std::size_t find(const TelegramRecord& t) const;

  std::vector<LogChannel> m_channels;
  // (packed write address, channel index), sorted by address and, for one
  // address, by index: the first entry of an address is its channel.
  std::vector<std::pair<uint32_t, uint32_t>> m_index;
  // Channels with a cycle or a period; only these have tick work.
  std::vector<uint32_t> m_timed;
};
