// Routing's cost per daemon and a worker's drain rate: one telegram offered
// to the 35 daemon queues, and a worker emptying a full telegram queue. The
// drain must stay linear in the queue length (items/s roughly constant from
// 1000 to 5000 queued).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/daemon.h"
#include "foundation/log.h"
#include "tests/support/recording_host.h"

namespace {

void quiet(const char*) {}

RecordingHost& host() {
  static RecordingHost* h = [] {
    auto* r = new RecordingHost();
    r->count_only = true;
    return r;
  }();
  return *h;
}

class CountingDaemon : public CQuorvan_DAEMOND {
 public:
  CountingDaemon() : CQuorvan_DAEMOND(host(), FROM_SVR) { m_cycle_ms = 1; }
  ~CountingDaemon() override {
    hold = false;
    close();
  }
  void Thread_OnNetvar(TelegramRecord) override {
    while (hold.load(std::memory_order_acquire)) std::this_thread::yield();
    handled.fetch_add(1, std::memory_order_relaxed);
  }
  std::size_t queued() {
    CCriticalSection::Guard g(m_netvar_lock);
    return m_netvar_queue.size();
  }
  // Lets the worker empty its queue, then holds it again in its next handler.
  void drain() {
    hold = false;
    while (queued() != 0) std::this_thread::yield();
    hold = true;
  }
  std::atomic<bool> hold{false};
  std::atomic<long> handled{0};
};

// The daemons' own handlers are not part of this figure: the workers are held
// in a handler while the queues fill, and the queues are emptied between
// batches outside the timing.
void BM_OnNetvarTo35Daemons(benchmark::State& state) {
  std::vector<std::unique_ptr<CountingDaemon>> daemons;
  for (int i = 0; i < 35; ++i) {
    daemons.push_back(std::make_unique<CountingDaemon>());
    daemons.back()->hold = true;
    daemons.back()->open(1, 0, "BENCH");
  }
  TelegramRecord t{};
  t.dst_addr[0] = 1;
  t.eis_typ = 1;
  t.len = 1;
  t.cmd = 2;
  long n = 0;
  for (auto _ : state) {
    for (auto& d : daemons) d->OnNetvar(t);
    if (++n % 4000 == 0) {
      // Stay below the queue limit: the overflow path is not what is measured.
      state.PauseTiming();
      for (auto& d : daemons) d->drain();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * 35);
  for (auto& d : daemons) d->hold = false;
}
BENCHMARK(BM_OnNetvarTo35Daemons);

// The worker is held in its first handler while the queue is filled, then
// released; the time is the drain of `range(0)` telegrams.
void BM_DrainQueue(benchmark::State& state) {
  const long count = state.range(0);
  CountingDaemon d;
  d.open(1, 0, "DRAIN");
  TelegramRecord t{};
  t.dst_addr[0] = 1;
  for (auto _ : state) {
    state.PauseTiming();
    d.handled = 0;
    d.hold = true;
    d.OnNetvar(t);
    while (d.queued() != 0) std::this_thread::yield();  // the worker now sits in the held handler
    for (long i = 0; i < count; ++i) d.OnNetvar(t);
    state.ResumeTiming();
    d.hold = false;
    while (d.handled.load(std::memory_order_relaxed) < count + 1) {
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_DrainQueue)->Arg(1000)->Arg(5000)->UseRealTime();

struct QuietLog {
  QuietLog() { log_set_trace_sink(quiet); }
} quiet_log;

}  // namespace
