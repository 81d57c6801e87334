// The web app's export of the panel controls, its value texts, page lists
// and the log-in comparison.
#include "server/app_servers/webapp_export.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/app_servers/webapp_json.h"
#include "settings/scene_timer_files.h"

namespace {

// Checks the web app's export of panel controls: name sanitizing, value texts, page lists, the
// JSON message built for each control, and the write rules that follow from that export.
// FakeBlocks answers the block lookup that room-controller controls link to, and control() builds
// one used control per call. WEBAPP_build_export turns a control list into messages ordered by
// page plus an address list. Its Address_Access, Clock_Access and Address_Pin_Name answers depend
// on the pages a user may see, whether the user sees all, and the PIN sent. The last test checks
// the log-in secret comparison against a fixed-size field.
class FakeBlocks : public WebappBlockSource {
 public:
  // Find matches only when both this type and name equal the request; the default of -1 matches no
  // request in these tests.
  int typ = -1;
  std::string name;
  bool every_unit = false;  // inputs 3/0/j and outputs 3/1/j
  // On a match, all 16 inputs and outputs are cleared before any address is set, so units the fake
  // does not name read as 0/0/0.
  bool Find(int t, const char* n, EibUnit (&in)[16], EibUnit (&out)[16]) override {
    if (t != typ || name != n) return false;
    for (int j = 0; j < 16; ++j) {
      EibUnit_Clear(in[j]);
      EibUnit_Clear(out[j]);
      if (every_unit) {
        in[j].Addr_Write[0] = out[j].Addr_Write[0] = 3;
        out[j].Addr_Write[1] = 1;
        in[j].Addr_Write[2] = out[j].Addr_Write[2] = static_cast<uint8_t>(j);
      }
    }
    // Every-unit mode sets all 32 addresses, so it skips the two-address default below.
    if (every_unit) return true;
    // Default mode links one input and one output, so a test can see which control member is read
    // from the input side and which from the output side.
    in[0].Addr_Write[0] = 3;   // 3/0/0
    out[4].Addr_Write[2] = 9;  // 0/0/9
    return true;
  }
};

// Returns a copy of a single static record. Clearing it on each call keeps fields set for an
// earlier control from leaking into the next one.
PanelControl control(int typ, int page, const char* name) {
  static PanelControl c;
  Control_Record_Clear(c);
  c.UseIt = 1;
  c.Typ = static_cast<uint8_t>(typ);
  c.AndroidPage = page;
  // At most sizeof Name - 1 bytes are copied, so the last byte keeps the value
  // Control_Record_Clear left there.
  std::strncpy(c.Name, name, sizeof c.Name - 1);
  return c;
}

// Latin-1 umlauts fold to one ASCII letter, UTF-8 bytes and punctuation each become one
// underscore, and plain letters, digits and underscores pass through.
TEST(WebappExport, SanitizedNames) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"K\xFC"
       "che",
       "Kuche"},  // Latin-1
      {"K\xC3\xBC"
       "che",
       "K__che"},  // UTF-8: one underscore per byte
      {"\xC4\xD6\xDC\xDF\xE4\xF6", "aOUsao"},
      {"a-b c&d:e=f/g\\h", "a_b_c_d_e_f_g_h"},
      {"Zone_1.2", "Zone_1_2"},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    WEBAPP_sanitize_name(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(WebappExport, UnitValueTexts) {
  EibUnit u;
  EibUnit_Clear(u);
  u.Eis_Typ = 5;
  EibUnit_Set_Value(u, 21.5);
  // With Eis_Typ 5 the number is written with six decimals, so 21.5 gives "21.500000".
  EXPECT_EQ(WEBAPP_unit_value_text(u), "21.500000");
  u.Eis_Typ = 15;
  // All 14 bytes are filled, so the text must stop at the field's end rather than at a terminator.
  std::memcpy(u.Value, "ABCDEFGHIJKLMN", 14);  // full field, no terminator
  EXPECT_EQ(WEBAPP_unit_value_text(u), "ABCDEFGHIJKLMN");
  EibUnit_Clear(u);
  u.Eis_Typ = 1;
  EibUnit_Set_Value(u, 1);
  EXPECT_EQ(WEBAPP_unit_value_text(u), "1");
}

TEST(WebappExport, PageListsAndRights) {
  // Commas, semicolons and blanks all separate entries, so "1,3;4 7" gives 1, 3, 4, 7.
  EXPECT_EQ(WEBAPP_page_list("1,3;4 7"), (std::vector<int>{1, 3, 4, 7}));
  // An empty text gives an empty list, and an empty list admits every page (see page_in with {}
  // below).
  EXPECT_TRUE(WEBAPP_page_list("").empty());
  // A list that names no page grants none (page 0 is never exported).
  EXPECT_EQ(WEBAPP_page_list(",; ;"), (std::vector<int>{0}));
  // A text with no number also collapses to {0}, so a garbled list grants no page either.
  EXPECT_EQ(WEBAPP_page_list("x"), (std::vector<int>{0}));
  EXPECT_TRUE(WEBAPP_page_in({}, 9));
  EXPECT_FALSE(WEBAPP_page_in({2, 5}, 3));

  // Controls on pages 3, 0 and 1: the page-0 control is dropped, and the rest come out sorted by
  // page, so "a" (page 1) comes before "c" (page 3).
  std::vector<PanelControl> controls{control(1, 3, "c"), control(1, 0, "hidden"), control(1, 1, "a")};
  controls[0].Eib_Unit[0].Addr_Write[0] = 1;
  controls[0].Eib_Unit[0].Addr_Write[2] = 3;
  FakeBlocks blocks;
  auto exp = WEBAPP_build_export(controls, blocks, nullptr);
  ASSERT_EQ(exp->messages.size(), 2u);  // page 0 is not exported
  EXPECT_EQ(WEBAPP_json_get(exp->messages[0], "str_name"), "a");
  EXPECT_EQ(exp->message_pages, (std::vector<int>{1, 3}));
  // 1/0/3 is the write unit of control "c" on page 3, so only a page set that holds 3, or the
  // empty all-pages set, allows it.
  const uint8_t addr[3] = {1, 0, 3};
  EXPECT_TRUE(exp->Address_Allowed(addr, {3}));
  EXPECT_TRUE(exp->Address_Allowed(addr, {}));
  EXPECT_FALSE(exp->Address_Allowed(addr, {1}));
}

TEST(WebappExport, LinkedRoomControllerAndTimeSwitch) {
  FakeBlocks blocks;
  blocks.typ = 14;
  blocks.name = "RR1";
  WebappExport exp;
  // The control links to a block through Param_Str[0]; with "RR9" no block matches, so its block
  // fields stay empty.
  PanelControl c = control(16, 2, "room");
  std::strcpy(c.Param_Str[0], "RR9");
  std::string plain = WEBAPP_control_to_json(c, blocks, nullptr, exp);
  EXPECT_EQ(WEBAPP_json_get(plain, "rr_addr_ist_raum"), "");
  std::strcpy(c.Param_Str[0], "RR1");
  std::string linked = WEBAPP_control_to_json(c, blocks, nullptr, exp);
  // Input 0 of block RR1 (3/0/0) feeds the operating mode and output 4 (0/0/9) feeds the current
  // info. An input that Find left unset is written as "0/0/0".
  EXPECT_EQ(WEBAPP_json_get(linked, "rr_addr_soll_betriebsart"), "3/0/0");
  EXPECT_EQ(WEBAPP_json_get(linked, "rr_addr_soll_akt_info"), "0/0/9");
  EXPECT_EQ(WEBAPP_json_get(linked, "rr_addr_soll_heizen_kuehlen"), "0/0/0");
  // Both calls share exp, so this count covers both; it matches the two addresses that Find sets.
  EXPECT_EQ(exp.address_list.size(), 2u);

  static TimerProgram programs[kTimerPrograms];
  for (auto& p : programs) TimerProgram_Clear(p);
  programs[4].Time_On[7].Hour = 6;
  programs[4].WeekDays[7] = 0x41;
  std::strcpy(programs[4].Caption_On_Off[7], "Morning");
  PanelControl clock = control(17, 1, "clock");
  // Param_Float[0] selects timer program 4 (4.9 is cut down to 4) and Param_Float[1] selects entry
  // 7 of it.
  clock.Param_Float[0] = 4.9;
  clock.Param_Float[1] = 7;
  std::string msg = WEBAPP_control_to_json(clock, blocks, programs, exp);
  EXPECT_EQ(WEBAPP_json_get(msg, "time_on_h"), "6");
  // WeekDays 0x41 has bits 0 and 6 set, so weekday_0 and weekday_6 are true and the others false.
  EXPECT_EQ(WEBAPP_json_get(msg, "weekday_0"), "true");
  EXPECT_EQ(WEBAPP_json_get(msg, "weekday_6"), "true");
  EXPECT_EQ(WEBAPP_json_get(msg, "weekday_1"), "false");
  EXPECT_EQ(WEBAPP_json_get(msg, "name"), "Morning");
  // The clock on page 1 shows only program 4, entry 7, so a writer on page 1 may change that entry
  // but not entry 6.
  EXPECT_EQ(exp.Clock_Access(4, 7, {1}, false, ""), WebappAccess::kAllowed);
  EXPECT_EQ(exp.Clock_Access(4, 6, {1}, false, ""), WebappAccess::kDenied);
}

// A web user sees every unit of the block its room controller shows, and
// writes only those the control names: not the valve output, not an input
// that no member names.
TEST(WebappExport, WebUsersWriteWhatTheirControlsName) {
  FakeBlocks blocks;
  blocks.typ = 14;
  blocks.name = "RR1";
  blocks.every_unit = true;
  std::vector<PanelControl> controls{control(16, 2, "room")};
  std::strcpy(controls[0].Param_Str[0], "RR1");
  controls[0].Eib_Unit[0].Addr_Write[0] = 4;  // 4/0/0, the control's own unit
  auto exp = WEBAPP_build_export(controls, blocks, nullptr);
  // 16 block inputs plus 16 block outputs plus the control's own 4/0/0 give 33.
  EXPECT_EQ(exp->address_list.size(), 33u);  // all 32 block units feed the values
  const struct {
    const char* what;
    uint8_t addr[3];
    WebappAccess user, root;
  } cases[] = {
      {"own unit", {4, 0, 0}, WebappAccess::kAllowed, WebappAccess::kAllowed},
      {"operating mode, input 0", {3, 0, 0}, WebappAccess::kAllowed, WebappAccess::kAllowed},
      {"heating or cooling, input 6", {3, 0, 6}, WebappAccess::kAllowed, WebappAccess::kAllowed},
      {"set point shown, output 4", {3, 1, 4}, WebappAccess::kAllowed, WebappAccess::kAllowed},
      {"valve, output 0", {3, 1, 0}, WebappAccess::kDenied, WebappAccess::kAllowed},
      {"input 9, named by no member", {3, 0, 9}, WebappAccess::kDenied, WebappAccess::kAllowed},
  };
  for (const auto& c : cases) {
    // Reading is allowed for every case; only the write check below tells the named units apart
    // from the others.
    EXPECT_TRUE(exp->Address_Allowed(c.addr, {2})) << c.what;
    EXPECT_EQ(exp->Address_Access(c.addr, {2}, false, ""), c.user) << c.what;
    // A user with all pages may write every unit, including the valve output and unnamed inputs.
    EXPECT_EQ(exp->Address_Access(c.addr, {}, true, ""), c.root) << c.what;
  }
}

// A control's PIN never leaves the server; a write to what only PIN
// controls show needs one of their PINs, whoever writes.
TEST(WebappExport, PinProtectedControls) {
  std::vector<PanelControl> controls{control(1, 1, "alarm"), control(1, 2, "alarm2"), control(1, 2, "light"),
                                     control(17, 1, "clock")};
  std::strcpy(controls[0].Password, "1234");
  std::strcpy(controls[1].Password, "9999");
  std::strcpy(controls[3].Password, "1234");
  controls[0].Eib_Unit[0].Addr_Write[2] = 1;  // 0/0/1: PIN controls only
  controls[1].Eib_Unit[0].Addr_Write[2] = 1;
  controls[2].Eib_Unit[0].Addr_Write[2] = 2;  // 0/0/2: no PIN
  controls[3].Param_Float[0] = 2;
  FakeBlocks blocks;
  auto exp = WEBAPP_build_export(controls, blocks, nullptr);
  // The PIN text must appear in no message, not even inside another field.
  for (const std::string& m : exp->messages) EXPECT_EQ(m.find("1234"), std::string::npos) << m;
  EXPECT_EQ(WEBAPP_json_get(exp->messages[0], "str_password"), kWebappPinMask);
  // Messages are ordered by page, so index 3 is "light" (page 2), which has no PIN, and its field
  // stays empty.
  EXPECT_EQ(WEBAPP_json_get(exp->messages[3], "str_password"), "");

  const uint8_t alarm[3] = {0, 0, 1}, light[3] = {0, 0, 2}, other[3] = {0, 0, 3};
  const struct {
    const uint8_t (&addr)[3];
    std::vector<int> pages;
    bool all;
    const char* pin;
    WebappAccess want;
  } cases[] = {
      {alarm, {}, true, "", WebappAccess::kPinNeeded},  // root too
      {alarm, {}, true, "1234", WebappAccess::kAllowed},
      {alarm, {}, true, "9999", WebappAccess::kAllowed},      // the other control's PIN
      {alarm, {1}, false, "9999", WebappAccess::kPinNeeded},  // that control is not on page 1
      {alarm, {1}, false, "123", WebappAccess::kPinNeeded},
      {alarm, {3}, false, "1234", WebappAccess::kDenied},
      {light, {2}, false, "", WebappAccess::kAllowed},
      {other, {}, true, "", WebappAccess::kAllowed},  // root: a unit no control shows
      {other, {}, false, "", WebappAccess::kDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pin) + " " + std::to_string(c.addr[2]));
    EXPECT_EQ(exp->Address_Access(c.addr, c.pages, c.all, c.pin), c.want);
  }
  // The clock on page 1 shows program 2, entry 0, and carries PIN 1234, so writing that entry
  // needs the PIN.
  EXPECT_EQ(exp->Clock_Access(2, 0, {1}, false, ""), WebappAccess::kPinNeeded);
  EXPECT_EQ(exp->Clock_Access(2, 0, {1}, false, "1234"), WebappAccess::kAllowed);
}

