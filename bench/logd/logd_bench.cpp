// The telegram logger's costs: a flush of 10,000 records (the minute check's
// threshold) and of 180,000 (a full queue after the database was away), the
// per-telegram and per-second work with 65,535 channels configured, one
// day's records out of a log of 1 and 10 million rows, and how long a
// panel's query waits while the record cap trims such a log.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/client_messages.h"
#include "foundation/log.h"
#include "foundation/telegram.h"
#include "services/logd/log_channels.h"
#include "services/logd/logd.h"
#include "services/logd/logger.h"
#include "settings/settings.h"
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
  logger.Start(cfg, dir, CLogger::StartKind::kProgramStart);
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
  logger.Start(cfg, dir, CLogger::StartKind::kProgramStart);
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

// ------------------------------------------------------------ large logs

// A log of one year: `rows` records spread evenly from 1 Jan 2026, with
// the texts the logger writes.
constexpr int64_t kYearStart = 1767225600;  // 2026-01-01 00:00:00 UTC
constexpr int64_t kDay = 86400;

bool exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK;
  if (!ok) std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
  sqlite3_free(err);
  return ok;
}

// A directory with "quorvan.db" of `rows` rows (built once per run); with
// index, the logger's index on date_unix is there.
struct BigLog {
  std::string dir;
  ~BigLog() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

const std::string& big_log(int64_t rows, bool index) {
  static std::map<std::pair<int64_t, bool>, BigLog> logs;
  BigLog& log = logs[{rows, index}];
  if (!log.dir.empty()) return log.dir;
  log.dir = temp_dir();
  std::filesystem::create_directories(log.dir + "config_default");
  sqlite3* db = nullptr;
  sqlite3_open((log.dir + "config_default/quorvan.db").c_str(), &db);
  exec(db, "pragma journal_mode=off; pragma synchronous=off;");
  exec(db, CLogStore::kCreateSql);
  const int64_t step_ms = 365 * kDay * 1000 / rows;
  exec(db, "with recursive c(x) as (select 0 union all select x+1 from c limit " + std::to_string(rows) +
               ") insert into knx_v2(date_unix,date_str,src_addr_str,dst_addr_str,eis_typ,cmd,value) select " +
               std::to_string(kYearStart) + " + x*" + std::to_string(step_ms) +
               "/1000, '2026-01-01 00:00:00:000', '1.1.12', '1/2/' || (x % 200), 9, 2, (x % 400) * 0.1 from c");
  if (index) exec(db, CLogStore::kIndexSql);
  exec(db, "pragma journal_mode=wal");
  sqlite3_close(db);
  return log.dir;
}

int64_t ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t).count() / 1000;
}

// One day in the middle of the year, as a panel asks for it (message 38):
// args rows, 1 = the logger's query on the indexed table, 0 = the same
// range on the table without the index (a full scan, as before the index).
void BM_DayQuery(benchmark::State& state) {
  log_set_trace_sink(quiet);
  const int64_t rows = state.range(0);
  const bool indexed = state.range(1) != 0;
  const std::string dir = big_log(rows, indexed);
  RecordingHost host;
  CLogStore store(host.Clock());
  store.SetPath(dir + "config_default/quorvan.db");
  const int64_t from = kYearStart + 180 * kDay;
  int64_t n = 0;
  for (auto _ : state) {
    n = store.TransferRecords(from, from + kDay - 1, [](const LogRecord*, std::size_t) {});
    if (n <= 0) state.SkipWithError("no rows");
  }
  state.counters["rows_of_the_day"] = static_cast<double>(n);
  log_set_trace_sink(nullptr);
}
BENCHMARK(BM_DayQuery)
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Args({10000000, 0})
    ->Args({10000000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The host of the trim benchmark: counts the ends of the transfers.
class TrimHost : public RecordingHost {
 public:
  void SendToClients(int32_t typ, int32_t, const void*, int32_t) override {
    if (typ == netmsg::Log_Transver_Finished) finished.fetch_add(1);
  }
  std::atomic<int> finished{0};
};

// A log of 10 million rows and MaxRecords lowered to 1 million: the daemon
// trims 9 million rows at its start while a panel asks for one day every
// 100 ms. Counters: the longest a query took from its message to its end
// (and the same query on an idle logger), the queries answered, the trim's
// seconds. With arg 1 the trim runs as one transaction, as before the steps
// (the longest a query waits is then the whole trim).
void BM_TrimQueryWait(benchmark::State& state) {
  log_set_trace_sink(quiet);
  const bool one_transaction = state.range(0) != 0;
  const std::string& big = big_log(10000000, true);
  const std::string base = temp_dir();
  std::filesystem::create_directories(base + "config_default");
  for (auto _ : state) {
    std::filesystem::copy_file(big + "config_default/quorvan.db", base + "config_default/quorvan.db",
                               std::filesystem::copy_options::overwrite_existing);
    // The copy's dirty pages would otherwise slow the first commits down.
    ::sync();
    TrimHost host;
    host.settings.Read_Main_In(base);
    host.settings.m_logging_config.Set(LoggingConfig{});
    host.settings.m_logging_config.Edit([](auto& c) { c.MaxRecords = 1000000; });
    host.system_clock = true;
    CQuorvan_LOGD d(host);
    if (one_transaction) d.Logger().SetTrimStepMs(-1);
    uint8_t day[16];
    const int64_t from = kYearStart + 350 * kDay, to = from + kDay - 1;  // kept by the trim
    for (int i = 0; i < 8; ++i) {
      day[i] = static_cast<uint8_t>(static_cast<uint64_t>(from) >> (8 * i));
      day[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(to) >> (8 * i));
    }
    auto ask = [&] {
      const int before = host.finished.load();
      const auto t = std::chrono::steady_clock::now();
      d.ON_DATA_READ_SERVER(netmsg::Log_Transver, sizeof day, day, 1);
      while (host.finished.load() == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
      return ms_since(t);
    };
    const auto start = std::chrono::steady_clock::now();
    d.start();
    int64_t longest = 0;
    int queries = 0;
    // The first answer comes after the worker's start, which counted the
    // rows and began the trim.
    int64_t first = 0;
    while (queries == 0 || d.Logger().TrimPending()) {
      const int64_t w = ask();
      if (queries == 0) first = w;
      longest = std::max(longest, w);
      ++queries;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const int64_t trim_ms = ms_since(start);
    int64_t idle = 0;
    for (int i = 0; i < 5; ++i) idle = std::max(idle, ask());
    state.counters["rows_left"] = static_cast<double>(d.Logger().CountRecords());
    d.close();
    state.counters["longest_wait_ms"] = static_cast<double>(longest);
    state.counters["first_wait_ms"] = static_cast<double>(first);
    state.counters["idle_query_ms"] = static_cast<double>(idle);
    state.counters["queries"] = queries;
    state.counters["trim_s"] = static_cast<double>(trim_ms) / 1000.0;
  }
  std::filesystem::remove_all(base);
  log_set_trace_sink(nullptr);
}
BENCHMARK(BM_TrimQueryWait)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
