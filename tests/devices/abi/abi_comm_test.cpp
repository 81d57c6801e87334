// The alarm panel's link without a panel on the line: what a command for a
// panel that has not answered does, and how long the link waits for the
// panel's answer to what it wrote.
#include "devices/abi/abi_comm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>

#include "tests/support/log_capture.h"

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
  std::atomic<int32_t> trace{0};
  // No panel: the port stays closed, and the line is never up.
  CAbi_Comm link{[](const TelegramRecord&) {}, trace};
};

// A silent panel gathers nothing: every command for it is refused at once,
// unqueued, and its toggle stays as the panel knows it, so the first write
// once it answers arms (variant 1) instead of disarming.
TEST_F(AbiSendQueue, CommandsForAPanelThatHasNotAnsweredAreNeitherQueuedNorToggled) {
  const uint8_t sender[3] = {1, 1, 250};
  link.StartReader(1, sender);
  link.QueueMessage(0x80, 0);  // the start message
  int refused = 0;
  for (int i = 0; i < 10000; ++i) {
    refused += link.SendCommand(Write("ABI_Befehl_SB_Intern_S_US", 1 + i % 20)) == AbiSend::kNotSent;
    if (i % 100 == 0) refused += link.SendCommand(Write("ABI_Befehl_Reset", 1)) == AbiSend::kNotSent;
  }
  EXPECT_EQ(refused, 10100);
  EXPECT_EQ(link.SendCommand(Write("ABI_Befehl_Reset", 0)), AbiSend::kNone) << "a 0 gives no command";
  const std::vector<AbiMsg> q = link.QueuedMessages();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q.front().F, 0x80);
  EXPECT_FALSE(link.Commands().intern);
  EXPECT_FALSE(link.Up());
  link.StopReader();
}

}  // namespace
