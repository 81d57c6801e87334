// The alarm panel's points: status reports become telegrams to the units of
// the fixed names, only changed points are sent, short reports change only
// what they carry, and writes to the command units become the panel's
// command messages in every variant.
#include "devices/abi/abi_points.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "foundation/eis_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Source address that every published telegram must carry; Report checks each telegram against it
// byte by byte.
const uint8_t kSender[3] = {1, 1, 250};

// A unit table in which every name exists: status units switch (EIS 1),
// command units take numbers (EIS 9, a float); each has an address of its own.
struct Units {
  // Numbers are handed out on first lookup, starting at 1 in the order names are first asked for;
  // the two maps stay exact inverses of each other.
  std::map<std::string, uint32_t> by_name;
  std::map<uint32_t, std::string> by_address;

  // The returned lambda captures this, so the Units object must outlive every status or command
  // table bound with it. An unknown name gets number size + 1, and the number becomes the write
  // address 1 + n/65536, n/256 (kept to a byte) and n%256; for example n = 300 gives 1/1/44. Names
  // starting with the 10 characters "ABI_Befehl" get EIS 9, all others EIS 1.
  AbiUnitLookup Lookup() {
    return [this](const char* name, EibUnit& u) {
      EibUnit_Clear(u);
      EibUnit_Set_Name(u, name);
      auto it = by_name.find(name);
      uint32_t n = 0;
      if (it == by_name.end()) {
        n = static_cast<uint32_t>(by_name.size() + 1);
        by_name[name] = n;
        by_address[n] = name;
      } else {
        n = it->second;
      }
      u.Addr_Write[0] = static_cast<uint8_t>(1 + n / 65536);
      u.Addr_Write[1] = static_cast<uint8_t>(n / 256);
      u.Addr_Write[2] = static_cast<uint8_t>(n % 256);
      u.Eis_Typ = std::strncmp(name, "ABI_Befehl", 10) == 0 ? 9 : 1;
    };
  }
  std::string Name(const TelegramRecord& t) const {
    // Reverses the encoding in Lookup: 1/1/44 gives (1-1)*65536 + 1*256 + 44 = 300. An address no
    // lookup produced yields "?", which then fails the test's string comparison.
    const uint32_t n = (t.dst_addr[0] - 1u) * 65536u + t.dst_addr[1] * 256u + t.dst_addr[2];
    auto it = by_address.find(n);
    return it == by_address.end() ? "?" : it->second;
  }
  // by_name.at throws std::out_of_range for a name never looked up, so the name must have been
  // bound first. The value is always encoded as EIS 9, whatever type the unit itself has.
  TelegramRecord Write(const std::string& name, double value, uint8_t cmd = CMD_WRITE) const {
    const uint32_t n = by_name.at(name);
    const uint8_t dst[3] = {static_cast<uint8_t>(1 + n / 65536), static_cast<uint8_t>(n / 256),
                            static_cast<uint8_t>(n % 256)};
    const uint8_t src[3] = {1, 1, 20};
    TelegramRecord t;
    Netvar_From_Value(t, cmd, dst, src, value, 9);
    return t;
  }
};

// Every test message comes from bus address 0.
AbiMsg Msg(uint8_t f, uint8_t n, Bytes data) { return AbiMsg_Make(0, f, n, data.data(), data.size()); }

// Builds n zero bytes and then sets the listed positions; each position must be below n.
Bytes Zeros(std::size_t n, std::initializer_list<std::pair<std::size_t, uint8_t>> set = {}) {
  Bytes b(n, 0);
  for (const auto& [at, v] : set) b[at] = v;
  return b;
}

class AbiPointsTest : public ::testing::Test {
 protected:
  // Binding here, before any test body runs, lets the lookup number the names, so Write and Name
  // work from the start.
  AbiPointsTest() { AbiStatus_Bind(status, units.Lookup()); }

