// The Kostal inverters: the requests and what each reply gives, and the
// daemon polling fake inverters on loopback TCP: one poll gives the 26
// values and the state report, a reply that does not come whole leaves its
// units alone, a silent inverter costs its time-outs and no more, and a
// close in the middle of a poll is prompt and frees nothing in use.
#include "devices/wr_kostal/wr_kostald.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/wr_kostal/kostal_frames.h"
#include "foundation/bytes.h"
#include "foundation/client_messages.h"
#include "foundation/eis_codec.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/wait_for.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The replies of an inverter: yield 1000 and 2000, state 3 without error,
// DC inputs (a, b, c) = (10k+1, 10k+2, c_k), phases (d, e, f) = (100p+1,
// 100p+2, 100p+3).
Bytes Reply(uint8_t command, uint8_t state = 3, uint8_t error = 0, std::vector<uint16_t> c = {1000, 2000, 0}) {
  Bytes r(kostal_reply_size(command), 0xA5);
  r[0] = 0xE2;
  r[1] = command;
  switch (command) {
    case 0x45: qv::put_u32le(&r[5], 1000); break;
    case 0x9D: qv::put_u32le(&r[5], 2000); break;
    case 0x57:
      r[5] = state;
      r[6] = error;
      qv::put_u16le(&r[7], 4711);
      break;
    case 0x43:
      for (int k = 0; k < 3; ++k) {
        qv::put_u16le(&r[5 + 10 * k], static_cast<uint16_t>(10 * (k + 1) + 1));
        qv::put_u16le(&r[7 + 10 * k], static_cast<uint16_t>(10 * (k + 1) + 2));
        qv::put_u16le(&r[9 + 10 * k], c[k]);
      }
      for (int p = 0; p < 3; ++p)
        for (int i = 0; i < 3; ++i) qv::put_u16le(&r[35 + 8 * p + 2 * i], static_cast<uint16_t>(100 * (p + 1) + i + 1));
      break;
  }
  return r;
}

TEST(KostalFrames, RequestsCarryTheIdAndAZeroSum) {
  uint8_t req[kKostalRequestSize];
  kostal_request(255, 0x45, req);
  EXPECT_EQ(Bytes(req, req + 8), (Bytes{0x62, 0xFF, 0x03, 0xFF, 0x00, 0x45, 0x58, 0x00}));
  kostal_request(257, 0x43, req);  // the id modulo 256
  EXPECT_EQ(Bytes(req, req + 8), (Bytes{0x62, 0x01, 0x03, 0x01, 0x00, 0x43, 0x56, 0x00}));
}

