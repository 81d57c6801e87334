// The Modbus daemons on loopback: how many polls a second the master gets
// through against a slave that answers at once, and how long a polled value
// takes from the slave's reply to the telegram the master routes (p50, p99);
// and how many read requests a second the slave serves, one at a time, to 4
// masters connected at once (each connects, sends 20 requests, leaves).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "bus/modbus/modbus_master.h"
#include "bus/modbus/modbus_slave.h"
#include "foundation/log.h"
#include "foundation/sockets.h"
#include "settings/settings.h"
#include "tests/support/recording_host.h"

namespace {

using Clock = std::chrono::steady_clock;

// The trace sink discards every line, so logging costs stay out of the figures.
void quiet(const char*) {}

// Stamps every routed telegram.
class StampingHost : public RecordingHost {
 public:
  // Stamps use steady_clock's raw tick count, the same clock FastSlave stamps with, so the two can
  // be subtracted.
  void Route(const TelegramRecord&, int32_t) override {
    const auto now = Clock::now().time_since_epoch().count();
    // Route runs on the master's side while FastSlave stamps on its own thread. Both vectors are
    // read under these locks.
    std::lock_guard<std::mutex> g(lock);
    routed.push_back(now);
  }
  std::mutex lock;
  std::vector<int64_t> routed;
};

// A slave that answers every read of one register at once, stamping each
// reply as it goes out.
class FastSlave {
 public:
  // Listening on port 0 lets the system choose a free port, which net_local_port reads back. The
  // thread starts only after port is known.
  FastSlave() {
    m_listen = qv::net_tcp_listen(nullptr, "127.0.0.1", 0, 4);
    port = qv::net_local_port(m_listen);
    m_thread = std::thread([this] { Run(); });
  }
  ~FastSlave() {
    stop = true;
    m_thread.join();
    ::close(m_listen);
  }
  // Connections are served one at a time. A connection ends when recv returns anything but 12
  // bytes; the slave then closes it and waits for the next.
  void Run() {
    while (!stop) {
      // Every wait is 20 ms, so stop is checked at least that often while idle.
      if (qv::net_wait_readable(m_listen, 20) != 1) continue;
      const int fd = ::accept(m_listen, nullptr, nullptr);
      qv::net_set_nodelay(nullptr, fd);
      uint8_t req[12];
      while (!stop) {
        if (qv::net_wait_readable(fd, 20) != 1) continue;
        if (::recv(fd, req, sizeof req, MSG_WAITALL) != 12) break;
        // Modbus TCP reply: transaction id echoed, protocol 0, length 5 (unit, function, byte
        // count and two data bytes), unit and function echoed, 2 data bytes, register value 42.
        const uint8_t reply[11] = {req[0], req[1], 0, 0, 0, 5, req[6], req[7], 2, 0, 42};
        {
          // The stamp is taken before send, so the measured latency includes the send itself.
          std::lock_guard<std::mutex> g(lock);
          sent.push_back(Clock::now().time_since_epoch().count());
        }
        (void)::send(fd, reply, sizeof reply, MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  }
  int port = 0;
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::vector<int64_t> sent;

 private:
  int m_listen = -1;
  std::thread m_thread;
};

// The timed loop only sleeps range(0) seconds (3) while the master polls on its own thread. The
// counters are worked out after it is closed.
void BM_MasterPolls(benchmark::State& state) {
  log_set_trace_sink(&quiet);
  FastSlave slave;
  ModbusMasterConfig c{};
  c.m_use_it = 1;
  c.m_timeout = 1000;
  c.m_sleeptime = 0;
  ModbusMasterUnit u{};
  u.modbus_addr = 1;
  u.function_code = 3;
  u.register_anzahl = 1;
  u.anzahl_knx_variablen = 1;
  u.interval = 0;
  u.swap_mode = 1;
  u.eib_unit.Eis_Typ = 10;
  u.eib_unit.Addr_Write[0] = 1;
  std::snprintf(u.tcp_addr, sizeof u.tcp_addr, "127.0.0.1");
  // This is the port FastSlave got from the system.
  u.tcp_port = static_cast<uint16_t>(slave.port);
  c.units = {u};
  StampingHost host;
  host.settings.m_modbus_config_master.Set(c);
  CQuorvan_MODBUS_MASTER master(host);
  master.start();
  const int seconds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
  master.close();
  std::vector<int64_t> lat;
  {
    std::lock_guard<std::mutex> a(slave.lock), b(host.lock);
    // The i-th reply stamp is paired with the i-th routed stamp. Taking the smaller count drops
    // any reply whose telegram had not been routed by close.
    const std::size_t n = std::min(slave.sent.size(), host.routed.size());
    for (std::size_t i = 0; i < n; ++i) lat.push_back(host.routed[i] - slave.sent[i]);
    // For example, 30000 routed telegrams in 3 s give 10000 polls/s.
    state.counters["polls_per_s"] = static_cast<double>(host.routed.size()) / seconds;
  }
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    // With 1000 samples the p50 is lat[500] and the p99 is lat[990].
    state.counters["reply_to_route_p50_us"] = lat[lat.size() / 2] / 1000.0;
    state.counters["reply_to_route_p99_us"] = lat[lat.size() * 99 / 100] / 1000.0;
  }
}
BENCHMARK(BM_MasterPolls)->Arg(3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SlaveServesFourMasters(benchmark::State& state) {
  log_set_trace_sink(&quiet);
  ModbusSlaveConfig c{};
  c.m_use_it = 1;
  ModbusSlaveUnit e{};
  e.register_addr = 1;
  e.function_code = 3;
  e.eib_unit.Eis_Typ = 9;
  c.units = {e};
  RecordingHost host;
  host.settings.m_modbus_config_slave.Set(c);
  host.count_only = true;
  CQuorvan_MODBUS_SLAVE slave(host);
  {
    // A throwaway listener on port 0 finds a free port. It is closed and that port is handed to
    // the slave before start.
    const int fd = qv::net_tcp_listen(nullptr, "127.0.0.1", 0, 1);
    slave.m_port = qv::net_local_port(fd);
    ::close(fd);
  }
  slave.start();
  sockaddr_in to{};
  qv::net_address("127.0.0.1", slave.m_port.load(), to);
  const int seconds = static_cast<int>(state.range(0));
  std::atomic<long> served{0};
  for (auto _ : state) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> masters;
    for (int m = 0; m < 4; ++m) {
      // Each of the 4 threads reconnects until the deadline and sends 20 requests per connection.
      masters.emplace_back([&] {
        while (Clock::now() < end) {
          const int fd = qv::net_tcp_connect(nullptr, to, 1000);
          if (fd < 0) continue;
          qv::net_set_nodelay(nullptr, fd);
          for (int i = 0; i < 20; ++i) {
            // Request: transaction id i, protocol 0, length 6, unit 1, function 3, start register
            // 1, count 2. Its reply is 13 bytes: the 7-byte header, function, byte count and 4
            // data bytes.
            const uint8_t req[12] = {0, static_cast<uint8_t>(i), 0, 0, 0, 6, 1, 3, 0, 1, 0, 2};
            uint8_t reply[13];
            if (::send(fd, req, sizeof req, MSG_NOSIGNAL) != 12) break;
            if (::recv(fd, reply, sizeof reply, MSG_WAITALL) != 13) break;
            // Only complete 13-byte replies are counted, summed atomically across the four
            // threads.
            ++served;
          }
          ::close(fd);
        }
      });
    }
    for (std::thread& t : masters) t.join();
  }
  slave.close();
  // For example, 60000 served in 3 s give 20000 requests/s.
  state.counters["requests_per_s"] = static_cast<double>(served.load()) / seconds;
}
BENCHMARK(BM_SlaveServesFourMasters)->Arg(3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
