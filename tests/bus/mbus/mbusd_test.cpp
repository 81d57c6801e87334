// The M-Bus daemon on a pseudo-terminal where the test plays the meters:
// the interval cycle, decoding into units and publishing them, the panels'
// commands, and replies that are damaged, misaddressed, acknowledgements or
// missing.
#include "bus/mbus/mbusd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/eis_codec.h"
#include "settings/settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/wait_for.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A reply of a heat meter at `address` (RSP_UD, CI 72, the data header,
// then records: 0 energy 1234 (int32, VIF 06), 1 volume 2850427 (BCD8),
// 2 date 2024-05-31, 3 flow temperature 42.5 (real32)).
Bytes HeatReply(uint8_t address) {
  const Bytes data{0x78, 0x56, 0x34, 0x12, 0x24, 0x40, 0x01, 0x04, 0x2A, 0x00, 0x00, 0x00,
                   0x04, 0x06, 0xD2, 0x04, 0x00, 0x00, 0x0C, 0x14, 0x27, 0x04, 0x85, 0x02,
                   0x02, 0x6C, 0x1F, 0x35, 0x05, 0x5B, 0x00, 0x00, 0x2A, 0x42};
  MbusMessage m;
  mbus_long_frame(0x08, address, 0x72, data.data(), data.size(), m);
  return Bytes(m.raw, m.raw + m.raw_len);
}

// Plays the meters on the master side of a pseudo-terminal: every frame the
// daemon sends is recorded and answered with the next scripted reply (an
// empty one: silence). The test keeps a slave descriptor open, so the
// daemon closing its port between exchanges is no hang-up.
class MeterPty {
 public:
  MeterPty() {
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(m_master);
    unlockpt(m_master);
    path = ptsname(m_master);
    m_keep = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    m_thread = std::thread([this] { Run(); });
  }
  ~MeterPty() {
    m_stop = true;
    m_thread.join();
    ::close(m_keep);
    ::close(m_master);
  }
  void Reply(Bytes reply) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_replies.push_back(std::move(reply));
  }
  std::vector<Bytes> Requests() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_requests;
  }
  std::size_t Count() const { return Requests().size(); }

  std::string path;

 private:
  void Run() {
    Bytes buf;
    while (!m_stop) {
      pollfd p{m_master, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0 || !(p.revents & POLLIN)) continue;
      uint8_t chunk[512];
      const ssize_t n = ::read(m_master, chunk, sizeof chunk);
      if (n <= 0) continue;
      buf.insert(buf.end(), chunk, chunk + n);
      for (std::size_t size; (size = FrameSize(buf)) > 0 && size <= buf.size();) {
        Bytes request(buf.begin(), buf.begin() + static_cast<long>(size));
        buf.erase(buf.begin(), buf.begin() + static_cast<long>(size));
        Bytes reply;
        {
          std::lock_guard<std::mutex> lock(m_lock);
          m_requests.push_back(request);
          if (!m_replies.empty()) {
            reply = m_replies.front();
            m_replies.pop_front();
          }
        }
        if (!reply.empty()) (void)!::write(m_master, reply.data(), reply.size());
      }
    }
  }
  static std::size_t FrameSize(const Bytes& b) {
    if (b.empty()) return 0;
    if (b[0] == kMbusShortStart) return kMbusShortFrameSize;
    if (b[0] == kMbusLongStart) return b.size() < 2 ? 0 : b[1] + 6u;
    return 1;
  }

  int m_master = -1;
  int m_keep = -1;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_lock;
  std::deque<Bytes> m_replies;
  std::vector<Bytes> m_requests;
  std::thread m_thread;
};

EibUnit Unit(const char* name, int sub, uint8_t eis, double value) {
  EibUnit u;
  EibUnit_Clear(u);
  std::snprintf(u.Name, sizeof u.Name, "%s", name);
  u.Addr_Write[0] = 5;
  u.Addr_Write[1] = 1;
  u.Addr_Write[2] = static_cast<uint8_t>(sub);
  u.Eis_Typ = eis;
  EibUnit_Set_Value(u, value);
  return u;
}

class MbusdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MbusConfig c{};
    std::snprintf(c.m_comm_port, sizeof c.m_comm_port, "%s", m_meter.path.c_str());
    c.m_fuse_it = 1;
    c.m_baudrate = 4;
    c.m_databit = 1;
    MbusMeterConfig meter{};
    meter.Interval = 60;
    meter.Id = 1;
    meter.RequestCode = kMbusReqUd2;
    // Records 0 (energy), 3 (real), 2 (date: its year), 9 (past the end).
    const int records[4] = {0, 3, 2, 9};
    const EibUnit units[4] = {Unit("Energy", 1, EIS_11, 0), Unit("Flow", 2, EIS_9, 0), Unit("Year", 3, EIS_10, 0),
                              Unit("Missing", 4, EIS_9, 7.5)};
    for (int j = 0; j < 4; ++j) {
      meter.Mbus_Num_Value[j] = records[j];
      meter.Mbus_Eib_Unit[j] = units[j];
    }
    c.meters.push_back(meter);
    meter.Id = 2;
    meter.Interval = 3600;
    for (EibUnit& u : meter.Mbus_Eib_Unit) EibUnit_Clear(u);
    c.meters.push_back(meter);
    m_config = c;
    m_host.settings.m_daemon_config.LogMbus = 1;
  }
  void TearDown() override {
    m_mbus.reset();
    m_host.settings.m_mbus_config.Set(MbusConfig{});
    m_host.settings.m_daemon_config.LogMbus = 0;
  }
  void Start() {
    m_host.settings.m_mbus_config.Set(m_config);
    m_mbus = std::make_unique<CQuorvan_MBUSD>(m_host);
    ASSERT_EQ(m_mbus->start(), 1);
    ASSERT_TRUE(WaitFor([&] { return m_mbus->m_thread_running.load() == 1; }));
  }
  void Message(int32_t typ, Bytes payload, int32_t sock = 55) {
    m_mbus->ON_DATA_READ_SERVER(typ, static_cast<int32_t>(payload.size()), payload.data(), sock);
  }
  static std::string Text(const RecordingHost::Message& m) {
    EXPECT_EQ(m.payload.size(), CQuorvan_MBUSD::kTraceSize);
    return std::string(reinterpret_cast<const char*>(m.payload.data()));
  }
  static double Value(const TelegramRecord& t) { return eis_decode(t.eis_typ, t.data, 0); }

  MeterPty m_meter;
  RecordingHost m_host;
  LogCapture m_log;
  MbusConfig m_config{};
  std::unique_ptr<CQuorvan_MBUSD> m_mbus;
};

TEST_F(MbusdTest, AMeterIsReadOnItsIntervalAndItsValuesPublished) {
  Start();
  m_meter.Reply(HeatReply(1));
  for (int i = 0; i < 59; ++i) m_mbus->Thread_OnTimer_1s();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(m_meter.Count(), 0u) << "not before 60 s";
  m_mbus->Thread_OnTimer_1s();
  ASSERT_TRUE(WaitFor([&] { return m_host.RoutedCount() == 4; }));
  EXPECT_EQ(m_meter.Requests()[0], (Bytes{0x10, 0x7B, 0x01, 0x7C, 0x16}));
  const auto tx = m_host.Messages(netmsg::Mbus_Tx_Trace);
  const auto rx = m_host.Messages(netmsg::Mbus_Rx_Trace);
  ASSERT_EQ(tx.size(), 1u);
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(Text(tx[0]), "10 7B 01 7C 16");
  const Bytes reply = HeatReply(1);
  EXPECT_EQ(Text(rx[0]), mbus_frame_text(reply.data(), reply.size()));
  EXPECT_EQ(tx[0].target, 0);

  const auto routed = m_host.RoutedTelegrams();
  for (const auto& r : routed) {
    EXPECT_EQ(r.origin, FROM_MBUSD);
    EXPECT_EQ(r.t.cmd, CMD_WRITE);
    EXPECT_EQ(std::memcmp(r.t.src_addr, m_host.sender, 3), 0);
  }
  EXPECT_TRUE(routed[0].t.IsDestination(5, 1, 1));
  EXPECT_DOUBLE_EQ(Value(routed[0].t), 1234);
  EXPECT_DOUBLE_EQ(Value(routed[1].t), 42.5);
  EXPECT_DOUBLE_EQ(Value(routed[2].t), 2024) << "a date reads as its year";
  EXPECT_DOUBLE_EQ(Value(routed[3].t), 7.5) << "a record past the end leaves the unit as it was";
  EXPECT_TRUE(m_log.Contains("MBUSD::request data from id: 1"));
  EXPECT_TRUE(m_log.Contains("MBUSD::record 0: Instantaneous value, storage 0, Energy (10^3 Wh): 1234"));
  // Meter 2 (3600 s) was not asked.
  EXPECT_EQ(m_meter.Count(), 1u);
}