  // Decodes and publishes the changes as the link does; "name=value" per
  // telegram, all of which must be writes.
  std::vector<std::string> Report(const AbiMsg& m, int variant = 0) {
    // Only the tables the decode marks as changed are published, which is why an unchanged report
    // yields no telegrams.
    const AbiDecoded d = abi_decode(m, variant, status);
    EXPECT_EQ(d.result, AbiDecode::kHandled);
    std::vector<TelegramRecord> out;
    abi_publish(status, d.tables, false, CMD_WRITE, kSender, out);
    std::vector<std::string> sent;
    for (const TelegramRecord& t : out) {
      EXPECT_EQ(t.cmd, CMD_WRITE);
      EXPECT_EQ(std::memcmp(t.src_addr, kSender, 3), 0);
      // The decoded value is truncated to an int, so switching points read as "=0" or "=1".
      sent.push_back(units.Name(t) + "=" + std::to_string(static_cast<int>(eis_decode(t.eis_typ, t.data, 0))));
    }
    return sent;
  }

  Units units;
  AbiStatus status;
};

using Sent = std::vector<std::string>;

TEST_F(AbiPointsTest, StatusReportsBecomeTelegramsOfTheChangedPoints) {
  struct Case {
    const char* name;
    int variant;
    AbiMsg msg;
    Sent sent;
  } cases[] = {
      {"area 1 armed externally", 0, Msg(0x20, 0, Zeros(32, {{0, 0x03}})),
       {"ABI_Status_SB_Scharf_SB01=1", "ABI_Status_SB_Intern_Extern_Scharf_SB01=1",
        "ABI_Status_SB_Extern_Scharf_SB01=1"}},
      {"area 2 armed internally, threat alarm from the high byte", 0,
       Msg(0x20, 0, Zeros(32, {{1, 0x01}, {17, 0x10}})),
       {"ABI_Status_SB_Scharf_SB02=1", "ABI_Status_SB_Bedrohungsalarm_SB02=1", "ABI_Status_SB_Intern_Scharf_SB02=1"}},
      {"zone 1 of area 1 open", 0, Msg(0x21, 0, Zeros(16, {{0, 0x01}})),
       {"ABI_Status_MB_Offen_SB01_MB01=1", "ABI_Status_MB_Offen_Alarm_SB01_MB01=1"}},
      {"zone 8 of area 8 sabotage", 0, Msg(0x2D, 0, Zeros(16, {{7, 0x80}})),
       {"ABI_Status_MB_Sabotage_SB08_MB08=1", "ABI_Status_MB_Offen_Alarm_SB08_MB08=1"}},
      {"zones of areas 9 and up are not reported", 0, Msg(0x22, 0, Zeros(16, {{8, 0xFF}})), {}},
      {"group 240 open", 0, Msg(0x24, 0, Zeros(30, {{29, 0x80}})),
       {"ABI_Status_MG_Ruhe_Offen_MG240=1", "ABI_Status_MG_Offen_Alarm_MG240=1"}},
      {"group 2 in service", 0, Msg(0x2C, 0, Zeros(30, {{0, 0x02}})), {"ABI_Status_MG_Service_MG02=1"}},
      {"group report in variant 1 is the area summary", 1, Msg(0x24, 0, Zeros(30, {{0, 0x01}})),
       {"ABI_Status_SB_Unscharf_SB01=1"}},
      {"group report in another variant", 3, Msg(0x24, 0, Zeros(30, {{0, 0xFF}})), {}},
      {"short groups from 33", 1, Msg(0x3E, 2, Zeros(16, {{0, 0x04}})), {"ABI_Status_MG_Offen_Alarm_MG33=1"}},
      {"short groups from 49", 2, Msg(0x3E, 3, Zeros(16, {{15, 0x0B}})),
       {"ABI_Status_MG_Ruhe_Offen_MG64=1", "ABI_Status_MG_Aus_MG64=1", "ABI_Status_MG_Sabotage_MG64=1",
        "ABI_Status_MG_Offen_Alarm_MG64=1"}},
      {"area summary of one byte", 1, Msg(0x33, 0, {0x02}), {"ABI_Status_SB_Intern_Scharf_SB01=1"}},
      {"fault bit 3 is not used", 0, Msg(0x27, 0, {0x08, 0x00}), {}},
      {"faults of both bytes", 0, Msg(0x27, 0, {0x21, 0x10}),
       {"ABI_Stoerung_Batterie=1", "ABI_Stoerung_Parameterspeicher=1", "ABI_Stoerung_Pufferbatterie=1",
        "ABI_Stoerung_Sammel_Allgemein=1"}},
      {"life message", 0, Msg(0x00, 0, {1, 2, 3}), {}},
      {"message 0x10", 0, Msg(0x10, 0, {1, 2, 3, 4}), {}},
  };
  // Rebinding for each case gives it a fresh status, so a case's expected telegrams do not depend
  // on what the previous case set.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AbiStatus_Bind(status, units.Lookup());
    EXPECT_EQ(Report(c.msg, c.variant), c.sent);
  }
}

