// The sauna daemon against a controller on a pseudo-terminal: the
// controller's values reach their units, a user's write sends the value
// the user wrote even when a poll reply overwrote the unit meanwhile, a
// read carries no value, a second sauna on the same port stays idle, and a
// failed "get dryprog" passes over the i-switch mode (not at release
// 5.308). The writes go through the send stage: counted while the
// controller does not answer, kept across a re-initialisation, written at
// the stop.
#include "devices/sentiotec/sentiotec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings.h"
#include "tests/devices/device_test_units.h"
#include "tests/support/line_stage.h"
#include "tests/support/log_capture.h"
#include "tests/support/pty_pair.h"
#include "tests/support/release_level.h"
#include "tests/support/wait_for.h"

namespace {

// A controller: answers each command line from its table ("UNKNOWN" for
// what it lacks) and records the commands. A hook (OnCommand) runs before
// the answer and may delay it.
class Controller {
 public:
  Controller() = default;

  const char* Name() const { return m_pty.Name(); }
  void Answer(const std::string& command, const std::string& reply) {
    std::lock_guard<std::mutex> g(m_lock);
    m_answers[command] = reply;
  }
  std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_commands;
  }
  int Count(const std::string& command) {
    int n = 0;
    for (const std::string& c : Commands()) n += c == command;
    return n;
  }
  void OnCommand(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> g(m_lock);
    m_on_command = std::move(hook);
  }
  // A silent controller takes commands and answers none.
  std::atomic<bool> silent{false};

 private:
  void Take(int fd, const uint8_t* data, std::size_t size) {
    m_partial.append(reinterpret_cast<const char*>(data), size);
    std::size_t end;
    while ((end = m_partial.find("\r\n")) != std::string::npos) {
      const std::string command = m_partial.substr(0, end);
      m_partial.erase(0, end + 2);
      std::string reply;
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard<std::mutex> g(m_lock);
        m_commands.push_back(command);
        const auto it = m_answers.find(command);
        reply = it != m_answers.end() ? it->second : "UNKNOWN\r\n";
        hook = m_on_command;
      }
      if (hook) hook(command);
      if (silent) continue;
      if (::write(fd, reply.data(), reply.size()) < 0) return;
    }
  }

  std::mutex m_lock;
  std::map<std::string, std::string> m_answers;
  std::vector<std::string> m_commands;
  std::function<void(const std::string&)> m_on_command;
  std::string m_partial;
  PtyPair m_pty{[this](int fd, const uint8_t* data, std::size_t size) { Take(fd, data, size); }};
};

TelegramRecord Write(uint8_t cmd, uint8_t sub, double value, uint8_t eis) {
  TelegramRecord t;
  const uint8_t dst[3] = {9, 0, sub}, src[3] = {1, 1, 1};
  Netvar_From_Value(t, cmd, dst, src, value, eis);
  return t;
}

// Sauna 0 on the controller's line, with its units 0 (connected, on 9/0/0),
// 2, 4, 23 and 24; the controller answers the poll of 0, 2 and 4.
SentiotecConfig One_Sauna(Controller& controller) {
  SentiotecConfig c{};
  c.UseIt = 1;
  c.m_baudrate = 1;
  c.m_databit = 1;
  c.saunas.resize(kSentiotecSaunas);
  for (SentiotecSauna& s : c.saunas) Set_Text(s.m_str_comm_port, "");
  Set_Text(c.saunas[0].m_str_comm_port, controller.Name());
  c.saunas[0].Units[0] = Device_Unit(1, 9, 0, 0);
  c.saunas[0].Units[2] = Device_Unit(5, 9, 0, 2);
  c.saunas[0].Units[4] = Device_Unit(5, 9, 0, 4);
  c.saunas[0].Units[23] = Device_Unit(5, 9, 0, 23);
  c.saunas[0].Units[24] = Device_Unit(5, 9, 0, 24);
  controller.Answer("get sauna", "sauna on\r\n");
  controller.Answer("get sauna val", "sauna val 85\r\n");
  controller.Answer("get steam val", "steam val 12.5\r\n");
  controller.Answer("set sauna val 90", "OK\r\n");
  return c;
}

// The last value routed for unit 0 (connected) is `value`.
bool Connected_Is(const RecordingHost& host, double value) {
  const std::vector<TelegramRecord> r = Routed_To(host, 9, 0, 0);
  return !r.empty() && Telegram_Value(r.back()) == value;
}

class Sentiotec : public ::testing::Test {
 protected:
  void SetUp() override { c = One_Sauna(controller); }

  void Start() {
    host.settings.m_sentiotec_config.Set(c);
    ASSERT_EQ(daemon.start(), 1);
  }

  Controller controller;
  SentiotecConfig c{};
  RecordingHost host;
  LogCapture log;
  CQuorvan_SENTIOTEC daemon{host};
};