TEST(KostalFrames, RepliesGiveTheirUnits) {
  struct Case {
    const char* name;
    uint8_t command;
    Bytes reply;
    std::map<int, double> values;
  } cases[] = {
      {"yield", 0x45, Reply(0x45), {{0, 1000}}},
      {"second counter", 0x9D, Reply(0x9D), {{1, 2000}}},
      {"state without error", 0x57, Reply(0x57, 3, 0), {{2, 3}, {4, 0}, {5, 0}}},
      {"state with error", 0x57, Reply(0x57, 9, 1), {{2, 9}, {4, 1}, {5, 4711}}},
      {"inputs and phases", 0x43, Reply(0x43),
       {{6, 11},   {7, 12},   {8, 1000}, {9, 21},   {10, 22},  {11, 2000}, {12, 31},
        {13, 32},  {14, 0},   {15, 101}, {16, 102}, {17, 103}, {18, 201},  {19, 202},
        {20, 203}, {21, 301}, {22, 302}, {23, 303}, {24, 3000}, {25, 609}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KostalValues v;
    ASSERT_EQ(parse_kostal_reply(c.command, c.reply.data(), c.reply.size(), v), KostalReply::kOk);
    std::map<int, double> got;
    for (int i = 0; i < v.count; ++i) got[v.unit[i]] = v.value[i];
    EXPECT_EQ(got, c.values);
  }
  EXPECT_STREQ(kostal_state_text(3), "Einsp. MPP");
  EXPECT_STREQ(kostal_state_text(9), "------");
  EXPECT_STREQ(kostal_state_text(-1), "------");
}

TEST(KostalFrames, RepliesOfAnotherLengthAreRefused) {
  const Bytes r = Reply(0x43);
  KostalValues v;
  v.count = 77;
  EXPECT_EQ(parse_kostal_reply(0x43, r.data(), 72, v), KostalReply::kTooShort);
  Bytes longer = r;
  longer.push_back(0);
  EXPECT_EQ(parse_kostal_reply(0x43, longer.data(), longer.size(), v), KostalReply::kTooLong);
  EXPECT_EQ(parse_kostal_reply(0x44, r.data(), 11, v), KostalReply::kUnknownCommand);
  EXPECT_EQ(parse_kostal_reply(0x45, nullptr, 0, v), KostalReply::kTooShort);
  EXPECT_EQ(v.count, 77);
}

// An inverter on a loopback port. How it answers each command is set by
// the test: whole, a part of the reply, the reply with bytes too many,
// nothing, or bytes without end until the daemon closes the connection.
class FakeInverter {
 public:
  enum class Mode { kWhole, kPart, kSurplus, kSilent, kStream };

  FakeInverter() {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(m_listen, 4);
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Run(); });
  }
  ~FakeInverter() {
    m_stop = true;
    m_thread.join();
    ::close(m_listen);
  }
  int Port() const { return m_port; }
  void Set(uint8_t command, Mode mode) {
    std::lock_guard<std::mutex> g(m_lock);
    m_modes[command] = mode;
  }
  int Connections() const { return m_connections.load(); }
  // A stream was cut off by the other side.
  bool StreamEnded() const { return m_stream_ended.load(); }
  std::vector<Bytes> Requests() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_requests;
  }

 private:
  bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  void Run() {
    while (!m_stop) {
      if (!Readable(m_listen, 20)) continue;
      const int fd = ::accept(m_listen, nullptr, nullptr);
      if (fd < 0) continue;
      ++m_connections;
      Serve(fd);
      ::close(fd);
    }
  }
  void Serve(int fd) {
    Bytes req;
    while (!m_stop) {
      if (!Readable(fd, 20)) continue;
      uint8_t b[8];
      const ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return;  // the daemon closed the connection
      req.insert(req.end(), b, b + n);
      while (req.size() >= 8) {
        const Bytes one(req.begin(), req.begin() + 8);
        req.erase(req.begin(), req.begin() + 8);
        Mode mode;
        {
          std::lock_guard<std::mutex> g(m_lock);
          m_requests.push_back(one);
          mode = m_modes.count(one[5]) ? m_modes[one[5]] : Mode::kWhole;
        }
        Bytes reply = Reply(one[5]);
        if (mode == Mode::kSilent) continue;
        if (mode == Mode::kStream) {
          Stream(fd);
          return;
        }
        if (mode == Mode::kPart) reply.resize(5);
        if (mode == Mode::kSurplus) reply.insert(reply.end(), {1, 2, 3});
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
      }
    }
  }

  void Stream(int fd) {
    const Bytes chunk(4096, 0x55);
    while (!m_stop) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
        m_stream_ended = true;
        return;
      }
    }
  }

  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stream_ended{false};
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_connections{0};
  mutable std::mutex m_lock;
  std::map<uint8_t, Mode> m_modes;
  std::vector<Bytes> m_requests;
  std::thread m_thread;
};

class KostalTest : public ::testing::Test {
 protected:
  // Units 0..25 of inverter n at 8/n/0 .. 8/n/25 (unit 3 the state text);
  // each entry is "host:port[:id]".
  void Start(const std::vector<std::string>& inverters, int interval = 60) {
    std::string units, file = "[Global]\nUseIt=1\n";
    for (std::size_t n = 0; n < inverters.size(); ++n) {
      const std::string h = inverters[n];
      const std::size_t colon = h.find(':');
      file += "[WR_" + std::to_string(n) + "]\nUseIt=1\nm_ip_addr=" + h.substr(0, colon) +
              "\nm_port=" + h.substr(colon + 1) + "\nm_id=" + std::to_string(10 + n) +
              "\nm_intervall=" + std::to_string(interval) + "\n";
      for (int u = 0; u < kKostalUnits; ++u) {
        const std::string name = "WR" + std::to_string(n) + "_" + std::to_string(u);
        units += "[" + name + "]\nEis_Typ=" + (u == 3 ? "15" : "9") + "\nAddr_Write=8:" + std::to_string(n) + ":" +
                 std::to_string(u) + "\n";
        file += "Unit_" + std::to_string(u) + "=" + name + "\n";
      }
    }
    dir.write_config("quorvan_eib_units.ini", units);
    dir.write_config("quorvan_wr_kostal.ini", file);
    host.settings.Read_Main_In(dir.base());
    host.settings.Read_Eib_Units();
    host.settings.Read_Wr_Kostal();
    daemon.m_connect_timeout_ms = 1000;
    daemon.m_reply_timeout_ms = 300;
    ASSERT_EQ(daemon.start(), 1);
  }
  void TearDown() override {
    daemon.close();
    host.settings.m_wr_kostal_config.Set(WrKostalConfig{});
  }
  static std::string At(const FakeInverter& f) { return "127.0.0.1:" + std::to_string(f.Port()); }