TEST_F(AbiPointsTest, AnUnchangedReportSendsNothing) {
  const AbiMsg armed = Msg(0x20, 0, Zeros(32, {{0, 0x01}}));
  // The first report raises two points; the identical report right after it changes nothing and
  // sends nothing.
  EXPECT_EQ(Report(armed).size(), 2u);
  EXPECT_TRUE(Report(armed).empty());
  // Disarmed again: both points go back to 0.
  EXPECT_EQ(Report(Msg(0x20, 0, Zeros(32))),
            (Sent{"ABI_Status_SB_Scharf_SB01=0", "ABI_Status_SB_Intern_Scharf_SB01=0"}));
}

TEST_F(AbiPointsTest, ShortReportsChangeOnlyWhatTheyCarry) {
  // Two fault bytes with bit 0 set give three telegrams: battery, the transmitter fault of byte 1,
  // and the collective fault.
  EXPECT_EQ(Report(Msg(0x27, 0, {0x01, 0x01})).size(), 3u);
  // One byte: the transmitter fault of byte 1 stays, and with it the
  // collective fault.
  EXPECT_EQ(Report(Msg(0x27, 0, {0x00})), (Sent{"ABI_Stoerung_Batterie=0"}));
  // A fault report with no data changes no point.
  EXPECT_TRUE(Report(Msg(0x27, 0, {})).empty());

  // In variant 1, each of the 16 bytes of a short group report carries one group, and 0x01 raises
  // two points per group, giving 16 x 2 = 32 telegrams.
  EXPECT_EQ(Report(Msg(0x3E, 0, Bytes(16, 0x01)), 1).size(), 32u);
  // A one-byte report clears only group 1's two points; groups 2 to 16 keep what the previous
  // report set.
  EXPECT_EQ(Report(Msg(0x3E, 0, {0x00}), 1),
            (Sent{"ABI_Status_MG_Ruhe_Offen_MG01=0", "ABI_Status_MG_Offen_Alarm_MG01=0"}));

  // Bit 0x80 in four summary bytes raises one alarm point each for areas 1 to 4. The two-byte
  // report that follows clears area 1, leaves area 2 unchanged and does not touch areas 3 and 4.
  EXPECT_EQ(Report(Msg(0x33, 0, {0x80, 0x80, 0x80, 0x80}), 1).size(), 4u);
  EXPECT_EQ(Report(Msg(0x33, 0, {0x00, 0x80}), 1), (Sent{"ABI_Status_SB_Alarm_SB01=0"}));
}

// expected_l is the L the function needs, which is data length + 3: 32 bytes for 0x20 give 35, 16
// for 0x21 give 19, 30 for 0x26 give 33, 4 for 0x10 give 7. An unknown function reports 0.
TEST_F(AbiPointsTest, ReportsOfTheWrongLengthOrUnknownFunctionChangeNothing) {
  struct Case {
    AbiMsg msg;
    AbiDecode result;
    int expected_l;
  } cases[] = {
      {Msg(0x20, 0, Zeros(31, {{0, 0x01}})), AbiDecode::kWrongLength, 35},
      {Msg(0x21, 0, Zeros(17, {{0, 0x01}})), AbiDecode::kWrongLength, 19},
      {Msg(0x26, 0, Zeros(16, {{0, 0x01}})), AbiDecode::kWrongLength, 33},
      {Msg(0x10, 0, {}), AbiDecode::kWrongLength, 7},
      {Msg(0x41, 0, {0x01}), AbiDecode::kUnknownFunction, 0},
  };
  for (const Case& c : cases) {
    const AbiDecoded d = abi_decode(c.msg, 0, status);
    EXPECT_EQ(d.result, c.result) << int(c.msg.F);
    EXPECT_EQ(d.expected_l, c.expected_l) << int(c.msg.F);
    EXPECT_EQ(d.tables, 0u);
  }
  std::vector<TelegramRecord> out;
  // Publishing every table (~0u) afterwards sends nothing, which proves that none of the refused
  // reports changed a point.
  abi_publish(status, ~0u, false, CMD_WRITE, kSender, out);
  EXPECT_TRUE(out.empty());
}