TEST_F(Sentiotec, AWriteSendsTheWrittenValueAndAReadCarriesNone) {
  // "get timer val" answers once for unit 16 and once for units 23 and 24,
  // which then keep 2 and 15.
  controller.Answer("get timer val", "timer val 135\r\n");
  std::atomic<bool> written{false};
  std::atomic<int> timer_queries{0};
  controller.OnCommand([&](const std::string& command) {
    if (command == "get timer val" && ++timer_queries == 2) controller.Answer("get timer val", "UNKNOWN\r\n");
    // The user writes 90 while the controller answers a poll of the same
    // item with 85, which reaches the unit after the write did.
    if (command == "get sauna val" && !written.exchange(true)) {
      daemon.OnNetvar(Write(CMD_WRITE, 2, 90, 5));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  Start();
  ASSERT_TRUE(WaitFor([&] { return controller.Count("set sauna val 90") == 1; }));
  EXPECT_EQ(controller.Count("set sauna val 85"), 0);

  ASSERT_TRUE(WaitFor([&] { return !Routed_To(host, 9, 0, 24).empty(); }));
  EXPECT_EQ(Telegram_Value(Routed_To(host, 9, 0, 23).back()), 2);
  EXPECT_EQ(Telegram_Value(Routed_To(host, 9, 0, 24).back()), 15);
  EXPECT_NEAR(Telegram_Value(Routed_To(host, 9, 0, 4).back()), 12.5, 0.01) << "the trailing decimal";
  EXPECT_EQ(Telegram_Value(Routed_To(host, 9, 0, 0).back()), 1) << "connected";

  // A read of unit 23 leaves its 2; the write of 3 minutes then sends 2 x 60 + 3.
  controller.Answer("set timer val 123", "OK\r\n");
  daemon.OnNetvar(Write(CMD_READ, 23, 0, 5));
  daemon.OnNetvar(Write(CMD_WRITE, 24, 3, 5));
  ASSERT_TRUE(WaitFor([&] { return controller.Count("set timer val 123") == 1; }));
  EXPECT_EQ(controller.Count("set timer val 3"), 0);
  daemon.close();
}

TEST_F(Sentiotec, ASecondSaunaOnTheSamePortStaysIdle) {
  Set_Text(c.saunas[1].m_str_comm_port, controller.Name());
  c.saunas[1].Units[0] = Device_Unit(1, 9, 1, 0);
  Start();
  EXPECT_TRUE(log.Contains("SENTIOTEC::SAUNA_1: port " + std::string(controller.Name()) + " already served by SAUNA_0"));
  // A full poll cycle: "get dryprog" fails (UNKNOWN), so the mode is
  // passed over, except at release 5.308.
  ASSERT_TRUE(WaitFor([&] { return controller.Count("get i-switch-temp val") >= 2; }));
  EXPECT_EQ(controller.Count("get i-switch-mode") > 0, qvtest::kRelease5308);
  const auto commands = controller.Commands();
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ(commands[2], "get sauna val") << "one thread on the line: connect, then the poll in its order";
  for (const TelegramRecord& t : Routed_To(host, 9, 1, 0)) EXPECT_EQ(Telegram_Value(t), 0);
  daemon.close();
  daemon.close();
}

// The daemon with sauna 0: write i sets the sauna's value (unit 2, 9/0/2)
// to i. The controller goes away by falling silent.
class SentiotecRig : public LineRig {
 public:
  SentiotecRig() { host.settings.m_sentiotec_config.Set(One_Sauna(m_controller)); }
  void Start() override {
    const std::size_t before = Routed_To(host, 9, 0, 0).size();
    ASSERT_EQ(m_daemon.start(), 1);
    ASSERT_TRUE(WaitFor([&] { return Routed_To(host, 9, 0, 0).size() > before + 1 && Connected_Is(host, 1); }));
  }
  CQuorvan_DAEMOND& Daemon() override { return m_daemon; }
  TelegramRecord Write(int i) override { return ::Write(CMD_WRITE, 2, i, 5); }
  std::vector<int> Taken() override {
    std::vector<int> taken;
    for (const std::string& command : m_controller.Commands()) {
      int i = 0;
      if (std::sscanf(command.c_str(), "set sauna val %d", &i) == 1) taken.push_back(i);
    }
    return taken;
  }
  bool Remove_Unit() override {
    host.settings.m_sentiotec_config.Edit([](SentiotecConfig& c) { c.saunas[0].Units[2] = EibUnit{}; });
    return true;
  }
  void Device_Away() override { Silent(true); }
  void Device_Back() override { Silent(false); }

 private:
  void Silent(bool silent) {
    m_controller.silent = silent;
    ASSERT_TRUE(WaitFor([&] { return Connected_Is(host, silent ? 0 : 1); }));
  }

  Controller m_controller;
  CQuorvan_SENTIOTEC m_daemon{host};
};

// A write for a controller that does not answer is not held: it is
// counted, and the count said once the controller answers again.
INSTANTIATE_TEST_SUITE_P(Sentiotec, LineStage,
                         ::testing::Values(LineRowFor<SentiotecRig>("SENTIOTEC", "the saunas", "a sauna's controller",
                                                                    WhileAway::kCounted)),
                         LineRowName);

}  // namespace
