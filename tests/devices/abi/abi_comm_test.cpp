// The alarm panel's link without a panel on the line: what its send queue
// keeps while nobody takes a message, and how long it waits for the panel's
// answer to what it wrote.
#include "devices/abi/abi_comm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"

namespace {

TEST(AbiAnswerWait, StartsWhenTheBytesWrittenHaveLeftTheLine) {
  struct Case {
    unsigned baud_index;
    std::size_t bytes;
    int wait_ms;
  } cases[] = {
      {6, 1, 82},    // 9600 baud: an ENQ is on the line for about 1 ms
      {6, 12, 93},   // a command frame: 12.5 ms
      {4, 12, 130},  // 2400 baud: the frame alone takes 50 ms
      {0, 1, 171},   // 110 baud: 91 ms for one byte
      {99, 12, 93},  // no valid index: the port's 9600 baud
  };
  for (const Case& c : cases) {
    EXPECT_EQ(abi_answer_wait_ms(80, c.baud_index, c.bytes), c.wait_ms) << c.baud_index << " " << c.bytes;
  }
}

// Command units with addresses; every other name is unknown.
const std::map<std::string, uint8_t> kCommandUnits = {
    {"ABI_Befehl_Reset", 1}, {"ABI_Befehl_MG_Aus", 2}, {"ABI_Befehl_SB_Intern_S_US", 3}};

void Lookup(const char* name, EibUnit& u) {
  EibUnit_Clear(u);
  EibUnit_Set_Name(u, name);
  const auto it = kCommandUnits.find(name);
  if (it == kCommandUnits.end()) return;
  u.Addr_Write[0] = 5;
  u.Addr_Write[1] = 1;
  u.Addr_Write[2] = it->second;
  u.Eis_Typ = 9;
}

TelegramRecord Write(const char* name, double value) {
  const uint8_t dst[3] = {5, 1, kCommandUnits.at(name)}, src[3] = {1, 1, 20};
  TelegramRecord t;
  Netvar_From_Value(t, CMD_WRITE, dst, src, value, 9);
  return t;
}

class AbiSendQueue : public ::testing::Test {
 protected:
  AbiSendQueue() { link.Bind(Lookup); }

  LogCapture log;
  ManualClock clock;
  std::atomic<int32_t> trace{0};
  // No reader and no port: a panel that takes nothing.
  CAbi_Comm link{[](const TelegramRecord&) {}, trace, clock};
};

TEST_F(AbiSendQueue, TenThousandWritesToASilentPanelKeepTheNewestCommandsOnly) {
  link.QueueMessage(0x80, 0);  // the start message
  for (int i = 0; i < 10000; ++i) {
    link.OnTelegram(Write("ABI_Befehl_MG_Aus", 1 + i % 240));  // group i % 240
    if (i % 100 == 0) link.OnTelegram(Write("ABI_Befehl_Reset", 1));
  }
  const std::vector<AbiMsg> q = link.QueuedMessages();
  ASSERT_EQ(q.size(), CAbi_Comm::kQueueLimit);
  EXPECT_EQ(log.Count("ABI::send queue full (32 messages): the oldest command gives way to each new one"), 1);
  // Commands give way, the start message stays; the newest writes are kept,
  // and a point written again holds its latest command once.
  EXPECT_EQ(q.front().F, 0x80);
  EXPECT_EQ(q.back().data[2], 9999 % 240);
  int resets = 0;
  for (const AbiMsg& m : q) resets += m.F == 0x88 && m.data[1] == 0x01;
  EXPECT_LE(resets, 1);
}

TEST_F(AbiSendQueue, APointWrittenAgainWhileQueuedSendsItsLatestCommand) {
  const uint8_t sender[3] = {1, 1, 250};
  link.StartReader(1, sender);  // variant 1; the port stays closed
  // Arm area 3, then disarm it before the panel took the arm: only the
  // disarm goes. Another area keeps a command of its own.
  link.OnTelegram(Write("ABI_Befehl_SB_Intern_S_US", 3));
  link.OnTelegram(Write("ABI_Befehl_SB_Intern_S_US", 3));
  link.OnTelegram(Write("ABI_Befehl_SB_Intern_S_US", 5));
  const std::vector<AbiMsg> q = link.QueuedMessages();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].F, 0x94);
  EXPECT_EQ(q[0].N, 2);
  EXPECT_EQ(q[1].F, 0x95);
  EXPECT_EQ(q[1].N, 4);
  link.StopReader();
}

}  // namespace
