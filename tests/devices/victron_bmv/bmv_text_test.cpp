// The battery monitor's lines: how the bytes become lines (CR, LF, two
// lines in one read, an over-long line) and what each line fills.
#include "devices/victron_bmv/bmv_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Holds what one run of bytes produced: the finished lines in order and the number of overflow
// events.
struct Assembled {
  std::vector<std::string> lines;
  int overflows = 0;
};

// Feeds the bytes one at a time into a fresh LineAssembler with kBmvLineOptions, copying Line() on
// each kLine and counting each kOverflow. A trailing line without its end gives no event, so
// "SOC\t98" yields no lines and no overflows.
Assembled Assemble(const std::string& bytes) {
  LineAssembler line(kBmvLineOptions);
  Assembled out;
  for (const char c : bytes) {
    switch (line.Push(static_cast<uint8_t>(c))) {
      case LineAssembler::Event::kLine: out.lines.emplace_back(line.Line()); break;
      case LineAssembler::Event::kOverflow: ++out.overflows; break;
      case LineAssembler::Event::kMore: break;
    }
  }
  return out;
}

TEST(BmvText, BytesBecomeLines) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
    int overflows;
  };
  // The expected lines show that 254 characters plus LF still fit. 255 characters count one
  // overflow, the LF after them yields an empty line, and the following "V\t1" then comes through
  // normally. After a bare CR the rest up to the LF is dropped.
  const Case cases[] = {
      {"one line", "SOC\t985\r\n", {"SOC\t985"}, 0},
      {"two lines in one read", "V\t1\r\nI\t2\r\n", {"V\t1", "I\t2"}, 0},
      {"a CR inside ends the text", "SOC\t9\rV\t1\r\n", {"SOC\t9"}, 0},
      {"an empty line", "\r\n", {""}, 0},
      {"a cut line stays open", "SOC\t98", {}, 0},
      {"254 characters fit", std::string(254, 'x') + "\n", {std::string(254, 'x')}, 0},
      {"255 characters without LF are refused", std::string(255, 'x') + "\nV\t1\n", {"", "V\t1"}, 1},
  };
  for (const Case& c : cases) {
    const Assembled got = Assemble(c.bytes);
    EXPECT_EQ(got.lines, c.lines) << c.name;
    EXPECT_EQ(got.overflows, c.overflows) << c.name;
  }
}

TEST(BmvText, LinesFillTheirEntries) {
  struct Case {
    const char* name;
    std::string line;
    BmvParse result;
    int entry;
    double value;
  };
  // "V\t12.7" expects 12 because parsing stops at the decimal point, and "TTG\t---" is still kOk
  // with value 0. Every failing case expects entry -1.
  const Case cases[] = {
      {"state of charge", "SOC\t985", BmvParse::kOk, 3, 985},
      {"negative current", "I\t-315", BmvParse::kOk, 1, -315},
      {"history 3", "H3\t-12000", BmvParse::kOk, 9, -12000},
      {"history 12", "H12\t7", BmvParse::kOk, 18, 7},
      {"a decimal point cuts", "V\t12.7", BmvParse::kOk, 0, 12},
      {"not a number", "TTG\t---", BmvParse::kOk, 4, 0},
      {"alarm on", "Alarm\tON", BmvParse::kOk, 5, 1},
      {"relay off", "Relay\tOFF", BmvParse::kOk, 6, 0},
      {"leading tabs are skipped", "\t\tCE\t-5", BmvParse::kOk, 2, -5},
      {"the text ends at a NUL", std::string("SOC\t98\0" "7", 8), BmvParse::kOk, 3, 98},
      {"alarm in lower case", "Alarm\ton", BmvParse::kBadSwitch, -1, 0},
      {"no tab", "SOC 985", BmvParse::kNoValue, -1, 0},
      {"too short: nothing after the tab", "SOC\t", BmvParse::kNoValue, -1, 0},
      {"empty", "", BmvParse::kNoValue, -1, 0},
      {"labels are case-sensitive", "soc\t1", BmvParse::kUnknownLabel, -1, 0},
      {"no history 13", "H13\t1", BmvParse::kUnknownLabel, -1, 0},
      // The monitor's checksum line is not a value the reader keeps.
      {"checksum line", "Checksum\t\x8f", BmvParse::kUnknownLabel, -1, 0},
  };
  for (const Case& c : cases) {
    // A fresh BmvField for each case, so the entry check after a failed parse sees only what
    // parse_bmv_line left there.
    BmvField f;
    EXPECT_EQ(parse_bmv_line(c.line.data(), c.line.size(), f), c.result) << c.name;
    EXPECT_EQ(f.entry, c.entry) << c.name;
    // The value is compared only on kOk; failed parses carry no value to check.
    if (c.result == BmvParse::kOk) {
      EXPECT_EQ(f.value, c.value) << c.name;
    }
  }
}

}  // namespace