TEST_F(MbusdTest, PanelCommands) {
  Start();
  // 210: code 0 is REQ_UD2, read at once; another code stays until the next start.
  m_meter.Reply(HeatReply(1));
  Message(netmsg::Mbus_Request_Data, {0, 0, 0, 0});
  ASSERT_TRUE(WaitFor([&] { return m_host.RoutedCount() == 4; }));
  m_meter.Reply({kMbusAck});
  Message(netmsg::Mbus_Request_Data, {1, 0x5B, 0, 0});
  // 211, 212, 213: their frames, each answered with E5.
  for (int i = 0; i < 3; ++i) m_meter.Reply({kMbusAck});
  Message(netmsg::Mbus_Init_Baudrate, {1, 0xBD, 0, 0});
  Message(netmsg::Mbus_Set_Node_Addr, {0, 5, 7, 0});
  Message(netmsg::Mbus_Init_Node, {1, 0, 0, 0});
  // Out of range: nothing on the line, but 213 still answers; short payloads are ignored.
  Message(netmsg::Mbus_Init_Node, {5, 0, 0, 0}, 66);
  Message(netmsg::Mbus_Request_Data, {5, 0, 0, 0});
  Message(netmsg::Mbus_Request_Data, {0, 0, 0});
  ASSERT_TRUE(WaitFor([&] { return m_host.Messages(netmsg::Mbus_Init_Node_Ok).size() == 2; }));
  const auto requests = m_meter.Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0], (Bytes{0x10, 0x7B, 0x01, 0x7C, 0x16}));
  EXPECT_EQ(requests[1], (Bytes{0x10, 0x5B, 0x02, 0x5D, 0x16}));
  EXPECT_EQ(requests[2], (Bytes{0x10, 0xBD, 0x02, 0xBF, 0x16}));
  EXPECT_EQ(requests[3], (Bytes{0x68, 0x06, 0x06, 0x68, 0x53, 0x05, 0x51, 0x01, 0x7A, 0x07, 0x2B, 0x16}));
  EXPECT_EQ(requests[4], (Bytes{0x10, 0x40, 0x02, 0x42, 0x16}));
  const auto ok = m_host.Messages(netmsg::Mbus_Init_Node_Ok);
  EXPECT_EQ(ok[0].target, 55);
  EXPECT_EQ(ok[1].target, 66);
  EXPECT_TRUE(ok[0].payload.empty());
  EXPECT_TRUE(m_log.Contains("MBUSD::init baudrate: 2 - "));
  EXPECT_TRUE(m_log.Contains("MBUSD::set node addr: 5 to 7 - "));
  EXPECT_TRUE(m_log.Contains("MBUSD::init node: 2 - "));
  // Acknowledgements are traced and nothing is decoded.
  const auto rx = m_host.Messages(netmsg::Mbus_Rx_Trace);
  ASSERT_EQ(rx.size(), 5u);
  EXPECT_EQ(Text(rx[1]), "E5");
  EXPECT_EQ(m_host.RoutedCount(), 4u);
}

TEST_F(MbusdTest, DamagedMisaddressedAndMissingReplies) {
  Start();
  // A bad checksum: traced, decoded to nothing, the units keep their values.
  Bytes bad = HeatReply(1);
  bad[bad.size() - 2] ^= 0xFF;
  m_meter.Reply(bad);
  Message(netmsg::Mbus_Request_Data, {0, 0, 0, 0});
  ASSERT_TRUE(WaitFor([&] { return m_host.RoutedCount() == 4; }));
  EXPECT_TRUE(m_log.Contains("MBUSD::error from_message, checksum_calc: 0x"));
  EXPECT_DOUBLE_EQ(Value(m_host.Telegrams()[0]), 0);
  EXPECT_EQ(m_host.Messages(netmsg::Mbus_Rx_Trace).size(), 1u);

  // From address 9: logged, still decoded and published.
  m_host.Clear();
  m_meter.Reply(HeatReply(9));
  Message(netmsg::Mbus_Request_Data, {0, 0, 0, 0});
  ASSERT_TRUE(WaitFor([&] { return m_host.RoutedCount() == 4; }));
  EXPECT_TRUE(m_log.Contains("MBUSD::OnMBUSMessageRead - error m_units[num].m_nid: 1 != id: 9"));
  EXPECT_DOUBLE_EQ(Value(m_host.Telegrams()[0]), 1234);

  // An impossible length and a length mismatch: logged, nothing published.
  m_host.Clear();
  m_meter.Reply({0x68, 0x02, 0x02, 0x68, 0x08, 0x01, 0x09, 0x16});
  Message(netmsg::Mbus_Request_Data, {0, 0, 0, 0});
  ASSERT_TRUE(WaitFor([&] { return m_log.Contains("impossible length L: 2"); }));
  m_meter.Reply({0x68, 0x05, 0x06, 0x68});
  m_meter.Reply({0x33});
  Message(netmsg::Mbus_Request_Data, {0, 0, 0, 0});
  Message(netmsg::Mbus_Request_Data, {0, 0, 0, 0});
  ASSERT_TRUE(WaitFor([&] { return m_log.Contains("MBUSD::error unknown command: 33"); }));
  EXPECT_TRUE(m_log.Contains("MBUSD::error read, l1: 5 != l2 6"));

  // Silence: the no-answer line after the read time-out; nothing published.
  Message(netmsg::Mbus_Request_Data, {0, 0, 0, 0});
  ASSERT_TRUE(WaitFor([&] { return m_log.Count("MBUSD::error no answer from meter: 1") == 3; }));
  EXPECT_EQ(m_host.RoutedCount(), 4u) << "only the impossible length counted as a reply";
}