// The area report has already been published, so only the fault set by hand below is still marked
// changed.
TEST_F(AbiPointsTest, PeriodicRepublishSendsEveryPointOfTheVariant) {
  Report(Msg(0x20, 0, Zeros(32, {{0, 0x01}})));
  // Changed since the last publish, and not yet sent: goes as a write.
  status.faults[0].value = 1;
  std::vector<TelegramRecord> out;
  // Republishing sends every bound point of the variant. Points already published go as responses;
  // the one changed but unsent point goes as a write.
  abi_republish(status, 0, kSender, out);
  // Areas 15 x 20, zones of areas 1-8 5 x 8 x 8, faults 12, groups 6 x 240.
  EXPECT_EQ(out.size(), 300u + 320u + 12u + 1440u);
  int writes = 0;
  for (const TelegramRecord& t : out) {
    if (t.cmd == CMD_WRITE) {
      ++writes;
      EXPECT_EQ(units.Name(t), "ABI_Stoerung_Batterie");
    } else {
      EXPECT_EQ(t.cmd, CMD_RESPONSE);
    }
  }
  EXPECT_EQ(writes, 1);

  out.clear();
  // Variant 2 adds its short group and area summary points to the 632 points every variant shares;
  // variant 7 adds none.
  abi_republish(status, 2, kSender, out);
  // Short groups: the four named kinds of 64 groups; area summary 8 x 4.
  EXPECT_EQ(out.size(), 300u + 320u + 12u + 256u + 32u);
  out.clear();
  abi_republish(status, 7, kSender, out);
  EXPECT_EQ(out.size(), 300u + 320u + 12u);
}

// All units but one are left cleared, with no type or address, and a cleared unit is skipped on
// publish and on republish alike.
TEST(AbiPoints, PointsWithoutAUnitAreNeverPublished) {
  AbiStatus status;
  // Only the first area's armed point exists in the unit table.
  AbiStatus_Bind(status, [](const char* name, EibUnit& u) {
    EibUnit_Clear(u);
    if (std::strcmp(name, "ABI_Status_SB_Scharf_SB01") == 0) {
      u.Eis_Typ = 1;
      u.Addr_Write[0] = 5;
    }
  });
  std::vector<TelegramRecord> out;
  // All 0xFF bytes change every area point, yet only the single bound point produces a telegram.
  abi_decode(Msg(0x20, 0, Bytes(32, 0xFF)), 0, status);
  abi_publish(status, kAbiTableAreas, false, CMD_WRITE, kSender, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dst_addr[0], 5);
  out.clear();
  abi_republish(status, 0, kSender, out);
  EXPECT_EQ(out.size(), 1u);
}

// ------------------------------------------------------------ commands

class AbiCommandTest : public ::testing::Test {
 protected:
  AbiCommandTest() { AbiCommands_Bind(commands, units.Lookup()); }

  // "F N" or "88 a b c", "" when nothing is queued.
  std::string Write(int variant, const std::string& name, double value, uint8_t cmd = CMD_WRITE) {
    // An empty optional means nothing is queued. A command with three data bytes is the variant-0
    // form "88 a b c" and must have N 0; any other command must carry no data.
    const std::optional<AbiCommand> c = abi_command(commands, variant, units.Write(name, value, cmd));
    if (!c) return "";
    char text[32];
    if (c->count == 3) {
      std::snprintf(text, sizeof text, "%02X %02X %02X %02X", c->f, c->data[0], c->data[1], c->data[2]);
      EXPECT_EQ(c->n, 0);
    } else {
      EXPECT_EQ(c->count, 0);
      std::snprintf(text, sizeof text, "%02X %02X", c->f, c->n);
    }
    return text;
  }

  Units units;
  AbiCommands commands;
};

