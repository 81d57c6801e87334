// The Modbus master against scripted slaves: a TCP slave on loopback and an
// RTU slave on a pseudo-terminal. Which replies become telegrams and which
// are refused (stale, malformed, too long), what a write sends, that the
// units sharing a connection all let go of it when it closes, that a slave
// answering its polls but not a write keeps its polls and later writes,
// that a slave streaming bytes nobody asked for does not hold the worker,
// and that bad replies cost one log line per kind.
#include "bus/modbus/modbus_master.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/sockets.h"
#include "settings/settings.h"
#include "tests/support/line_stage.h"
#include "tests/support/log_capture.h"
#include "tests/support/pty_pair.h"
#include "tests/support/recording_host.h"
#include "tests/support/release_level.h"
#include "tests/support/tcp_device.h"
#include "tests/support/wait_for.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Answer {
  Bytes reply;
  bool close_after = false;
  bool stream_after = false;  // then zeros for as long as the connection lasts
};
using Script = std::function<Answer(const Bytes& request)>;

// A Modbus TCP slave that answers every request as the test's script says
// and records the requests.
class ScriptedTcpSlave {
 public:
  explicit ScriptedTcpSlave(Script script) : m_script(std::move(script)) {
    m_listen = qv::net_tcp_listen(nullptr, "127.0.0.1", 0, 4);
    m_port = qv::net_local_port(m_listen);
    m_thread = std::thread([this] { Run(); });
  }
  ~ScriptedTcpSlave() {
    m_stop = true;
    m_thread.join();
    ::close(m_listen);
  }
  int Port() const { return m_port; }
  std::vector<Bytes> Requests() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_requests;
  }
  int Connections() const { return m_connections.load(); }

 private:
  void Run() {
    while (!m_stop) {
      if (qv::net_wait_readable(m_listen, 20) != 1) continue;
      const int fd = ::accept(m_listen, nullptr, nullptr);
      if (fd < 0) continue;
      ++m_connections;
      Serve(fd);
      ::close(fd);
    }
  }
  void Serve(int fd) {
    Bytes buf;
    while (!m_stop) {
      if (qv::net_wait_readable(fd, 20) != 1) continue;
      uint8_t chunk[300];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.insert(buf.end(), chunk, chunk + n);
      while (buf.size() >= 6 && buf.size() >= modbus_tcp_frame_size(buf.data())) {
        const Bytes request(buf.begin(), buf.begin() + static_cast<long>(modbus_tcp_frame_size(buf.data())));
        buf.erase(buf.begin(), buf.begin() + static_cast<long>(request.size()));
        {
          std::lock_guard<std::mutex> g(m_lock);
          m_requests.push_back(request);
        }
        const Answer a = m_script(request);
        if (!a.reply.empty()) (void)::send(fd, a.reply.data(), a.reply.size(), MSG_NOSIGNAL);
        if (a.stream_after) Stream(fd);
        if (a.close_after || a.stream_after) return;
      }
    }
  }
  void Stream(int fd) {
    const uint8_t zeros[4096] = {};
    while (!m_stop) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      if (::send(fd, zeros, sizeof zeros, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) return;
    }
  }

  Script m_script;
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_connections{0};
  std::mutex m_lock;
  std::vector<Bytes> m_requests;
  std::thread m_thread;
};

