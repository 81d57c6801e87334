// The daemon host of the tests: records every telegram a module routes and
// every client message it sends, and gives it a clock the test moves itself,
// settings of its own and a board that only records: a module test shares no
// process state with another.
// Thread-safe, so a daemon's worker, reader and tick threads may all send
// while the test reads what arrived.
//
//   RecordingHost host;
//   host.settings.m_x_config.Edit([](XConfig& c) { c.m_use_it = 1; });
//   CQuorvan_X daemon(host);
//   ...
//   ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 1; }));
//   EXPECT_EQ(host.Routed()[0].origin, FROM_X);
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/daemon_host.h"
#include "foundation/telegram.h"
#include "settings/settings.h"
#include "tests/support/recording_platform.h"

// A clock that stands still until the test moves it. A sleep moves the
// monotonic time by the interval slept (and yields), so code that sleeps
// between steps runs through at once. Local time is the wall time broken
// down as UTC, so tests do not depend on the machine's zone.
class ManualClock : public CClock {
 public:
  int64_t MonotonicMs() const override { return mono_ms.load(); }
  int64_t Now() const override { return now.load(); }
  void LocalTime(int64_t t, std::tm& out) const override {
    const std::time_t tt = static_cast<std::time_t>(t);
    if (gmtime_r(&tt, &out) == nullptr) out = std::tm{};
    out.tm_isdst = dst.load() ? 1 : 0;
  }
  void SleepMs(uint32_t ms) const override {
    mono_ms.fetch_add(ms);
    std::this_thread::yield();
  }

  // Moves both clocks.
  void Advance(int64_t ms) {
    mono_ms.fetch_add(ms);
    now.fetch_add(ms / 1000);
  }
  // Sets the wall time to a UTC date and time.
  void SetUtc(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    now.store(static_cast<int64_t>(timegm(&tm)));
  }

  mutable std::atomic<int64_t> mono_ms{1000000};
  // The daylight-saving flag the local time reports.
  std::atomic<bool> dst{false};
  std::atomic<int64_t> now{1700000000};
};

class RecordingHost : public CDaemonHost {
 public:
  struct Routed {
    TelegramRecord t;
    int32_t origin;
    int32_t writer_sub = 0;  // the module's connection that wrote it (Route_Written)
  };
  struct Message {
    int32_t typ;
    std::vector<uint8_t> payload;
    int32_t target;  // the client, 0 = every client
    bool others;     // sent to every client except `target`
  };