// In these rows the sent N or last data byte is the value minus one: Reset 7 gives N 06 in variant
// 1, and MG_Ein 12 gives 0B.
TEST_F(AbiCommandTest, WritesBecomeTheVariantsCommands) {
  struct Case {
    int variant;
    const char* point;
    double value;
    const char* queued;
  } cases[] = {
      {0, "ABI_Befehl_SB_Intern_S_US", 3, "88 10 20 02"},
      {0, "ABI_Befehl_Reset", 7, "88 00 01 00"},
      {1, "ABI_Befehl_Reset", 7, "93 06"},
      {0, "ABI_Befehl_SB_Schaltfunktion_Dauer_Aus_03", 1, "88 4A 61 00"},
      {2, "ABI_Befehl_SB_Schaltfunktion_Zeit_08", 2, "88 47 62 01"},
      {1, "ABI_Befehl_SB_Abstellen", 1, "92 00"},
      {2, "ABI_Befehl_MG_Ein", 12, "9C 0B"},
      {1, "ABI_Befehl_SB_Extern_Unscharf_Sperre_Ein", 4, "88 10 26 03"},
      {1, "ABI_Befehl_SB_UnScharf", 1, ""},
      {2, "ABI_Befehl_SB_Extern_Scharf", 1, ""},
      {0, "ABI_Befehl_SB_UnScharf", 1, "88 10 28 00"},
      // Another variant sends only the rows that variants 1 and 2 share with 0.
      {5, "ABI_Befehl_Meldebereich_Ein_Aus", 2, "88 20 40 01"},
      {5, "ABI_Befehl_SB_Gehtest_Ein", 2, ""},
      {0, "ABI_Befehl_SB_Intern_S_US", 0, ""},
      // Beyond a byte the number wraps; no value makes the conversion undefined.
      {0, "ABI_Befehl_MG_Ein", 257, "88 30 54 00"},
      {0, "ABI_Befehl_MG_Ein", -1, "88 30 54 FE"},
      {0, "ABI_Befehl_MG_Ein", 1e30, "88 30 54 FE"},
  };
  for (const Case& c : cases) EXPECT_EQ(Write(c.variant, c.point, c.value), c.queued) << c.point << " " << c.value;
}

// Each write of a toggle point sends the opposite of the previous one: 95 then 94 for internal
// arming, 96 then 94 for external arming, 97 then 98 for the walk test.
TEST_F(AbiCommandTest, TogglesAlternateAndArmingMarksEveryGroup) {
  EXPECT_EQ(Write(1, "ABI_Befehl_SB_Intern_S_US", 3), "95 02");
  EXPECT_EQ(Write(1, "ABI_Befehl_SB_Intern_S_US", 3), "94 02");
  EXPECT_EQ(Write(1, "ABI_Befehl_SB_Extern_S_US", 1), "96 00");
  EXPECT_EQ(Write(1, "ABI_Befehl_SB_Extern_S_US", 1), "94 00");
  EXPECT_EQ(Write(2, "ABI_Befehl_SB_Gehtest_Ein_Aus", 1), "97 00");
  EXPECT_EQ(Write(2, "ABI_Befehl_SB_Gehtest_Ein_Aus", 1), "98 00");
  // Arming set every group flag: the group toggle starts with "off".
  EXPECT_EQ(Write(1, "ABI_Befehl_MG_Ein_Aus", 5), "9D 04");
  EXPECT_EQ(Write(1, "ABI_Befehl_MG_Ein_Aus", 5), "9C 04");
  EXPECT_EQ(Write(1, "ABI_Befehl_MG_Ein_Aus", 64), "");
  EXPECT_EQ(Write(1, "ABI_Befehl_MG_Ein_Aus", -3), "");
  // A new start clears the flags.
  AbiCommands_Bind(commands, units.Lookup());
  EXPECT_EQ(Write(1, "ABI_Befehl_MG_Ein_Aus", 5), "9C 04");
}

TEST_F(AbiCommandTest, OnlyAWriteActsOtherCommandsStoreTheValue) {
  // A response stores the value in the command table but queues no command.
  EXPECT_EQ(Write(0, "ABI_Befehl_SB_Intern_S_US", 3, CMD_RESPONSE), "");
  EXPECT_EQ(commands.single[1].value, 3);
  EXPECT_EQ(Write(0, "ABI_Befehl_SB_Intern_S_US", 3, CMD_READ), "");
  // A telegram to an address no command point has.
  TelegramRecord t;
  // No number the Units lookup gives out in these tests maps to main group 31, so no command point
  // has this address.
  const uint8_t dst[3] = {31, 7, 255}, src[3] = {1, 1, 1};
  Netvar_From_Value(t, CMD_WRITE, dst, src, 1, 1);
  EXPECT_FALSE(abi_command(commands, 0, t).has_value());
}

}  // namespace