// What a write with a PIN guesses at: the controls that share a PIN share
// its name, whichever of them a write goes to; another PIN has another
// name, also where its control shows the same place first.
TEST(WebappExport, ControlsSharingAPinShareItsName) {
  std::vector<PanelControl> controls{control(1, 1, "alarm"),  control(1, 2, "alarm2"), control(1, 1, "door"),
                                     control(17, 1, "clock"), control(1, 1, "garage"), control(1, 1, "light")};
  std::strcpy(controls[0].Password, "1234");
  std::strcpy(controls[1].Password, "9999");
  std::strcpy(controls[2].Password, "1234");
  std::strcpy(controls[3].Password, "1234");
  std::strcpy(controls[4].Password, "5555");
  controls[0].Eib_Unit[0].Addr_Write[2] = 1;  // 0/0/1: both alarms
  controls[1].Eib_Unit[0].Addr_Write[2] = 1;
  controls[2].Eib_Unit[0].Addr_Write[2] = 4;
  controls[3].Param_Float[0] = 2;
  controls[4].Eib_Unit[0].Addr_Write[2] = 5;
  controls[5].Eib_Unit[0].Addr_Write[2] = 6;
  FakeBlocks blocks;
  auto exp = WEBAPP_build_export(controls, blocks, nullptr);
  const uint8_t alarm[3] = {0, 0, 1}, door[3] = {0, 0, 4}, garage[3] = {0, 0, 5}, light[3] = {0, 0, 6};
  // alarm, door and the clock share PIN 1234, and all three get the same name, 0/0/1. PIN 5555
  // gets its own name, 0/0/5.
  EXPECT_EQ(exp->Address_Pin_Name(alarm, {1}, false), "0/0/1");
  EXPECT_EQ(exp->Address_Pin_Name(door, {1}, false), "0/0/1");
  EXPECT_EQ(exp->Clock_Pin_Name(2, 0, {1}, false), "0/0/1");
  EXPECT_EQ(exp->Address_Pin_Name(garage, {1}, false), "0/0/5");
  // On page 2 the alarm's PIN is 9999, whose control also shows 0/0/1 first, so " #2" keeps its
  // name apart from the 1234 name.
  EXPECT_EQ(exp->Address_Pin_Name(alarm, {2}, false), "0/0/1 #2");
  // With all pages, both PINs that guard 0/0/1 are named, joined by " and ".
  EXPECT_EQ(exp->Address_Pin_Name(alarm, {}, true), "0/0/1 and 0/0/1 #2");
  // A unit with no PIN control, or whose PIN control is off the visible pages, gets an empty name.
  EXPECT_EQ(exp->Address_Pin_Name(light, {1}, false), "");
  EXPECT_EQ(exp->Address_Pin_Name(door, {2}, false), "");
}

TEST(WebappLogin, SecretComparison) {
  char stored[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};  // full field, no terminator
  // The stored field fills all 8 bytes, so the comparison is bounded by the size passed, and the
  // length must match exactly: one character short or one extra fails.
  EXPECT_TRUE(WEBAPP_secret_equal("abcdefgh", stored, sizeof stored));
  EXPECT_FALSE(WEBAPP_secret_equal("abcdefg", stored, sizeof stored));
  EXPECT_FALSE(WEBAPP_secret_equal("abcdefghi", stored, sizeof stored));
  // An empty stored field matches only an empty secret.
  EXPECT_TRUE(WEBAPP_secret_equal("", "", 1));
  EXPECT_FALSE(WEBAPP_secret_equal("x", "", 1));
}

}  // namespace