  void Route(const TelegramRecord& t, int32_t origin) override {
    routed_total.fetch_add(1, std::memory_order_relaxed);
    if (count_only) return;
    std::lock_guard<std::mutex> g(m_lock);
    m_routed.push_back({t, origin});
  }
  bool Route_Written(const TelegramRecord& t, TelegramWriter writer) override {
    if (doors_shut.load()) return false;
    routed_total.fetch_add(1, std::memory_order_relaxed);
    if (count_only) return true;
    std::lock_guard<std::mutex> g(m_lock);
    m_routed.push_back({t, writer.origin, writer.sub});
    return true;
  }
  void SendToClients(int32_t typ, int32_t len, const void* data, int32_t target) override {
    record(typ, len, data, target, false);
  }
  void SendToOtherClients(int32_t typ, int32_t len, const void* data, int32_t exclude) override {
    record(typ, len, data, exclude, true);
  }
  void SendConfigFile(const char* file_name, int32_t target) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_files.emplace_back(std::string(file_name ? file_name : "") + "@" + std::to_string(target));
  }
  void ControlsChanged() override { controls_changed.fetch_add(1); }
  void SenderAddress(uint8_t (&out)[3]) const override { std::memcpy(out, sender, sizeof out); }
  bool ReinitPause() const override {
    pause_asked.fetch_add(1);
    const bool paused = pause.load();
    if (paused) pause_seen.fetch_add(1);
    return paused;
  }
  const CClock& Clock() const override { return system_clock.load() ? System_Clock() : clock; }
  CSettings& Settings() const override { return settings; }
  CPlatform& Platform() const override { return *platform; }
  bool Stopping() const override { return stopping.load(); }
  int64_t StopSendDeadline() const override { return stop_send_deadline.load(); }
  void RepublishUnitsIn(int32_t seconds) override { republish_in.store(seconds); }
  bool RepublishPending() const override { return republish_in.load() != 0; }
  bool LogicDebug() const override { return logic_debug.load(); }
  bool ScriptDebug() const override { return script_debug.load(); }
  void WatchdogTick(WatchdogSwitch thread) override {
    watchdog_ticks[static_cast<int>(thread)].fetch_add(1, std::memory_order_relaxed);
  }
  void RegisterTimeSwitches(CTimeSwitches& switches) override { time_switches.store(&switches); }
  void UnregisterTimeSwitches(CTimeSwitches& switches) override {
    CTimeSwitches* expected = &switches;
    time_switches.compare_exchange_strong(expected, nullptr);
  }
  CTimeSwitches* TimeSwitches() const override { return time_switches.load(); }
  bool DemoServer() const override { return demo_server.load(); }
  void RegisterMailOutbox(CMailOutbox& outbox) override { mail_outbox.store(&outbox); }
  void UnregisterMailOutbox(CMailOutbox& outbox) override {
    CMailOutbox* expected = &outbox;
    mail_outbox.compare_exchange_strong(expected, nullptr);
  }
  CMailOutbox* MailOutbox() const override { return mail_outbox.load(); }
  int WatchdogTicks(WatchdogSwitch thread) const { return watchdog_ticks[static_cast<int>(thread)].load(); }

  // Copies of what was recorded so far.
  std::vector<Routed> RoutedTelegrams() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_routed;
  }
  std::vector<TelegramRecord> Telegrams() const {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<TelegramRecord> out;
    for (const Routed& r : m_routed) out.push_back(r.t);
    return out;
  }
  std::size_t RoutedCount() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_routed.size();
  }
  std::vector<Message> Messages() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_messages;
  }
  // The messages of one type, in order.
  std::vector<Message> Messages(int32_t typ) const {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<Message> out;
    for (const Message& m : m_messages)
      if (m.typ == typ) out.push_back(m);
    return out;
  }
  std::vector<std::string> FilesSent() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_files;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_lock);
    m_routed.clear();
    m_messages.clear();
    m_files.clear();
  }

  uint8_t sender[3] = {15, 15, 250};
  std::atomic<bool> pause{false};
  // How often a thread asked and was told to pause.
  mutable std::atomic<uint64_t> pause_seen{0};
  // How often a thread asked whether to pause: a daemon's worker at the
  // start of each pass.
  mutable std::atomic<uint64_t> pause_asked{0};
  // The server takes no more writes (its stop began): Route_Written refuses.
  std::atomic<bool> doors_shut{false};
  // The real clock instead of the manual one, for tests of threads that
  // wait for real time to pass.
  std::atomic<bool> system_clock{false};
  ManualClock clock;
  std::atomic<int> controls_changed{0};
  // The module's settings: a test sets the records it needs.
  mutable CSettings settings;
  // The board the module sees: one that records, or the test's own.
  qvtest::RecordingPlatform own_platform;
  CPlatform* platform = &own_platform;
  std::atomic<bool> stopping{false};
  // The stop's one deadline for the send stages, on the host's clock (0:
  // none, each daemon takes its own).
  std::atomic<int64_t> stop_send_deadline{0};
  // The last republication asked for, in seconds (0: none pending).
  std::atomic<int32_t> republish_in{0};
  std::atomic<bool> logic_debug{false};
  std::atomic<bool> script_debug{false};
  std::atomic<int> watchdog_ticks[3] = {};
  // The time switches registered, or the test's own.
  std::atomic<CTimeSwitches*> time_switches{nullptr};
  std::atomic<bool> demo_server{false};
  // The mail daemon's outbox, or the test's own.
  std::atomic<CMailOutbox*> mail_outbox{nullptr};
  // Benchmarks: only count what is sent, keep nothing.
  bool count_only = false;
  std::atomic<uint64_t> routed_total{0};
  std::atomic<uint64_t> messages_total{0};

 private:
  void record(int32_t typ, int32_t len, const void* data, int32_t target, bool others) {
    messages_total.fetch_add(1, std::memory_order_relaxed);
    if (count_only) return;
    Message m{typ, {}, target, others};
    if (data != nullptr && len > 0) {
      const auto* p = static_cast<const uint8_t*>(data);
      m.payload.assign(p, p + len);
    }
    std::lock_guard<std::mutex> g(m_lock);
    m_messages.push_back(std::move(m));
  }

  mutable std::mutex m_lock;
  std::vector<Routed> m_routed;
  std::vector<Message> m_messages;
  std::vector<std::string> m_files;
};
