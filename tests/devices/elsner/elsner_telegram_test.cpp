// The weather station's telegrams: how the received bytes become a
// telegram (noise before it, ETX, too few characters, a runaway, two
// telegrams in one read) and how a telegram of each layout is checked and
// cut into fields, including the last field of layout G, which ends where
// the checksum begins.
#include "devices/elsner/elsner_telegram.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The 16 fields of both layouts, 34 characters.
const std::string kFields = "+21.5" "05" "06" "07" "N" "120" "03.4" "J" "N" "11" "12" "13" "14" "15" "16" "?";

// Sums the body's bytes as unsigned values and appends the sum modulo 10000 as four zero-padded
// digits; the body "W" alone (byte 87) gets "0087".
std::string WithChecksum(const std::string& body) {
  unsigned sum = 0;
  for (const char c : body) sum += static_cast<uint8_t>(c);
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04u", sum % 10000);
  return body + digits;
}

// kW is 39 characters: the W, the 34 field characters and four checksum digits. kG's body is 56
// characters, so its checksum sits at 56 .. 59.
const std::string kW = WithChecksum("W" + kFields);
// Units 16 .. 19: 35 .. 39, 40 .. 44, one skipped, 46 .. 50, one skipped, 52 .. 55.
const std::string kG = WithChecksum("G" + kFields + "01000" + "02000" + "x" + "+03.0" + "x" + "0450");

struct Received {
  std::vector<std::string> telegrams;
  std::vector<ElsnerReceiver::Event> ends;  // every event but kMore
};

// Feeds the bytes one by one into one fresh receiver. After every event but kMore it copies the
// stored bytes (on kTelegram only) and resets the receiver, so whatever follows an ETX or a
// runaway starts a new telegram.
Received Receive(const std::string& bytes) {
  ElsnerReceiver r;
  Received out;
  for (const char c : bytes) {
    const ElsnerReceiver::Event e = r.Push(static_cast<uint8_t>(c));
    if (e == ElsnerReceiver::Event::kMore) continue;
    out.ends.push_back(e);
    if (e == ElsnerReceiver::Event::kTelegram)
      out.telegrams.emplace_back(reinterpret_cast<const char*>(r.Stored()), r.StoredSize());
    r.Reset();
  }
  return out;
}

TEST(ElsnerTelegram, BytesBecomeTelegrams) {
  using E = ElsnerReceiver::Event;
  const std::string etx(1, '\x03');
  // The stored telegram runs from the W to the last checksum digit; neither the noise nor the ETX
  // is part of it.
  Received got = Receive("\x01noise" + kW + etx);
  EXPECT_EQ(got.telegrams, std::vector<std::string>{kW}) << "noise before the W is not kept";
  got = Receive(kW + etx + kG + etx);
  EXPECT_EQ(got.telegrams, (std::vector<std::string>{kW, kG})) << "two telegrams in one read";
  // Nine characters, and an ETX with no W before it, both end as kTooShort rather than as a
  // telegram.
  got = Receive("W12345678" + etx);
  EXPECT_EQ(got.ends, std::vector<E>{E::kTooShort}) << "nine characters";
  got = Receive("ETX before any W" + etx);
  EXPECT_EQ(got.ends, std::vector<E>{E::kTooShort});
  // kElsnerMaxReceived + 1 characters with no ETX end in exactly one kRunaway.
  got = Receive(std::string(kElsnerMaxReceived + 1, 'W'));
  EXPECT_EQ(got.ends, std::vector<E>{E::kRunaway});
  got = Receive(kW.substr(0, 20));
  EXPECT_TRUE(got.ends.empty()) << "a cut telegram waits for its ETX";
}

TEST(ElsnerTelegram, LayoutsAreCheckedAndCut) {
  struct Case {
    const char* name;
    std::string telegram;
    ElsnerParse result;
  };
  // Bumps the last checksum digit, wrapping 9 to 0 so that it stays a digit and the case tests a
  // wrong sum rather than a checksum that is not a number.
  std::string bad_sum = kW;
  bad_sum.back() = bad_sum.back() == '9' ? '0' : static_cast<char>(bad_sum.back() + 1);
  std::string g_bad_sum = kG;
  g_bad_sum[56] = g_bad_sum[56] == '9' ? '0' : static_cast<char>(g_bad_sum[56] + 1);
  // A W body with two extra characters still passes. A W one field character short fails as
  // kTooShort despite a correct checksum, and the 34 fields under a G (39 characters) are too
  // short for layout G.
  const Case cases[] = {
      {"layout W", kW, ElsnerParse::kOk},
      {"layout G", kG, ElsnerParse::kOk},
      {"W with a longer tail", WithChecksum("W" + kFields + "ab"), ElsnerParse::kOk},
      {"W wrong checksum", bad_sum, ElsnerParse::kBadChecksum},
      {"G wrong checksum", g_bad_sum, ElsnerParse::kBadChecksum},
      {"W too short", WithChecksum("W" + kFields.substr(1)), ElsnerParse::kTooShort},
      {"G too short", kG.substr(0, kElsnerMinSizeG - 1), ElsnerParse::kTooShort},
      {"a W telegram laid out as G is too short", WithChecksum("G" + kFields), ElsnerParse::kTooShort},
      {"checksum not a number", "W" + kFields + "abcd", ElsnerParse::kBadChecksum},
  };
  for (const Case& c : cases) {
    ElsnerTelegram t;
    EXPECT_EQ(parse_elsner_telegram(reinterpret_cast<const uint8_t*>(c.telegram.data()), c.telegram.size(), t),
              c.result)
        << c.name;
  }

  ElsnerTelegram w;
  ASSERT_EQ(parse_elsner_telegram(reinterpret_cast<const uint8_t*>(kW.data()), kW.size(), w), ElsnerParse::kOk);
  EXPECT_EQ(w.layout, ElsnerLayout::kW);
  ASSERT_EQ(w.count, 16);
  const char* fields[] = {"+21.5", "05", "06", "07", "N", "120", "03.4", "J", "N", "11", "12", "13", "14", "15", "16",
                          "?"};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(w.fields[i], fields[i]) << i;

  ElsnerTelegram g;
  ASSERT_EQ(parse_elsner_telegram(reinterpret_cast<const uint8_t*>(kG.data()), kG.size(), g), ElsnerParse::kOk);
  // Layout G adds four fields to W's 16; the characters at 45 and 51 belong to none of them.
  ASSERT_EQ(g.count, 20);
  EXPECT_EQ(g.fields[16], "01000");
  EXPECT_EQ(g.fields[17], "02000");
  EXPECT_EQ(g.fields[18], "+03.0");
  EXPECT_EQ(g.fields[19], "0450") << "four characters: the checksum starts at 56";
}

// Refused: "?", anything starting with "?" and the empty field. J reads as 1, N as 0, and signed
// decimals such as "-03.4" read as numbers.
TEST(ElsnerTelegram, FieldValues) {
  double v = -1;
  EXPECT_FALSE(elsner_field_value("?", v));
  EXPECT_FALSE(elsner_field_value("?12", v));
  EXPECT_FALSE(elsner_field_value("", v));
  ASSERT_TRUE(elsner_field_value("J", v));
  EXPECT_EQ(v, 1);
  ASSERT_TRUE(elsner_field_value("N", v));
  EXPECT_EQ(v, 0);
  ASSERT_TRUE(elsner_field_value("+21.5", v));
  EXPECT_EQ(v, 21.5);
  ASSERT_TRUE(elsner_field_value("-03.4", v));
  EXPECT_EQ(v, -3.4);
}

}  // namespace