  // Telegrams to inverter n's units: unit -> value (the text unit: 1000 +
  // the text's length, its text in state_text).
  std::map<int, double> Values(int n) {
    std::map<int, double> out;
    for (const auto& r : host.RoutedTelegrams()) {
      EXPECT_EQ(r.origin, FROM_KOSTAL);
      EXPECT_EQ(r.t.cmd, CMD_WRITE);
      if (r.t.dst_addr[0] != 8 || r.t.dst_addr[1] != n) continue;
      if (r.t.eis_typ == EIS_TEXT) {
        const char* text = reinterpret_cast<const char*>(r.t.data);
        state_text.assign(text, strnlen(text, kTelegramDataSize));
        out[r.t.dst_addr[2]] = 1000 + static_cast<double>(state_text.size());
        continue;
      }
      out[r.t.dst_addr[2]] = eis_decode(r.t.eis_typ, r.t.data, 0);
    }
    return out;
  }
  Bytes LastState() {
    const auto m = host.Messages(netmsg::Kostal_State);
    return m.empty() ? Bytes{} : m.back().payload;
  }

  LogCapture log;
  SettingsDir dir;
  RecordingHost host;
  CQuorvan_WR_KOSTALD daemon{host};
  std::string state_text;
};

TEST_F(KostalTest, OnePollGivesEveryValueAndTheStateReport) {
  FakeInverter wr;
  Start({At(wr)});
  // The start reports the fresh list: not connected yet.
  EXPECT_EQ(LastState(), (Bytes{0, 0}));
  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 26; }));
  const std::map<int, double> v = Values(0);
  ASSERT_EQ(v.size(), 26u);
  EXPECT_EQ(v.at(0), 1000);
  EXPECT_EQ(v.at(1), 2000);
  EXPECT_EQ(v.at(2), 3);
  EXPECT_EQ(state_text, "Einsp. MPP");
  EXPECT_EQ(v.at(5), 0) << "no error: no error code";
  EXPECT_EQ(v.at(24), 3000);
  EXPECT_EQ(v.at(25), 609);
  // Four requests with the inverter's id, one connection.
  const std::vector<Bytes> requests = wr.Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(requests[i][1], 10);
    EXPECT_EQ(requests[i][5], kKostalCommands[i]);
  }
  EXPECT_EQ(wr.Connections(), 1);
  EXPECT_TRUE(log.Contains("<-KOSTAL:HEX:"));

  daemon.Report_State(5);
  // Connected, and the first connection counts twice.
  EXPECT_EQ(LastState(), (Bytes{1, 2}));
  EXPECT_EQ(host.Messages(netmsg::Kostal_State).back().target, 0);

  // The next poll only after the interval.
  for (int i = 0; i < 59; ++i) daemon.Thread_OnTimer_1s();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(wr.Connections(), 1);
  daemon.Thread_OnTimer_1s();
  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 52; }));
  EXPECT_EQ(wr.Connections(), 2);
}

