// The telegram logger's costs: a flush of 10,000 records (the minute check's
// threshold) and of 180,000 (a full queue after the database was away), and
// the per-telegram and per-second work with 65,535 channels configured.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/telegram.h"
#include "services/logd/log_channels.h"
#include "services/logd/logger.h"
#include "tests/support/recording_host.h"

namespace {

void quiet(const char*) {}

LogChannelConfig channel(int i, int filter_timer, int filter_timer_day) {
  LogChannelConfig c{};
  c.m_eib_unit.Addr_Write[0] = static_cast<uint8_t>(1 + i / 4096);
  c.m_eib_unit.Addr_Write[1] = static_cast<uint8_t>((i / 256) % 16);
  c.m_eib_unit.Addr_Write[2] = static_cast<uint8_t>(i % 256);
  c.m_eib_unit.Eis_Typ = 5;
  c.m_aktiv = 1;
  c.m_changes_only = 0;
  c.m_filter_timer = filter_timer;
  c.m_filter_timer_day = filter_timer_day;
  return c;
}

std::vector<LogChannelConfig> channels(int n, int filter_timer = 0, int filter_timer_day = 0) {
  std::vector<LogChannelConfig> v;
  v.reserve(n);
  for (int i = 0; i < n; ++i) v.push_back(channel(i, filter_timer, filter_timer_day));
  return v;
}

TelegramRecord telegram(int i, double value) {
  TelegramRecord t{};
  const uint8_t dst[3] = {static_cast<uint8_t>(1 + i / 4096), static_cast<uint8_t>((i / 256) % 16),
                          static_cast<uint8_t>(i % 256)};
  const uint8_t src[3] = {1, 1, 1};
  Netvar_From_Value(t, CMD_WRITE, dst, src, value, 5);
  t.from = FROM_EIBD;
  return t;
}

std::string temp_dir() {
  std::string t = (std::filesystem::temp_directory_path() / "qv_logd_bench_XXXXXX").string();
  return std::string(mkdtemp(&t[0])) + "/";
}

void BM_Flush(benchmark::State& state) {
  log_set_trace_sink(quiet);
  const int n = static_cast<int>(state.range(0));
  const std::string dir = temp_dir();
  LoggingConfig cfg{};
  cfg.MaxRecords = 1000000;
  cfg.channels.push_back(channel(0, 0, 0));
  RecordingHost host;
  host.system_clock = true;
  CLogger logger(host);
  logger.Start(cfg, dir);
  for (int i = 0; i < CLogger::kStartDelay; ++i) logger.OnTimer1s(true);
  const TelegramRecord t = telegram(0, 21.5);
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(dir + "quorvan.db");
    for (int i = 0; i < n; ++i) logger.OnNetvar(t);
    state.ResumeTiming();
    if (logger.WriteRecords() != 1) state.SkipWithError("flush failed");
  }
  state.SetItemsProcessed(state.iterations() * n);
  std::filesystem::remove_all(dir);
  log_set_trace_sink(nullptr);
}
BENCHMARK(BM_Flush)->Arg(10000)->Arg(180000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The channel decision of one routed telegram among 65,535 direct
// channels: every telegram hits a channel and becomes a record.
void BM_TelegramDecision(benchmark::State& state) {
  CLogChannels ch;
  ch.Load(channels(65535));
  int i = 0;
  double v = 0;
  LogRecord r;
  int64_t queued = 0;
  for (auto _ : state) {
    const TelegramRecord t = telegram(i, v);
    queued += ch.OnTelegram(t, 1700000000, r) ? 1 : 0;
    benchmark::DoNotOptimize(r);
    i = (i * 7919 + 1) % 65535;
    v += 0.1;
  }
  state.counters["queued"] = static_cast<double>(queued);
  state.counters["channel_bytes"] = static_cast<double>(ch.Size() * sizeof(LogChannel));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TelegramDecision);

// The same through the logger: lock, time, decision and queue append. The
// queue is emptied outside the timed part.
void BM_LoggerOnNetvar(benchmark::State& state) {
  log_set_trace_sink(quiet);
  const std::string dir = temp_dir();
  LoggingConfig cfg{};
  cfg.channels = channels(65535);
  RecordingHost host;
  host.system_clock = true;
  CLogger logger(host);
  logger.Start(cfg, dir);
  for (int i = 0; i < CLogger::kStartDelay; ++i) logger.OnTimer1s(true);
  int i = 0;
  double v = 0;
  for (auto _ : state) {
    logger.OnNetvar(telegram(i, v));
    i = (i * 7919 + 1) % 65535;
    v += 0.1;
    if ((state.iterations() & 0xFFFF) == 0 && logger.QueuedRecords() >= 100000) {
      state.PauseTiming();
      logger.ClearLog(0);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
  log_set_trace_sink(nullptr);
}
BENCHMARK(BM_LoggerOnNetvar);

// A telegram to an address that no channel logs.
void BM_TelegramMiss(benchmark::State& state) {
  CLogChannels ch;
  ch.Load(channels(65535));
  const TelegramRecord t = telegram(0, 1.0);
  TelegramRecord miss = t;
  miss.dst_addr[0] = 31;
  LogRecord r;
  for (auto _ : state) benchmark::DoNotOptimize(ch.OnTelegram(miss, 1700000000, r));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TelegramMiss);

// The 1 s tick over 65,535 channels with a 60 s cycle, each with a value.
void BM_Tick(benchmark::State& state) {
  CLogChannels ch;
  ch.Load(channels(65535, 60, 0));
  LogRecord r;
  for (int i = 0; i < 65535; ++i) ch.OnTelegram(telegram(i, 1.0 + i), 1700000000, r);
  std::vector<LogRecord> queue;
  int64_t now = 1700000000;
  std::tm prev{}, local{};
  for (auto _ : state) {
    const time_t a = static_cast<time_t>(now), b = static_cast<time_t>(now + 1);
    gmtime_r(&a, &prev);
    gmtime_r(&b, &local);
    ++now;
    ch.OnTick(now, local, prev, queue);
    if (queue.size() > 1000000) queue.clear();
  }
  state.SetItemsProcessed(state.iterations() * 65535);
}
BENCHMARK(BM_Tick)->Unit(benchmark::kMicrosecond);

}  // namespace