// A reply of record shapes that a simpler reading loses: a plain-text unit
// with a VIFE after its text, a 6-byte date and time, and, in the middle, a
// record of eleven VIFEs; it ends in a record that runs past the data. Each
// bad record costs its own unit only, and the reply one line.
TEST_F(MbusdTest, ARecordThatCannotBeDecodedCostsOnlyItsUnit) {
  const Bytes data{0x78, 0x56, 0x34, 0x12, 0x24, 0x40, 0x01, 0x07, 0x2A, 0x00, 0x00, 0x00,
                   0x02, 0xFC, 0x03, 'h', '/', 'l', 0x74, 0x39, 0x30,                // 0: 12345
                   0x06, 0x6D, 0x00, 0x00, 0x08, 0x16, 0x27, 0x00,                   // 1: 2016-07-22 08:00
                   0x0C, 0x13, 0x89, 0x67, 0x45, 0x00,                               // 2: 456789
                   0x04, 0x86, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00,
                   0x01, 0x02, 0x03, 0x04,                                           // 3: lost
                   0x04, 0x13, 0x63, 0x00, 0x00, 0x00,                               // 4: 99
                   0x0D, 0x13, 0x20, 'a', 'b'};                                      // 5: lost
  MbusMessage reply;
  mbus_long_frame(0x08, 1, 0x72, data.data(), data.size(), reply);
  MbusMeterConfig& meter = m_config.meters[0];
  // Units of records 0..5 and 9 (past the end), each holding 7.5 so far.
  const int records[7] = {0, 1, 2, 3, 4, 5, 9};
  for (int j = 0; j < 7; ++j) {
    meter.Mbus_Num_Value[j] = records[j];
    meter.Mbus_Eib_Unit[j] = Unit("Value", 10 + j, EIS_9, 7.5);
  }
  Start();
  m_meter.Reply(Bytes(reply.raw, reply.raw + reply.raw_len));
  Message(netmsg::Mbus_Request_Data, {0, 0, 0, 0});
  ASSERT_TRUE(WaitFor([&] { return m_host.RoutedCount() == 7; }));
  const double expected[7] = {12345, 2016, 456789, 7.5, 99, 7.5, 7.5};
  const auto telegrams = m_host.Telegrams();
  for (int j = 0; j < 7; ++j) EXPECT_DOUBLE_EQ(Value(telegrams[j]), expected[j]) << j;
  EXPECT_EQ(m_log.Count("MBUSD::OnMBUSMessageRead - meter 1: records not decoded: "
                        "3 (more than 10 DIFEs or VIFEs), 5 (runs past the end of the data)"),
            1u);
}

TEST_F(MbusdTest, AnUnreachableDeviceIsLoggedAndTheDaemonStaysUp) {
  std::snprintf(m_config.m_comm_port, sizeof m_config.m_comm_port, "/nonexistent/ttyMBUS");
  Start();
  Message(netmsg::Mbus_Request_Data, {0, 0, 0, 0});
  ASSERT_TRUE(WaitFor([&] { return m_log.Contains("MBUSD::init device \"/nonexistent/ttyMBUS\" - ERROR"); }));
  Message(netmsg::Mbus_Init_Node, {0, 0, 0, 0});
  ASSERT_TRUE(WaitFor([&] { return m_host.Messages(netmsg::Mbus_Init_Node_Ok).size() == 1; }));
  EXPECT_TRUE(m_host.Messages(netmsg::Mbus_Tx_Trace).empty());
}

TEST_F(MbusdTest, StaysClosedWithoutFuseIt) {
  m_config.m_fuse_it = 0;
  m_host.settings.m_mbus_config.Set(m_config);
  CQuorvan_MBUSD idle(m_host);
  EXPECT_EQ(idle.start(), 0);
  idle.Thread_OnTimer_1s();
  EXPECT_EQ(idle.m_thread_running.load(), 0);
}

}  // namespace
