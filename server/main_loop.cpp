// The main loop's queues and passes; see main_loop.h.
#include "server/main_loop.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "foundation/client_messages.h"
#include "foundation/clock.h"
#include "foundation/countdowns.h"
#include "foundation/critical_section.h"
#include "foundation/log.h"
#include "foundation/wake_event.h"
#include "server/clients.h"
#include "server/fifo.h"
#include "server/message_hook.h"
#include "server/routing.h"

namespace {

// Function-local statics: producers may log before main runs.
struct Queues {
  CCriticalSection msg_lock;
  CFifo<Network_Msg_Item> msg;
  std::size_t msg_bytes = 0;
  std::unordered_map<int32_t, std::size_t> msg_per_sock;  // waiting messages of each connection
  CCriticalSection trace_lock;
  CFifo<std::string> trace;
  // Items refused because their queue was full.
  COverflowCount msg_lost;
  COverflowCount trace_lost;
  // Readers waiting for room in their connection's share sleep here
  // (Wait_Message_Share): a pass that took messages wakes them, and so does
  // whoever makes one of them give up.
  std::mutex share_lock;
  std::condition_variable share_room;
  std::atomic<int> share_waiters{0};
  // Client messages taken from the queue (under msg_lock) and dispatched,
  // for Main_Loop_Dispatch_Queued, whose waiters sleep on dispatched_cv.
  uint64_t msgs_taken = 0;  // guarded by msg_lock
  std::atomic<uint64_t> msgs_dispatched{0};
  std::mutex dispatched_lock;
  std::condition_variable dispatched_cv;
  std::atomic<int> dispatch_waiters{0};
};

Queues& queues() {
  static Queues* q = new Queues;  // never destroyed: threads may log during exit
  return *q;
}

// Trace lines do not end the wait; while some are queued the loop keeps the
// pace of 10 ms.
constexpr int kTraceWaitMs = 10;
// The pause after a pass that routed or dispatched something, while more
// may come: the board's yield, and what gathers a burst into few passes.
constexpr int kYieldUs = 1000;

std::atomic<bool> g_exit_requested{false};
std::atomic<int> g_exit_code{0};
// Set while Main_Loop runs, with its thread.
std::atomic<bool> g_loop_running{false};
std::atomic<std::thread::id> g_loop_thread{};

// The main loop's report of what its full queues refused, at most one line
// per queue and kOverflowReportMs.
void report_overflows(Queues& q, int64_t now_ms) {
  if (const uint64_t n = q.msg_lost.Due(now_ms, kOverflowReportMs))
    log_printf("on_data_read_server_intern - buffer overflow, %llu messages dropped\n",
               static_cast<unsigned long long>(n));
  if (const uint64_t n = q.trace_lost.Due(now_ms, kOverflowReportMs)) {
    // Straight to standard output: through the log it would feed the trace again.
    log_direct(stdout, qv::LogPriority::kWarning, "Trace_Svr_Message - buffer overflow, %llu lines dropped\n",
               static_cast<unsigned long long>(n));
  }
}

}  // namespace

void on_data_read_server_intern(Network_Msg_Item item) {
  const std::size_t bytes = item.data.size();
  Queues& q = queues();
  bool queued = false;
  q.msg_lock.Lock();
  if (q.msg.size() < kMessageQueueLimit && q.msg_bytes + bytes <= kMessageQueueByteCap) {
    q.msg_bytes += bytes;
    ++q.msg_per_sock[item.sock];
    q.msg.push_back(std::move(item));
    queued = true;
  }
  q.msg_lock.Unlock();
  if (queued)
    Main_Thread_Wake().Wake();
  else
    q.msg_lost.Add();
}

void on_data_read_server_intern(int32_t typ, int32_t len, std::vector<uint8_t> data, int32_t sock) {
  Network_Msg_Item item;
  item.typ = typ;
  item.len = len;
  item.data = std::move(data);
  item.sock = sock;
  on_data_read_server_intern(std::move(item));
}

std::size_t Network_Msg_Queued_For(int32_t sock) {
  Queues& q = queues();
  CCriticalSection::Guard g(q.msg_lock);
  auto it = q.msg_per_sock.find(sock);
  return it == q.msg_per_sock.end() ? 0 : it->second;
}

bool Wait_Message_Share(int32_t sock, std::size_t share, const std::function<bool()>& give_up) {
  if (Network_Msg_Queued_For(sock) < share) return true;  // the common case: no wait
  Queues& q = queues();
  std::unique_lock<std::mutex> lock(q.share_lock);
  // Counted before the look at the queue: a pass that takes messages after
  // the look sees the waiter and wakes it.
  ++q.share_waiters;
  bool room;
  for (;;) {
    room = Network_Msg_Queued_For(sock) < share;
    if (room || (give_up && give_up())) break;
    q.share_room.wait(lock);
  }
  --q.share_waiters;
  return room;
}

void Wake_Message_Share_Waiters() {
  Queues& q = queues();
  std::lock_guard<std::mutex> lock(q.share_lock);
  q.share_room.notify_all();
}

