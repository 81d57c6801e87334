// The boiler's lines in both formats: where a line ends, which pieces a
// HERZ line gives (up to a header piece) and what a FROELING line fills.
#include "devices/herz/herz_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds the bytes one at a time into a line assembler set up for the format and collects the text
// each time Push reports a complete line; bytes after the last line end are dropped, so a cut line
// yields nothing.
std::vector<std::string> Lines(HerzFormat format, const std::string& bytes) {
  LineAssembler line(herz_line_options(format));
  std::vector<std::string> out;
  // Line() is read right after the kLine event, before the next Push can begin another line.
  for (const char c : bytes)
    if (line.Push(static_cast<uint8_t>(c)) == LineAssembler::Event::kLine) out.emplace_back(line.Line());
  return out;
}

TEST(HerzLines, WhereALineEnds) {
  using V = std::vector<std::string>;
  // In HERZ format CR and LF each end a line, so "1 2\r\n3\n" yields three lines: "1 2", an empty
  // one between CR and LF, and "3".
  EXPECT_EQ(Lines(HerzFormat::kHerz, "1 2\r\n3\n"), (V{"1 2", "", "3"})) << "CR LF gives an empty line";
  EXPECT_EQ(Lines(HerzFormat::kFroeling, "KEST;72\r\nAGT;1\r\n"), (V{"KEST;72", "AGT;1"})) << "two lines";
  // Only "KEST;7" comes out: the CR ends the text, and the "2" before the LF does not become a
  // line of its own.
  EXPECT_EQ(Lines(HerzFormat::kFroeling, "KEST;7\r2\n"), (V{"KEST;7"})) << "a CR inside ends the text";
  EXPECT_EQ(Lines(HerzFormat::kFroeling, "KEST;7"), V{}) << "a cut line";
  // A line of exactly kHerzLineChars characters is reported as soon as it fills, so the "2" after
  // it starts a new line instead of being lost.
  const std::string full(kHerzLineChars, '1');
  EXPECT_EQ(Lines(HerzFormat::kHerz, full + "2\n"), (V{full, "2"})) << "a full line counts as complete";
}

TEST(HerzLines, HerzPieces) {
  struct Case {
    const char* name;
    std::string line;
    HerzParse result;
    std::vector<std::string> pieces;
  };
  // Blanks separate pieces, and runs of blanks give no empty pieces. A header piece stops the
  // parse with kHeader but keeps the pieces before it.
  const Case cases[] = {
      {"four pieces", "12.05.2015 10:15 65.5 1", HerzParse::kOk, {"12.05.2015", "10:15", "65.5", "1"}},
      {"blanks in a row", "  1   2 ", HerzParse::kOk, {"1", "2"}},
      {"a header publishes nothing", "Datum Uhrzeit Kessel", HerzParse::kHeader, {}},
      {"a header piece ends the line", "1 2 Uhrzeit 4", HerzParse::kHeader, {"1", "2"}},
      {"empty", "", HerzParse::kEmpty, {}},
      {"the text ends at a NUL", std::string("7 8\0 9", 6), HerzParse::kOk, {"7", "8"}},
  };
  for (const Case& c : cases) {
    HerzLine line;
    EXPECT_EQ(parse_herz_line(c.line.data(), c.line.size(), line), c.result) << c.name;
    std::vector<std::string> got;
    // Only the first count pieces are compared, so entries past count may hold anything.
    for (int i = 0; i < line.count; ++i) got.emplace_back(line.pieces[i].text);
    EXPECT_EQ(got, c.pieces) << c.name;
  }
  HerzLine line;
  // Each piece also carries a number; a piece that is not a number gets 0, as "x" shows.
  ASSERT_EQ(parse_herz_line("65.5 x", 6, line), HerzParse::kOk);
  EXPECT_EQ(line.pieces[0].value, 65.5);
  EXPECT_EQ(line.pieces[1].value, 0) << "not a number";
  // Seventy pieces "0" to "69" are more than kHerzUnitCount. The parse still succeeds, keeps
  // kHerzUnitCount pieces from the start, and piece 63 is "63".
  std::string many;
  for (int i = 0; i < 70; ++i) many += std::to_string(i) + " ";
  ASSERT_EQ(parse_herz_line(many.data(), many.size(), line), HerzParse::kOk);
  EXPECT_EQ(line.count, kHerzUnitCount);
  EXPECT_EQ(line.pieces[63].text, "63");
}

TEST(HerzLines, FroelingKeys) {
  struct Case {
    const char* name;
    std::string line;
    FroelingParse result;
    int index;
    bool is_text;
    double value;
  };
  // The index is -1 where no key is set; KEST is 0, AGT 1, AZTT 19, KZTT 21 and ERRO 26, the last.
  // A text value still gets a number: "12:30" gives 12 and "0:05" gives 0.
  const Case cases[] = {
      {"boiler temperature", "KEST;72", FroelingParse::kOk, 0, false, 72},
      {"a value with its unit after it", "AGT;150.5;C", FroelingParse::kOk, 1, false, 150.5},
      {"the last key", "ERRO;3", FroelingParse::kOk, 26, false, 3},
      {"a text key", "AZTT;12:30", FroelingParse::kOk, 19, true, 12},
      {"the other text key", "KZTT;0:05", FroelingParse::kOk, 21, true, 0},
      {"ignored", "IAUA;1", FroelingParse::kIgnored, -1, false, 0},
      {"ignored dollar", "$;x", FroelingParse::kIgnored, -1, false, 0},
      {"unknown", "XYZ;1", FroelingParse::kUnknownKey, -1, false, 0},
      {"keys are exact", "kest;1", FroelingParse::kUnknownKey, -1, false, 0},
      {"too short: no value", "KEST;", FroelingParse::kNoValue, -1, false, 0},
      {"no separator", "KEST 72", FroelingParse::kNoValue, -1, false, 0},
  };
  for (const Case& c : cases) {
    FroelingField f;
    EXPECT_EQ(parse_froeling_line(c.line.data(), c.line.size(), f), c.result) << c.name;
    // The index is checked on every result, so a parse that is not kOk must leave it at -1.
    EXPECT_EQ(f.index, c.index) << c.name;
    // is_text and value matter only for a parsed key.
    if (c.result != FroelingParse::kOk) continue;
    EXPECT_EQ(f.is_text, c.is_text) << c.name;
    EXPECT_EQ(f.value, c.value) << c.name;
  }
}

}  // namespace