// The reply to a read of n registers with the given data bytes.
Bytes ReadReply(const Bytes& request, Bytes data) {
  Bytes r(request.begin(), request.begin() + 8);
  r[4] = 0;
  r[5] = static_cast<uint8_t>(3 + data.size());
  r.push_back(static_cast<uint8_t>(data.size()));
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

ModbusMasterUnit Unit(uint8_t fc, uint16_t reg, uint16_t count, uint16_t vars, uint8_t eis, uint8_t sub) {
  ModbusMasterUnit u{};
  u.modbus_addr = 1;
  u.function_code = fc;
  u.register_addr = reg;
  u.register_anzahl = count;
  u.anzahl_knx_variablen = vars;
  u.interval = 1000000;  // polled once: the test moves no ticks
  u.swap_mode = 1;
  u.eib_unit.Eis_Typ = eis;
  u.eib_unit.Addr_Write[0] = 2;
  u.eib_unit.Addr_Write[1] = 1;
  u.eib_unit.Addr_Write[2] = sub;
  u.socket = -1;
  return u;
}

class ModbusMasterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (m_master) m_master->close();
    m_host.settings.m_modbus_config_master.Set(ModbusMasterConfig{});
    m_host.settings.m_eib_units.Clear();
  }
  void Start(std::vector<ModbusMasterUnit> units, const char* comm_port = "", int timeout_ms = 100) {
    ModbusMasterConfig c{};
    c.m_use_it = 1;
    c.m_timeout = timeout_ms;
    std::snprintf(c.m_comm_port, sizeof c.m_comm_port, "%s", comm_port);
    c.m_baudrate = 9;
    c.m_databit = 1;
    c.m_sleeptime = 0;
    c.units = std::move(units);
    m_host.settings.m_modbus_config_master.Set(c);
    m_master = std::make_unique<CQuorvan_MODBUS_MASTER>(m_host);
    ASSERT_EQ(m_master->start(), 1);
  }
  void TcpUnits(std::vector<ModbusMasterUnit>& units, int port) {
    for (ModbusMasterUnit& u : units) {
      std::snprintf(u.tcp_addr, sizeof u.tcp_addr, "127.0.0.1");
      u.tcp_port = static_cast<uint16_t>(port);
    }
  }
  TelegramRecord Write(uint8_t sub, uint8_t eis, double value) {
    TelegramRecord t;
    const uint8_t dst[3] = {2, 1, sub};
    const uint8_t src[3] = {1, 1, 1};
    Netvar_From_Value(t, CMD_WRITE, dst, src, value, eis);
    return t;
  }

  RecordingHost m_host;
  LogCapture m_log;
  std::unique_ptr<CQuorvan_MODBUS_MASTER> m_master;
};