TEST_F(KostalTest, ARequestWithoutItsWholeReplyLeavesItsUnitsAlone) {
  FakeInverter wr;
  wr.Set(0x45, FakeInverter::Mode::kPart);
  wr.Set(0x9D, FakeInverter::Mode::kSurplus);
  Start({At(wr)});
  // 0x45 comes cut: unit 0 stays; the 0x9D reply has three bytes too many,
  // which must not be taken for the start of the 0x57 reply.
  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 25; }));
  ASSERT_TRUE(WaitFor([&] { return wr.Requests().size() == 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::map<int, double> v = Values(0);
  EXPECT_EQ(v.count(0), 0u);
  EXPECT_EQ(v.at(1), 2000);
  EXPECT_EQ(v.at(2), 3);
  EXPECT_EQ(v.at(24), 3000);
  EXPECT_TRUE(log.Contains("WR_KOSTALD::3 surplus bytes of 127.0.0.1 dropped"));
}

TEST_F(KostalTest, ASilentInverterCostsItsTimeOutsAndTheNextIsPolled) {
  FakeInverter silent, good;
  for (uint8_t c : kKostalCommands) silent.Set(c, FakeInverter::Mode::kSilent);
  // An address nobody listens on: refused at once, marked not connected.
  const int closed_port = [] {
    FakeInverter gone;
    return gone.Port();
  }();
  Start({At(silent), "127.0.0.1:" + std::to_string(closed_port), At(good)});
  ASSERT_TRUE(WaitFor([&] { return Values(2).size() == 26; }));
  EXPECT_TRUE(Values(0).empty());
  EXPECT_EQ(silent.Requests().size(), 4u) << "each request waited for, then the next";
  EXPECT_TRUE(log.Contains("WR_KOSTALD::Error connect to: 127.0.0.1:" + std::to_string(closed_port)));
  daemon.SendKostalState();
  // The silent one took the connection; the closed one did not.
  EXPECT_EQ(LastState(), (Bytes{1, 2, 0, 0, 1, 2}));
}

TEST_F(KostalTest, ACloseInTheMiddleOfAPollIsPromptAndForgetsTheList) {
  FakeInverter silent;
  for (uint8_t c : kKostalCommands) silent.Set(c, FakeInverter::Mode::kSilent);
  Start({At(silent)});
  daemon.m_reply_timeout_ms = 3000;
  ASSERT_TRUE(WaitFor([&] { return !silent.Requests().empty(); }));
  const auto before = std::chrono::steady_clock::now();
  daemon.close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1500));
  EXPECT_FALSE(log.Contains("worker still busy"));
  const std::size_t messages = host.Messages(netmsg::Kostal_State).size();
  daemon.SendKostalState();
  EXPECT_EQ(host.Messages(netmsg::Kostal_State).size(), messages) << "no list, no report";
}

// An inverter that keeps sending once asked would hold the worker for as
// long as it sends: its poll ends after a bounded drain, the connection is
// closed and the next inverter is polled.
TEST_F(KostalTest, AnInverterThatSendsWithoutEndIsLeftAndTheNextIsPolled) {
  FakeInverter streaming, good;
  streaming.Set(0x9D, FakeInverter::Mode::kStream);
  Start({At(streaming), At(good)});
  ASSERT_TRUE(WaitFor([&] { return Values(1).size() == 26; }));
  ASSERT_TRUE(WaitFor([&] { return streaming.StreamEnded(); }));
  EXPECT_EQ(log.Count("WR_KOSTALD::127.0.0.1 sends without end: more than 292 surplus bytes, connection closed"), 1);
}

TEST_F(KostalTest, UnitsWithoutAnAddressAreSkipped) {
  FakeInverter wr;
  dir.write_config("quorvan_eib_units.ini", "[Yield]\nEis_Typ=9\nAddr_Write=8:5:0\n");
  dir.write_config("quorvan_wr_kostal.ini", "[Global]\nUseIt=1\n[WR_0]\nUseIt=1\nm_ip_addr=localhost\nm_port=" +
                                                std::to_string(wr.Port()) + "\nUnit_0=Yield\nUnit_3=Unknown\n");
  host.settings.Read_Main_In(dir.base());
  host.settings.Read_Eib_Units();
  host.settings.Read_Wr_Kostal();
  daemon.m_reply_timeout_ms = 300;
  ASSERT_EQ(daemon.start(), 1);
  ASSERT_TRUE(WaitFor([&] { return wr.Requests().size() == 4; }));
  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(host.RoutedCount(), 1u) << "the state text has no unit: nothing to 0/0/0";
  EXPECT_EQ(Values(5).at(0), 1000);
  EXPECT_TRUE(log.Contains("WR_KOSTALD::localhost = 127.0.0.1"));
}

}  // namespace
