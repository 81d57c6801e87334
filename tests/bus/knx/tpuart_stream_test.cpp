// The TP-UART receive stream: which items a run of bytes gives, that broken
// frames are logged and dropped without losing the next one, and that a
// noisy line costs one log line per kind.
#include "bus/knx/tpuart_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/release_level.h"

namespace {

using Bytes = std::vector<uint8_t>;
using K = TpUartItemKind;

// The write of 0x7F from 1.1.250 to 1/2/3.
const Bytes kWrite = {0xBC, 0x11, 0xFA, 0x0A, 0x03, 0xE2, 0x00, 0x80, 0x7F, 0xBC};
// The same frame as a repetition (control bit 5 clear).
const Bytes kWriteRepeated = {0x9C, 0x11, 0xFA, 0x0A, 0x03, 0xE2, 0x00, 0x80, 0x7F, 0x9C};
// A frame whose data byte equals the positive confirmation.
const Bytes kDataLooksLikeConfirm = {0xBC, 0x11, 0x05, 0x0A, 0x03, 0xE2, 0x00, 0x80, 0x8B, 0xB7};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Got {
  K kind;
  int count;
};

bool operator==(const Got& a, const Got& b) { return a.kind == b.kind && a.count == b.count; }

std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << "{kind " << static_cast<int>(g.kind) << ", count " << g.count << "}";
}

// Feeds the bytes and collects every completed item; `quiet` adds a line
// time-out at the end.
std::vector<Got> Feed(CTpUartStream& s, const Bytes& in, bool quiet = false) {
  std::vector<Got> out;
  for (uint8_t b : in) {
    const TpUartItem item = s.Push(b);
    if (item.kind != K::kNone) out.push_back({item.kind, item.count});
  }
  if (quiet) {
    const TpUartItem item = s.Timeout();
    if (item.kind != K::kNone) out.push_back({item.kind, item.count});
  }
  return out;
}