TEST_F(ModbusMasterTest, TcpRegistersBecomeTelegramsInTheSwapModesOrder) {
  ScriptedTcpSlave slave([](const Bytes& req) {
    return Answer{ReadReply(req, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88})};
  });
  std::vector<ModbusMasterUnit> units = {Unit(3, 100, 2, 2, 11, 10)};
  units[0].swap_mode = 0;
  TcpUnits(units, slave.Port());
  Start(units);
  ASSERT_TRUE(WaitFor([&] { return m_host.RoutedCount() == 2; })) << m_log.Lines().size();
  // Function code 3, register 100, 4 registers; transaction counter 0.
  EXPECT_EQ(slave.Requests().at(0), Bytes({0, 0, 0, 0, 0, 6, 1, 3, 0, 100, 0, 4}));
  const auto routed = m_host.RoutedTelegrams();
  EXPECT_EQ(routed[0].origin, FROM_MODBUS_MA);
  EXPECT_EQ(routed[0].t.cmd, CMD_WRITE);
  EXPECT_EQ(routed[0].t.dst_addr[2], 10);
  EXPECT_EQ(routed[1].t.dst_addr[2], 11);
  const Bytes first(routed[0].t.data, routed[0].t.data + 4), second(routed[1].t.data, routed[1].t.data + 4);
  if (qvtest::kRelease5308) {
    // No swap modes: one big-endian number, encoded by the unit's type.
    EXPECT_EQ(first, Bytes({0x11, 0x22, 0x33, 0x44}));
  } else {
    EXPECT_EQ(first, Bytes({0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(second, Bytes({0x88, 0x77, 0x66, 0x55}));
  }
}

// A reply to the read of one register at 100, varied.
struct BadReply {
  const char* name;
  std::function<Answer(const Bytes&)> answer;
  const char* log;
  bool closes;
};

TEST_F(ModbusMasterTest, StaleOrMalformedTcpRepliesPublishNothing) {
  const BadReply cases[] = {
      {"stale transaction",
       [](const Bytes& q) {
         Bytes r = ReadReply(q, {0, 1});
         r[0] = static_cast<uint8_t>(r[0] - 1);
         return Answer{r};
       },
       "REPLY OF ANOTHER REQUEST", false},
      {"another function code",
       [](const Bytes& q) {
         Bytes r = ReadReply(q, {0, 1});
         r[7] = 4;
         return Answer{r};
       },
       "REPLY OF ANOTHER REQUEST", false},
      {"byte count of another quantity", [](const Bytes& q) { return Answer{ReadReply(q, {0, 1, 0, 2})}; },
       "BAD REPLY: byte count differs", false},
      {"length field beyond the buffer",
       [](const Bytes& q) {
         Bytes r = ReadReply(q, {0, 1});
         r[4] = 1;
         r[5] = 0x2C;  // 300
         return Answer{r};
       },
       "ERROR LENGTH: 300", true},
      {"exception", [](const Bytes& q) { return Answer{{q[0], q[1], 0, 0, 0, 3, 1, 0x83, 2}}; }, "ERROR CODE: 2",
       true},
      {"head only, then gone", [](const Bytes& q) { return Answer{Bytes(q.begin(), q.begin() + 6), true}; },
       "ERROR READ DATA, READ: 0", true},
  };
  for (const BadReply& c : cases) {
    SCOPED_TRACE(c.name);
    m_log.Clear();
    m_host.Clear();
    ScriptedTcpSlave slave(c.answer);
    std::vector<ModbusMasterUnit> units = {Unit(3, 100, 1, 1, 10, 10)};
    TcpUnits(units, slave.Port());
    Start(units);
    ASSERT_TRUE(WaitFor([&] { return m_log.Contains(c.log); }));
    m_master->close();
    EXPECT_EQ(m_host.RoutedCount(), 0u);
    EXPECT_EQ(m_log.Contains("try connect to: 127.0.0.1 ... OK"), true);
  }
}

TEST_F(ModbusMasterTest, WritesSendTheValueInItsRegisterForm) {
  ScriptedTcpSlave slave([](const Bytes& req) {
    if (req[7] == 3) return Answer{ReadReply(req, {0, 0})};
    Bytes echo(req.begin(), req.begin() + 12);
    echo[5] = 6;
    return Answer{echo};
  });
  // A polled unit opens the device's connection; the write units use it.
  std::vector<ModbusMasterUnit> units = {Unit(3, 1, 1, 1, 10, 1), Unit(6, 200, 1, 3, 11, 20),
                                         Unit(16, 300, 2, 1, 9, 30), Unit(5, 400, 1, 1, 1, 40)};
  TcpUnits(units, slave.Port());
  units[1].eib_unit.Signed = 1;
  Start(units);
  ASSERT_TRUE(WaitFor([&] { return m_host.RoutedCount() == 1; }));

  struct Case {
    TelegramRecord t;
    Bytes pdu;  // function code onwards
  };
  const Case cases[] = {
      {Write(20, 11, 1234), {6, 0, 200, 0x04, 0xD2}},
      // The third variable: register 200 + 2 x 1. Values beyond 16 bits stop at its ends.
      {Write(22, 11, 70000), {6, 0, 202, 0xFF, 0xFF}},
      {Write(21, 11, -5), {6, 0, 201, 0, 0}},
      {Write(30, 9, 12.5), {16, 1, 44, 0, 2, 4, 0x41, 0x48, 0, 0}},
      {Write(40, 1, 1), {5, 1, 144, 0xFF, 0}},
  };
  std::size_t seen = slave.Requests().size();
  for (const Case& c : cases) {
    m_master->OnNetvar(c.t);
    ASSERT_TRUE(WaitFor([&] { return slave.Requests().size() > seen; }));
    const Bytes req = slave.Requests().back();
    seen = slave.Requests().size();
    EXPECT_EQ(Bytes(req.begin() + 7, req.end()), c.pdu);
  }
  EXPECT_EQ(slave.Connections(), 1);
}

TEST_F(ModbusMasterTest, UnitsSharingAConnectionAllLetGoWhenItCloses) {
  std::atomic<int> answered{0};
  ScriptedTcpSlave slave([&](const Bytes& req) {
    ++answered;
    Bytes echo(req.begin(), req.begin() + 12);
    echo[5] = 6;
    // The device answers the poll and then goes away.
    return req[7] == 3 ? Answer{ReadReply(req, {0, 7}), true} : Answer{echo};
  });
  std::vector<ModbusMasterUnit> units = {Unit(3, 1, 1, 1, 10, 1), Unit(6, 2, 1, 1, 10, 2)};
  TcpUnits(units, slave.Port());
  units[1].tcp_port = 1;  // the port of a sharer is not used
  Start(units);
  ASSERT_TRUE(WaitFor([&] { return m_host.RoutedCount() == 1; }));
  // The write finds the connection gone and closes it for both units; it
  // waits for the slave ...
  m_master->OnNetvar(Write(2, 10, 1));
  ASSERT_TRUE(WaitFor([&] { return m_log.Contains("MODB_READ_TCP - ERROR READ"); }));
  ASSERT_TRUE(WaitFor([&] { return m_master->Send_Stage_Size() == 1 && !m_master->Send_Stage()->Ready(); }));
  EXPECT_EQ(m_master->Unit_Socket(0), -1);
  EXPECT_EQ(m_master->Unit_Socket(1), -1);
  // ... and is tried again after the hold-off: it connects anew (to its
  // own port, where nobody listens) instead of sending on a stale number.
  m_host.clock.Advance(CSendStage::kLaneHoldOffMs);
  m_master->Wake_Worker();
  ASSERT_TRUE(WaitFor([&] { return m_log.Contains("try connect to: 127.0.0.1 ... not connected"); }));
  EXPECT_EQ(m_master->Send_Stage()->Done(), 0u);
  EXPECT_EQ(answered.load(), 1);
  EXPECT_EQ(slave.Connections(), 1);
}

// A write the slave refuses (an exception) reached it: it is not held, and
// is said with its unit and the slave, later ones once a minute.
TEST_F(ModbusMasterTest, AWriteTheSlaveRefusesIsSaidWithItsUnit) {
  ScriptedTcpSlave slave([](const Bytes& req) {
    Bytes r(req.begin(), req.begin() + 9);
    r[5] = 3;
    r[7] = static_cast<uint8_t>(req[7] | 0x80);
    r[8] = 2;  // illegal data address
    return Answer{r};
  });
  std::vector<ModbusMasterUnit> units = {Unit(6, 200, 1, 3, 10, 20)};
  snprintf(units[0].eib_unit.Name, sizeof units[0].eib_unit.Name, "SP");
  TcpUnits(units, slave.Port());
  Start(units);
  for (int i = 0; i < 3; ++i) m_master->OnNetvar(Write(20, 10, i));
  ASSERT_TRUE(WaitFor([&] { return m_master->Send_Stage()->Done() == 3; }));
  EXPECT_EQ(m_log.Count("MODBUS_MASTER::unit_0 (SP): the value written to 2/1/20 did not reach the slave 127.0.0.1: "
                        "refused by the slave\n"),
            1);
  EXPECT_EQ(m_log.Count("did not reach"), 1);
  EXPECT_EQ(m_master->close(), 1);
  EXPECT_EQ(m_log.Count("MODBUS_MASTER::unit_0 (SP): 2 more values written did not reach the slave 127.0.0.1 since the "
                        "last line\n"),
            1);
}

// The requests of one function code a slave got, by their register.
std::vector<int> RequestsOf(ScriptedTcpSlave& slave, uint8_t function) {
  std::vector<int> registers;
  for (const Bytes& r : slave.Requests())
    if (r.size() >= 10 && r[7] == function) registers.push_back(qv::get_u16be(r.data() + 8));
  return registers;
}

// A slave that answers every poll but not its writes as it should: one pads
// the echo of a write with a byte, one takes a write and drops the
// connection without a word. The padded echo is a write done. The write
// left unanswered goes once more after the slave's hold-off (release 5.308:
// its other three tries, one after the other), and is then said lost in one
// line. Either way the slave is not taken for lost: its polls go on, and a
// write after it reaches it.
TEST_F(ModbusMasterTest, ASlaveThatAnswersReadsButNotAWriteKeepsItsPollsAndLaterWrites) {
  const int unanswered_sends = qvtest::kRelease5308 ? 4 : 2;
  struct Case {
    const char* name;
    std::function<Answer(const Bytes&)> write_answer;
    int sends;  // of the first write
    std::string said;
  };
  const Case cases[] = {
      {"padded echo",
       [](const Bytes& q) {
         Bytes echo(q.begin(), q.begin() + 12);
         echo[5] = 7;
         echo.push_back(0);
         return Answer{echo};
       },
       1, "MODBUS_MASTER::MODB_READ_TCP - ANSWER TO A WRITE: too long, TAKEN AS IT IS\n"},
      {"no answer",
       [](const Bytes&) {
         return Answer{{}, true};
       },
       unanswered_sends,
       "MODBUS_MASTER::unit_1: the value written to 2/1/20 did not reach the slave 127.0.0.1: not answered by the "
       "slave, sent " +
           std::to_string(unanswered_sends) + " times\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_log.Clear();
    ScriptedTcpSlave slave([&](const Bytes& q) {
      return q[7] == 3 ? Answer{ReadReply(q, {0, 1})} : c.write_answer(q);
    });
    std::vector<ModbusMasterUnit> units = {Unit(3, 7, 1, 1, 10, 10), Unit(6, 100, 1, 3, 10, 20)};
    units[0].interval = 0;  // polled at every step
    TcpUnits(units, slave.Port());
    Start(units);
    ASSERT_TRUE(WaitFor([&] { return RequestsOf(slave, 3).size() >= 3; }));

    m_master->OnNetvar(Write(20, 10, 1));
    if (c.sends > 1) {
      // Held for the slave's hold-off, then sent again. The slave's thread
      // records the request it read a moment after the master has sent it.
      ASSERT_TRUE(WaitFor([&] {
        return m_master->Send_Stage_Size() == 1 && !m_master->Send_Stage()->Ready() && !RequestsOf(slave, 6).empty();
      }));
      ASSERT_EQ(RequestsOf(slave, 6).size(), 1u);
      m_host.clock.Advance(CSendStage::kLaneHoldOffMs);
      m_master->Wake_Worker();
    }
    ASSERT_TRUE(WaitFor([&] { return m_master->Send_Stage()->Done() == 1; }));
    EXPECT_EQ(m_master->Send_Stage()->Sent(), c.sends == 1 ? 1u : 0u);
    EXPECT_EQ(RequestsOf(slave, 6), std::vector<int>(static_cast<std::size_t>(c.sends), 100));
    EXPECT_TRUE(WaitFor([&] { return m_log.Count(c.said) == 1; }));

    // The slave answers its polls: they go on, at once (the try that gave
    // the write up asks the slave a poll straight after).
    const std::size_t polls = RequestsOf(slave, 3).size();
    EXPECT_TRUE(WaitFor([&] { return RequestsOf(slave, 3).size() >= polls + 3; }));
    // A later write is not held behind it.
    m_master->OnNetvar(Write(21, 10, 2));
    EXPECT_TRUE(WaitFor([&] { return RequestsOf(slave, 6).size() == static_cast<std::size_t>(c.sends) + 1; }));
    EXPECT_EQ(RequestsOf(slave, 6).back(), 101);
    EXPECT_EQ(m_log.Count("did not reach"), c.sends == 1 ? 0 : 1);
    EXPECT_FALSE(m_log.Contains("MODBUS_MASTER::slave 127.0.0.1 lost"));
    m_master->close();
  }
}

// A TCP slave that echoes every write of a single register and records the
// registers written, less 100.
class EchoSlave {
 public:
  explicit EchoSlave(const char* address = "127.0.0.1")
      : m_device([this](std::string& p) { return Answer(p); }, address) {}
  int Port() const { return m_device.Port(); }
  void Away() { m_device.Away(); }
  void Back() { m_device.Back(); }
  void Silent(bool on) { m_device.Silent(on); }
  bool Holds_Unanswered() const { return m_device.Holds_Unanswered(); }
  std::vector<int> Taken() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_taken;
  }

 private:
  std::string Answer(std::string& pending) {
    std::string answer;
    while (pending.size() >= 6) {
      const std::size_t size = modbus_tcp_frame_size(reinterpret_cast<const uint8_t*>(pending.data()));
      if (pending.size() < size) break;
      const std::string request = pending.substr(0, size);
      pending.erase(0, size);
      if (size != 12 || request[7] != 6) continue;
      {
        std::lock_guard<std::mutex> g(m_lock);
        m_taken.push_back(qv::get_u16be(reinterpret_cast<const uint8_t*>(request.data()) + 8) - 100);
      }
      answer += request;
    }
    return answer;
  }

  std::mutex m_lock;
  std::vector<int> m_taken;
  TcpDevice m_device;
};

// A unit of 30 single registers from 100 of the slave at `address`, written
// through 2/<main_sub>/i.
ModbusMasterUnit EchoUnit(const char* address, int port, uint8_t middle) {
  ModbusMasterUnit u = Unit(6, 100, 1, 30, 10, 0);
  u.eib_unit.Addr_Write[1] = middle;
  std::snprintf(u.tcp_addr, sizeof u.tcp_addr, "%s", address);
  u.tcp_port = static_cast<uint16_t>(port);
  return u;
}

TelegramRecord EchoWrite(uint8_t middle, int i) {
  TelegramRecord t;
  const uint8_t dst[3] = {2, middle, static_cast<uint8_t>(i)};
  const uint8_t src[3] = {1, 1, 1};
  Netvar_From_Value(t, CMD_WRITE, dst, src, i + 1, 10);
  return t;
}

// The master with one TCP slave that takes writes of single registers:
// write i sets register 100 + i through the unit's variable i (2/1/i).
class ModbusRig : public LineRig {
 public:
  ModbusRig() {
    ModbusMasterConfig c{};
    c.m_use_it = 1;
    c.m_timeout = 100;
    c.m_sleeptime = 100;  // the poll's pause; the writes do not wait for it
    c.units = {EchoUnit("127.0.0.1", m_slave.Port(), 1)};
    host.settings.m_modbus_config_master.Set(c);
  }
  void Start() override { ASSERT_EQ(m_master.start(), 1); }
  CQuorvan_DAEMOND& Daemon() override { return m_master; }
  TelegramRecord Write(int i) override { return EchoWrite(1, i); }
  std::vector<int> Taken() override { return m_slave.Taken(); }
  bool Remove_Unit() override {
    host.settings.m_modbus_config_master.Edit([](ModbusMasterConfig& c) { c.units.clear(); });
    return true;
  }
  void Device_Away() override { m_slave.Away(); }
  void Device_Back() override {
    m_slave.Back();
    // Its writes are tried again once its lane's hold-off is over.
    host.clock.Advance(CSendStage::kLaneHoldOffMs);
    m_master.Wake_Worker();
  }
  int Tries() override { return log.Count("MODBUS_MASTER::try connect to: 127.0.0.1 ... not connected"); }
  bool Start_With_Other() override {
    host.settings.m_modbus_config_master.Edit(
        [&](ModbusMasterConfig& c) { c.units.push_back(EchoUnit("127.0.0.2", m_other.Port(), 2)); });
    Start();
    return true;
  }
  TelegramRecord Other_Write(int i) override { return EchoWrite(2, i); }
  std::vector<int> Other_Taken() override { return m_other.Taken(); }
  void Device_Silent(bool on) override { m_slave.Silent(on); }
  bool Holds_Unanswered() override { return m_slave.Holds_Unanswered(); }

 private:
  EchoSlave m_slave;
  EchoSlave m_other{"127.0.0.2"};
  CQuorvan_MODBUS_MASTER m_master{host};
};

// A slave that is away (restarting, unplugged) holds its own writes, and
// they go when it is back.
INSTANTIATE_TEST_SUITE_P(ModbusMaster, LineStage,
                         ::testing::Values(LineRowFor<ModbusRig>("MODBUS_MASTER", "the Modbus slaves",
                                                                 "the slave 127.0.0.1", WhileAway::kWaits)),
                         LineRowName);

// Two slaves, one of them away: its writes wait for it, the other's go on,
// and the one that comes back gets its own in their order. At the stop the
// slave still away costs the other nothing: its writes are counted, the
// other's sent.
TEST_F(ModbusMasterTest, ASlaveThatIsAwayHoldsOnlyItsOwnWrites) {
  EchoSlave a("127.0.0.1"), b("127.0.0.2");
  Start({EchoUnit("127.0.0.1", a.Port(), 1), EchoUnit("127.0.0.2", b.Port(), 2)});
  b.Away();
  for (int i = 0; i < 5; ++i) {
    m_master->OnNetvar(EchoWrite(1, i));
    m_master->OnNetvar(EchoWrite(2, i));
  }
  ASSERT_TRUE(WaitFor([&] { return a.Taken().size() == 5; }));
  ASSERT_TRUE(WaitFor([&] { return m_master->Send_Stage_Size() == 5 && !m_master->Send_Stage()->Ready(); }));
  EXPECT_EQ(a.Taken(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(m_log.Contains("did not reach"));
  // A slave restarting: back after its hold-off, what waited goes first.
  b.Back();
  m_host.clock.Advance(CSendStage::kLaneHoldOffMs);
  m_master->Wake_Worker();
  ASSERT_TRUE(WaitFor([&] { return b.Taken().size() == 5; }));
  EXPECT_EQ(b.Taken(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(
      WaitFor([&] { return m_log.Contains("MODBUS_MASTER::5 telegrams that waited for the slave 127.0.0.2 sent\n"); }));

  // At the stop B is away again: A's writes go, B's are counted.
  b.Away();
  m_master->OnNetvar(EchoWrite(2, 5));
  ASSERT_TRUE(WaitFor([&] { return m_master->Send_Stage_Size() == 1 && !m_master->Send_Stage()->Ready(); }));
  m_host.pause = true;
  for (int i = 5; i < 8; ++i) m_master->OnNetvar(EchoWrite(1, i));
  m_host.stop_send_deadline = m_host.Clock().MonotonicMs() + CQuorvan_DAEMOND::kStopSendMs;
  m_host.stopping = true;
  EXPECT_EQ(m_master->close(), 0);
  EXPECT_EQ(a.Taken(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  // (The worker may have sent one of A's before it idled.)
  EXPECT_TRUE(m_log.Contains("MODBUS_MASTER::close - 1 telegrams queued for the Modbus slaves could not be sent ("));
  m_host.stopping = false;
  m_host.pause = false;
}

TEST_F(ModbusMasterTest, ASlaveStreamingBytesLosesItsConnectionAndTheWorkerGoesOn) {
  // A stale reply, then bytes without end.
  ScriptedTcpSlave slave([](const Bytes& q) {
    Bytes r = ReadReply(q, {0, 1});
    r[0] = static_cast<uint8_t>(r[0] + 1);
    return Answer{r, false, true};
  });
  std::vector<ModbusMasterUnit> units = {Unit(3, 100, 1, 1, 10, 10)};
  units[0].interval = 0;
  TcpUnits(units, slave.Port());
  Start(units);
  ASSERT_TRUE(WaitFor([&] { return m_log.Contains("BYTES NOBODY ASKED FOR, CONNECTION CLOSED"); }));
  // The worker is free again: it polls on and connects anew.
  EXPECT_TRUE(WaitFor([&] { return slave.Connections() >= 2; }));
  EXPECT_EQ(m_host.RoutedCount(), 0u);
}

TEST_F(ModbusMasterTest, ARepeatedBadReplyCostsOneLine) {
  ScriptedTcpSlave slave([](const Bytes& q) {
    Bytes r = ReadReply(q, {0, 1});
    r[7] = 4;  // the reply of another function code, every time
    return Answer{r};
  });
  std::vector<ModbusMasterUnit> units = {Unit(3, 100, 1, 1, 10, 10)};
  units[0].interval = 0;  // polled at every step
  TcpUnits(units, slave.Port());
  Start(units);
  ASSERT_TRUE(WaitFor([&] { return slave.Requests().size() >= 20; }));
  EXPECT_EQ(m_log.Count("REPLY OF ANOTHER REQUEST"), 1);
  EXPECT_EQ(slave.Connections(), 1);
}

// An RTU slave on the other side of a pseudo-terminal: answers every
// request (8 bytes in these tests) as the script says.
class PtySlave {
 public:
  explicit PtySlave(std::function<Bytes(const Bytes&)> script) : m_script(std::move(script)) {}
  const char* Name() const { return m_pty.Name(); }

 private:
  std::function<Bytes(const Bytes&)> m_script;
  PtyPair m_pty{[this](int fd, const uint8_t* data, std::size_t size) {
    if (size < 8) return;
    const Bytes reply = m_script(Bytes(data, data + 8));
    if (!reply.empty()) (void)!::write(fd, reply.data(), reply.size());
  }};
};

Bytes Crc(Bytes b) {
  const uint16_t c = modbus_crc16(b.data(), b.size());
  b.push_back(static_cast<uint8_t>(c));
  b.push_back(static_cast<uint8_t>(c >> 8));
  return b;
}

// The byte time-out of the RTU cases. A reply's head gets four of them,
// and the unit is polled once: a reply that comes later is lost, and the
// case waits in vain. A round trip through the pseudo-terminal and the
// slave's thread takes up to 0.7 s on a loaded host (24 runs at once on 8
// cores); only the one-byte case pays the wait, three times.
constexpr int kRtuByteTimeoutMs = 1000;

TEST_F(ModbusMasterTest, RtuRepliesAreTakenOnlyWhenTheyBelongToTheRequest) {
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes&)> reply;
    const char* log;  // nullptr: the value is published
  };
  const Case cases[] = {
      {"good",
       [](const Bytes&) {
         return Crc({1, 3, 2, 0x01, 0x02});
       },
       nullptr},
      {"wrong CRC",
       [](const Bytes&) {
         Bytes r = Crc({1, 3, 2, 0x01, 0x02});
         r.back() ^= 0xFF;
         return r;
       },
       "WRONG CRC"},
      {"another slave's reply",
       [](const Bytes&) {
         return Crc({9, 3, 2, 0x01, 0x02});
       },
       "REPLY OF ANOTHER REQUEST"},
      {"byte count beyond the buffer",
       [](const Bytes&) {
         return Bytes({1, 3, 252, 0, 0, 0});
       },
       "WRONG BYTE COUNT: 252"},
      {"exception",
       [](const Bytes&) {
         return Bytes({1, 0x83, 11, 0, 0});
       },
       "ERROR CODE 11: UNKNOWN"},
      {"one byte", [](const Bytes&) { return Bytes({1}); },
       qvtest::kRelease5308 ? "NO DATA READ" : "TOO LESS DATA READ: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_log.Clear();
    m_host.Clear();
    PtySlave slave(c.reply);
    Start({Unit(3, 7, 1, 1, 10, 5)}, slave.Name(), kRtuByteTimeoutMs);
    if (c.log == nullptr) {
      ASSERT_TRUE(WaitFor([&] { return m_host.RoutedCount() == 1; }));
      const TelegramRecord t = m_host.Telegrams()[0];
      EXPECT_EQ(Bytes(t.data, t.data + 2), Bytes({1, 2}));
    } else {
      ASSERT_TRUE(WaitFor([&] { return m_log.Contains(c.log); }, std::chrono::seconds(qvtest::kRelease5308 ? 30 : 20)));
      m_master->close();
      EXPECT_EQ(m_host.RoutedCount(), 0u);
    }
    m_master->close();
  }
}

}  // namespace
