// The heat-pump daemon against a controller on a pseudo-terminal: it logs
// in, polls its read units (publishing every answer), sends a written
// value and publishes the confirmed one as a response, passes over writes
// it must not send, and logs out exactly once, after its worker stopped.
// Its writes go through the send stage: held while the controller is away,
// kept across a re-initialisation, sent at the stop before the log-out.
#include "devices/helio/helio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "devices/helio/helio_frame.h"
#include "settings/settings.h"
#include "tests/devices/device_test_units.h"
#include "tests/support/line_stage.h"
#include "tests/support/log_capture.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_for.h"

namespace {

// A controller: takes frames, answers "~LIN;" and every "~cmd,NR=n;" with
// the value of n, a value command with the value it got; "~LOUT" gets no
// answer.
class Controller {
 public:
  const char* Name() const { return m_pty.Name(); }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_texts;
  }
  int Count(const std::string& text) {
    int n = 0;
    for (const std::string& t : Texts()) n += t == text;
    return n;
  }
  // A refusing controller answers every frame with "~ERR;".
  std::atomic<bool> refusing{false};

 private:
  void Take(int fd, const uint8_t* data, std::size_t size) {
    m_partial.insert(m_partial.end(), data, data + size);
    HelioReply frame;
    while (parse_helio_frame(m_partial.data(), m_partial.size(), frame) == HelioParse::kOk) {
      const std::string text(frame.text);
      m_partial.erase(m_partial.begin(), m_partial.begin() + static_cast<long>(frame.size));
      {
        std::lock_guard<std::mutex> g(m_lock);
        m_texts.push_back(text);
      }
      std::string answer;
      int nr = 0;
      char value[32] = "";
      if (text == "~LIN;") {
        answer = "~LIN;OK;";
      } else if (std::sscanf(text.c_str(), "~MP,NR=%d,VALUE=%31[^;];", &nr, value) == 2) {
        answer = "~MP,NR=" + std::to_string(nr) + ",VAL=" + value + ";";
      } else if (std::sscanf(text.c_str(), "~MP,NR=%d;", &nr) == 1) {
        answer = "~MP,NR=" + std::to_string(nr) + ",VAL=" + std::to_string(nr * 10) + ".5;";
      } else {
        continue;
      }
      if (refusing) answer = "~ERR;";
      uint8_t out[kHelioMaxFrame];
      const std::size_t n = HelioFrame_ToBytes(answer, out);
      if (::write(fd, out, n) < 0) return;
    }
  }

  std::mutex m_lock;
  std::vector<std::string> m_texts;
  std::vector<uint8_t> m_partial;
  PtyPair m_pty{[this](int fd, const uint8_t* data, std::size_t size) { Take(fd, data, size); }};
};

HelioUnit Unit(int id, int typ_rw, uint8_t sub) {
  HelioUnit u{};
  u.id = id;
  Set_Text(u.cmd, "MP");
  u.typ_rw = typ_rw;
  u.eib_unit = Device_Unit(5, 8, 0, sub);
  return u;
}

// The daemon's settings: `units` on the controller's line, polled every
// second.
HelioConfig On_Controller(const Controller& controller, std::vector<HelioUnit> units) {
  HelioConfig c{};
  c.m_use_it = 1;
  Set_Text(c.m_comm_port, controller.Name());
  c.m_baudrate = 6;
  c.m_databit = 1;
  c.m_intervall = 1;
  c.units = std::move(units);
  return c;
}

TEST(Helio, PollsWritesAndLogsOutOnce) {
  Controller controller;
  RecordingHost host;
  host.settings.m_helio_config.Set(On_Controller(controller, {Unit(2, 0, 2), Unit(7, 1, 7), Unit(3, 0, 3)}));

  CQuorvan_HELIO daemon(host);
  ASSERT_EQ(daemon.start(), 1);
  ASSERT_TRUE(
      Wait_Ticking(daemon, [&] { return Routed_To(host, 8, 0, 2).size() >= 2 && !Routed_To(host, 8, 0, 3).empty(); }));
  EXPECT_EQ(controller.Texts()[0], "~LIN;");
  EXPECT_NEAR(Telegram_Value(Routed_To(host, 8, 0, 3)[0]), 30.5, 0.1);
  EXPECT_EQ(Routed_To(host, 8, 0, 2)[1].cmd, CMD_WRITE) << "published every time, changed or not";

  TelegramRecord t;
  const uint8_t src[3] = {1, 1, 1};
  const uint8_t to_write[3] = {8, 0, 7}, to_read[3] = {8, 0, 2};
  Netvar_From_Value(t, CMD_RESPONSE, to_write, src, 44, 5);
  daemon.OnNetvar(t);  // a response is no write
  Netvar_From_Value(t, CMD_WRITE, to_read, src, 44, 5);
  daemon.OnNetvar(t);  // a read unit takes no writes
  Netvar_From_Value(t, CMD_WRITE, to_write, src, 21.5, 5);
  daemon.OnNetvar(t);
  ASSERT_TRUE(WaitFor([&] { return !Routed_To(host, 8, 0, 7).empty(); }));
  EXPECT_EQ(controller.Count("~MP,NR=7,VALUE=21.50;"), 1);
  EXPECT_EQ(Routed_To(host, 8, 0, 7)[0].cmd, CMD_RESPONSE);
  EXPECT_EQ(Routed_To(host, 8, 0, 7).size(), 1u);
  for (const std::string& text : controller.Texts()) EXPECT_EQ(text.find("VALUE=44"), std::string::npos) << text;

  daemon.close();
  ASSERT_TRUE(WaitFor([&] { return controller.Count("~LOUT") == 1; }));
  daemon.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(controller.Count("~LOUT"), 1);
  EXPECT_EQ(controller.Texts().back(), "~LOUT");
}