TEST(TpUartStream, BytesGiveTheirItems) {
  Bytes bad_sum = kWrite;
  bad_sum.back() ^= 0xFF;
  struct Case {
    const char* name;
    Bytes in;
    bool quiet;
    std::vector<Got> items;
    const char* log;  // a line that must have been logged, or nullptr
  } cases[] = {
      {"positive confirmation", {0x8B}, false, {{K::kConfirmOk, 1}}, nullptr},
      {"negative confirmation", {0x0B}, false, {{K::kConfirmFail, 1}}, nullptr},
      {"state indication", {0x17}, false, {{K::kStateIndication, 1}}, nullptr},
      {"reset indication is no control byte", {0x03}, false, {{K::kWrongControl, 1}},
       "EIBD_UART WRONG CONTROL BYTE: 0x3\n"},
      {"frame", kWrite, false, {{K::kFrame, 10}}, nullptr},
      {"two frames in one read", Concat({kWrite, kWrite}), false, {{K::kFrame, 10}, {K::kFrame, 10}}, nullptr},
      {"frame then its confirmation", Concat({kWrite, {0x8B}}), false, {{K::kFrame, 10}, {K::kConfirmOk, 1}}, nullptr},
      {"service byte values inside a frame are data", kDataLooksLikeConfirm, false, {{K::kFrame, 10}}, nullptr},
      {"wrong checksum drops the frame, not the next", Concat({bad_sum, kWrite}), false,
       {{K::kDropped, 0}, {K::kFrame, 10}}, "EIBD_UART check_eib_message - wrong checksum\n"},
      {"header cut short", {0xBC, 0x11, 0xFA}, true, {{K::kDropped, 0}},
       "EIBD_UART BYTES_READ_COMPLETE: 3 != EIB_HEADER_SIZE: 6\n"},
      {"body cut short", Bytes(kWrite.begin(), kWrite.begin() + 7), true, {{K::kDropped, 0}},
       "EIBD_UART bytes_read: 1 != bytes_to_read: 4\n"},
      {"quiet line between items drops nothing", {0x8B}, true, {{K::kConfirmOk, 1}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    CTpUartStream s;
    EXPECT_EQ(Feed(s, c.in, c.quiet), c.items);
    EXPECT_FALSE(s.InFrame());
    if (c.log) {
      EXPECT_TRUE(log.Contains(c.log));
    }
  }
}

TEST(TpUartStream, FrameCarriesItsBytesAndRepeatFlag) {
  CTpUartStream s;
  TpUartItem item;
  for (uint8_t b : kWrite) item = s.Push(b);
  ASSERT_EQ(item.kind, K::kFrame);
  EXPECT_TRUE(item.not_repeated);
  EXPECT_EQ(Bytes(s.Frame().Bytes(), s.Frame().Bytes() + s.Frame().FrameSize()), kWrite);

  for (uint8_t b : kWriteRepeated) item = s.Push(b);
  ASSERT_EQ(item.kind, K::kFrame);
  EXPECT_FALSE(item.not_repeated);
}

TEST(TpUartStream, CutFrameIsLoggedWithItsBytes) {
  LogCapture log;
  CTpUartStream s;
  Feed(s, {0xBC, 0x11, 0xFA}, true);
  EXPECT_TRUE(log.Contains("<-EIBD_UARTHEX:  bc 11 fa\n"));
}

TEST(TpUartStream, ANoisyLineCostsOneLinePerKind) {
  LogCapture log;
  CTpUartStream s;
  Bytes bad_sum = kWrite;
  bad_sum.back() ^= 0xFF;
  int frames = 0;
  for (int i = 0; i < 100; ++i) {
    for (const Got& g : Feed(s, Concat({{0x03}, bad_sum, {0xBC, 0x11}}), true)) frames += g.kind == K::kFrame;
    for (const Got& g : Feed(s, kWrite)) frames += g.kind == K::kFrame;
  }
  EXPECT_EQ(frames, 100);  // every good frame still comes through
  EXPECT_EQ(log.Count("EIBD_UART WRONG CONTROL BYTE: 0x3"), 1);
  EXPECT_EQ(log.Count("EIBD_UART check_eib_message - wrong checksum"), 1);
  EXPECT_EQ(log.Count("------------- Decode EIB Message -----------"), 1);
  EXPECT_EQ(log.Count("EIBD_UART BYTES_READ_COMPLETE: 2 != EIB_HEADER_SIZE: 6"), 1);
  EXPECT_EQ(log.Count("<-EIBD_UARTHEX:"), 1);
}

TEST(TpUartStream, StateIndicationsAndTheirTrace) {
  EXPECT_TRUE(tpuart_temperature_warning(0x17));
  EXPECT_FALSE(tpuart_temperature_warning(0x57));  // with receive error
  EXPECT_FALSE(tpuart_temperature_warning(0x07));
  EXPECT_FALSE(tpuart_temperature_warning(0x8B));

  LogCapture log;
  CTpUartStream s;
  tpuart_trace_state(s.Push(0x17), s.Frame());
  EXPECT_TRUE(log.Contains("EIBD_UART::GOT RESPONSE ERROR: 0x17\n"));
  EXPECT_TRUE(log.Contains("EIBD_UART::TW TEMPERATURE WARN. = 1\n"));
  EXPECT_EQ(log.Contains("EIBD_UART::SC SLAVE COLLISION   = 0\n"), qvtest::kRelease5308);

  log.Clear();
  tpuart_trace_state(s.Push(0x8B), s.Frame());
  EXPECT_TRUE(log.Contains("EIBD_UART::GOT RESPONSE OK: 0x8b\n"));
  // Bit 7 of any single byte reads as the collision flag, except at the
  // earlier release, which shows flags for state indications only.
  EXPECT_EQ(log.Contains("EIBD_UART::SC SLAVE COLLISION   = 1\n"), !qvtest::kRelease5308);
}

// In the journal the chip's answer to the reset (0x03, at every open) is a
// notice and noise on the line a warning, each counted apart; a state flag
// is a warning when it is set and information when it is clear, whatever
// the words "ERROR" and "WARN." of its line.
TEST(TpUartStream, TheResetAnswerIsANoticeAndSetFlagsAreWarnings) {
  log_set_journal(true);
  testing::internal::CaptureStdout();
  CTpUartStream s;
  Feed(s, {0x03, 0x05, 0x03});
  tpuart_trace_state(s.Push(0x57), s.Frame());  // state: receive error and temperature warning set
  log_set_journal(false);
  const std::string out = testing::internal::GetCapturedStdout();
  const auto priority_of = [&out](const std::string& text) {
    const std::size_t at = out.find(text);
    if (at == std::string::npos) return std::string("none");
    const std::size_t line = out.rfind('\n', at);
    return out.substr(line == std::string::npos ? 0 : line + 1, 3);
  };
  EXPECT_EQ(priority_of("WRONG CONTROL BYTE: 0x3\n"), "<5>") << out;
  EXPECT_EQ(priority_of("WRONG CONTROL BYTE: 0x5\n"), "<4>") << out;
  EXPECT_EQ(priority_of("RE RECEIVE ERROR     = 1"), "<4>") << out;
  EXPECT_EQ(priority_of("TW TEMPERATURE WARN. = 1"), "<4>") << out;
  EXPECT_EQ(priority_of("TE TRANSMIT ERROR    = 0"), qvtest::kRelease5308 ? "<6>" : "none") << out;
  // The second reset answer falls in its own kind's minute, the noise in another.
  EXPECT_EQ(s.DropCount(CTpUartStream::kDropResetAnswer), 2u);
  EXPECT_EQ(s.DropCount(CTpUartStream::kDropWrongControl), 1u);
}

}  // namespace