void Trace_Svr_Message(const char* line) {
  if (line == nullptr || line[0] == '\0') return;
  if (Trace_Svr_Countdown.load(std::memory_order_relaxed) == 0) return;
  if (std::strstr(line, "DEBUG") != nullptr) return;
  Queues& q = queues();
  bool queued = false;
  q.trace_lock.Lock();
  if (q.trace.size() < kTraceQueueLimit) {
    q.trace.push_back(std::string(line));
    queued = true;
  }
  q.trace_lock.Unlock();
  if (!queued) q.trace_lost.Add();
}

bool Main_Queues_Idle() {
  // Telegrams that a re-initialisation holds are no work: its release wakes
  // the loop.
  if (SendNetvar_Queue_Waiting()) return false;
  Queues& q = queues();
  CCriticalSection::Guard g(q.msg_lock);
  return q.msg.empty();
}

bool Main_Loop_Pass() {
  Queues& q = queues();
  Wd_Main_Thread.Tick();
  // The client writer and the daemon workers are woken once, after the
  // pass, not for every telegram.
  qv::WakeBatch batch;
  bool worked = SendNetvar_Queue_Pass(kTelegramsPerPass) > 0;

  bool took_messages = false;
  for (int n = 0; n < kMessagesPerPass; ++n) {
    q.msg_lock.Lock();
    if (q.msg.empty()) {
      q.msg_lock.Unlock();
      break;
    }
    Network_Msg_Item item = q.msg.pop_front();
    q.msg_bytes -= item.data.size();
    ++q.msgs_taken;
    auto share = q.msg_per_sock.find(item.sock);
    if (share != q.msg_per_sock.end() && --share->second == 0) q.msg_per_sock.erase(share);
    q.msg_lock.Unlock();
    worked = took_messages = true;
    const uint64_t queued_before = SendNetvar_Queue_Mark();
    Dispatch_Client_Message(item.typ, item.len, item.Data(), item.sock);
    // What the dispatch queued (a panel's write) is routed now, behind what
    // was queued before it: a panel's write keeps its latency, the writes
    // to an address their order, and the panel's next message finds its
    // value in the units.
    const uint64_t mark = SendNetvar_Queue_Mark();
    if (mark != queued_before) SendNetvar_Queue_Pass_To(mark, static_cast<int>(kTelegramQueueLimit));
    q.msgs_dispatched.fetch_add(1);
    // The payload is freed with the item here.
  }
  if (took_messages && q.share_waiters.load() > 0) Wake_Message_Share_Waiters();
  if (took_messages && q.dispatch_waiters.load() > 0) {
    std::lock_guard<std::mutex> lock(q.dispatched_lock);
    q.dispatched_cv.notify_all();
  }

  for (int n = 0; n < kTracesPerPass; ++n) {
    q.trace_lock.Lock();
    if (q.trace.empty()) {
      q.trace_lock.Unlock();
      break;
    }
    std::string line = q.trace.pop_front();
    q.trace_lock.Unlock();
    Clients().send_msg(netmsg::Trace_Svr_Text, static_cast<int32_t>(line.size() + 1), line.c_str(), 0);
  }
  report_overflows(q, get_mono_ms());
  return worked;
}

int Main_Loop(int idle_wait_ms) {
  g_loop_thread.store(std::this_thread::get_id());
  g_loop_running.store(true);
  Main_Loop_Thread_Looks_Before_Sleep(true);
  while (!g_exit_requested.load()) {
    if (Main_Queues_Idle()) Main_Thread_Wake().Wait(Trace_Svr_Queue_Size() > 0 ? kTraceWaitMs : idle_wait_ms);
    if (Main_Loop_Pass()) usleep(kYieldUs);
  }
  Main_Loop_Thread_Looks_Before_Sleep(false);
  g_loop_running.store(false);
  return g_exit_code.load();
}

bool Main_Loop_Dispatch_Queued(int max_ms) {
  if (!g_loop_running.load() || g_loop_thread.load() == std::this_thread::get_id()) return false;
  Queues& q = queues();
  uint64_t target;
  {
    CCriticalSection::Guard g(q.msg_lock);
    target = q.msgs_taken + q.msg.size();
  }
  std::unique_lock<std::mutex> lock(q.dispatched_lock);
  ++q.dispatch_waiters;
  const bool done = q.dispatched_cv.wait_for(lock, std::chrono::milliseconds(max_ms), [&] {
    return q.msgs_dispatched.load() >= target || !g_loop_running.load();
  });
  --q.dispatch_waiters;
  return done && q.msgs_dispatched.load() >= target;
}

void Main_Loop_Exit(int code) {
  g_exit_code.store(code);
  g_exit_requested.store(true);
  Main_Thread_Wake().Wake();
}

std::size_t Network_Msg_Queue_Size() {
  Queues& q = queues();
  CCriticalSection::Guard g(q.msg_lock);
  return q.msg.size();
}

std::size_t Trace_Svr_Queue_Size() {
  Queues& q = queues();
  CCriticalSection::Guard g(q.trace_lock);
  return q.trace.size();
}

void Clear_Main_Queues() {
  Clear_SendNetvar_Queue();
  Queues& q = queues();
  {
    CCriticalSection::Guard g(q.msg_lock);
    q.msg.clear();
    q.msg_bytes = 0;
    q.msg_per_sock.clear();
  }
  {
    CCriticalSection::Guard g(q.trace_lock);
    q.trace.clear();
  }
  q.msg_lost.Reset();
  q.trace_lost.Reset();
  Wake_Message_Share_Waiters();
}