// The daemon with a read unit (2, on 8/0/2) and a writable one (7, on
// 8/0/7): write i sets 7 to i. The controller goes away by refusing every
// frame, the log-in too.
class HelioRig : public LineRig {
 public:
  HelioRig() {
    HelioUnit setpoint = Unit(7, 1, 7);
    setpoint.eib_unit = Device_Unit(9, 8, 0, 7);
    host.settings.m_helio_config.Set(On_Controller(controller, {Unit(2, 0, 2), setpoint}));
  }
  void Start() override {
    ASSERT_EQ(m_daemon.start(), 1);
    // Logged in once a poll is answered.
    const std::size_t polls = Routed_To(host, 8, 0, 2).size();
    ASSERT_TRUE(Wait_Ticking(m_daemon, [&] { return Routed_To(host, 8, 0, 2).size() > polls; }));
  }
  CQuorvan_DAEMOND& Daemon() override { return m_daemon; }
  TelegramRecord Write(int i) override {
    TelegramRecord t;
    const uint8_t dst[3] = {8, 0, 7}, src[3] = {1, 1, 1};
    Netvar_From_Value(t, CMD_WRITE, dst, src, i, 9);
    return t;
  }
  std::vector<int> Taken() override {
    std::vector<int> taken;
    for (const std::string& text : controller.Texts()) {
      int i = 0;
      if (std::sscanf(text.c_str(), "~MP,NR=7,VALUE=%d.00;", &i) == 1) taken.push_back(i);
    }
    return taken;
  }
  void Device_Away() override {
    const int logins = controller.Count("~LIN;");
    controller.refusing = true;
    // The next poll is refused, and so is the log-in that starts over.
    ASSERT_TRUE(Wait_Ticking(m_daemon, [&] { return controller.Count("~LIN;") > logins; }));
  }
  void Device_Back() override { controller.refusing = false; }
  bool Remove_Unit() override {
    host.settings.m_helio_config.Edit([](HelioConfig& c) { c.units.resize(1); });  // the polled one stays
    return true;
  }

  Controller controller;

 private:
  CQuorvan_HELIO m_daemon{host};
};

// The writes of the writable unit through the send stage: held while the
// controller refuses the log-in, kept across a re-initialisation, sent at
// the stop (or counted when the controller refuses then).
INSTANTIATE_TEST_SUITE_P(Helio, LineStage,
                         ::testing::Values(LineRowFor<HelioRig>("HELIO", "the heat pump", "the heat pump link",
                                                                WhileAway::kWaits)),
                         LineRowName);

// The stop sends the writes that wait before the log-out.
TEST(Helio, AStopSendsTheWritesThatWaitBeforeTheLogOut) {
  HelioRig rig;
  rig.Start();
  rig.host.pause = true;
  for (int i = 0; i < 3; ++i) rig.Daemon().OnNetvar(rig.Write(i));
  rig.host.stop_send_deadline = rig.host.Clock().MonotonicMs() + CQuorvan_DAEMOND::kStopSendMs;
  rig.host.stopping = true;
  EXPECT_EQ(rig.Daemon().close(), 1);
  EXPECT_TRUE(WaitFor([&] {
    const std::vector<std::string> texts = rig.controller.Texts();
    const auto last_write = std::find(texts.begin(), texts.end(), "~MP,NR=7,VALUE=2.00;");
    return last_write != texts.end() && std::find(last_write, texts.end(), "~LOUT") != texts.end();
  })) << ::testing::PrintToString(rig.controller.Texts());
  rig.host.stopping = false;
  rig.host.pause = false;
}

}  // namespace
