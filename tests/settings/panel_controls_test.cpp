// Panel controls from the dialog files, and the 1520-byte control summary:
// its byte image and the rules by control type.
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/inifile.h"
#include "settings/panel_controls.h"
#include "settings/scene_timer_files.h"
#include "settings_fixture.h"

namespace {

// Reads a little-endian signed 32-bit value. The top byte is widened to uint32_t before the shift
// by 24, so a byte of 0x80 or more does not overflow an int shift.
int32_t le32s(const uint8_t* p) {
  return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}
// Builds the 64-bit pattern from eight little-endian bytes and copies it into a double. This gives
// the same value on any host whose double uses that 64-bit layout.
double le_double_at(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  double d;
  std::memcpy(&d, &v, sizeof d);
  return d;
}

// Lamp is listed twice, first with EIS 1 at 1:1:1 and then with EIS 9 at 9:9:9, so lookups show
// that the first unit of a name wins.
class PanelControls : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write_config("quorvan_eib_units.ini",
                     "[Lamp]\nEis_Typ=1\nAddr_Write=1:1:1\n[Dim]\nEis_Typ=6\nAddr_Write=1:1:2\n"
                     "[Temp]\nEis_Typ=5\nAddr_Write=2:3:4\n[Lamp]\nEis_Typ=9\nAddr_Write=9:9:9\n");
    s = dir.settings();
    s->Read_Eib_Units();
  }
  // Reads control n of a dialog text into a zeroed record.
  PanelControl read(const std::string& text, int n = 0) {
    // The text is written as dialog file 0 and parsed from the configuration directory.
    // Control_Record_Clear runs first, so keys missing from the text keep the cleared defaults.
    dir.write_config("quorvan_dlg_0.ini", text);
    CMyIniFileMem ini(dir.base().c_str(), "config_default/", "quorvan_dlg_0.ini");
    PanelControl c;
    Control_Record_Clear(c);
    Read_Control(*s, ini, n, c);
    return c;
  }

  SettingsDir dir;
  std::unique_ptr<CSettings> s;
};

TEST_F(PanelControls, ControlSectionIsRead) {
  // Typ 300 is stored as 300 mod 256 = 44, and "0,5" with a comma reads as 0.5. The plain
  // Eib_Unit_Name key fills slot 0, so Eib_Unit_Name_0 ("never") is not used.
  const PanelControl c = read(
      "[Control_0]\nUseIt=1\nTyp=300\nFactor=0,5\nName=" + std::string(300, 'n') + "\n"
      "Eib_Unit_Name=Lamp\nEib_Unit_Name_1=#21.5\nEib_Unit_Name_4=Nowhere\nEib_Unit_Name_0=never\n"
      "Eib_Unit_Hide=Temp\nParam_Float_15=2.5\nParam_Str_3=abc\nBg_Color_On=255\nAndroidPage=2\n");
  EXPECT_EQ(c.UseIt, 1);
  EXPECT_EQ(c.Typ, 44);  // low 8 bits of 300
  EXPECT_DOUBLE_EQ(c.Factor, 0.5);
  EXPECT_EQ(std::strlen(c.Name), 254u);
  EXPECT_STREQ(c.Eib_Unit_Name[0], "Lamp");
  EXPECT_EQ(c.Eib_Unit[0].Eis_Typ, 1);  // the first unit of that name
  EXPECT_EQ(c.Eib_Unit[0].Addr_Write[2], 1);
  // A name with no matching unit keeps its text but gets EIS type 0 and no address.
  EXPECT_STREQ(c.Eib_Unit[1].Name, "#21.5");
  EXPECT_EQ(c.Eib_Unit[1].Eis_Typ, 0);
  EXPECT_EQ(c.Eib_Unit[1].Addr_Write[0], 0);
  EXPECT_STREQ(c.Eib_Unit[4].Name, "Nowhere");
  EXPECT_EQ(c.Eib_Unit[4].Eis_Typ, 0);
  // No key names slot 2, so it stays empty.
  EXPECT_STREQ(c.Eib_Unit[2].Name, "");
  // The hide unit is resolved through the same table: Temp has EIS 5.
  EXPECT_EQ(c.Eib_Unit_Hide.Eis_Typ, 5);
  EXPECT_STREQ(c.Eib_Unit_Disable.Name, "");
  EXPECT_DOUBLE_EQ(c.Param_Float[15], 2.5);
  EXPECT_STREQ(c.Param_Str[3], "abc");
  EXPECT_EQ(c.Bg_Color_On, 255u);
  EXPECT_EQ(c.Bg_Color_Off, 0xffffffu);
  // Defaults of the keys not given.
  EXPECT_EQ(c.Active, 1);
  EXPECT_EQ(c.TextAlignV, 1);
  EXPECT_EQ(c.FrameWidth, 1);
  EXPECT_EQ(c.Opacity, 100);
  EXPECT_DOUBLE_EQ(c.Zoom, 100.0);
  EXPECT_DOUBLE_EQ(c.Step, 1.0);
  EXPECT_DOUBLE_EQ(c.MaxValue, 255.0);
  EXPECT_STREQ(c.Font_Name, "Sans Seriv");
  EXPECT_EQ(c.Font_Size, 12);
  EXPECT_EQ(c.Font_Weight, 50);

  // Factor=0 and a missing Factor both give 1.0.
  for (const char* factor : {"Factor=0\n", ""}) {
    EXPECT_DOUBLE_EQ(read(std::string("[Control_0]\nUseIt=1\n") + factor).Factor, 1.0) << factor;
  }
}

// UseIt 0 makes Read_Control return 0 without writing the record. The caller's Name and Active
// survive, and the file's Name and Active are ignored.
TEST_F(PanelControls, UnusedControlLeavesTheRecordAsPassed) {
  dir.write_config("quorvan_dlg_0.ini", "[Control_0]\nUseIt=0\nName=x\nActive=0\n");
  CMyIniFileMem ini(dir.base().c_str(), "config_default/", "quorvan_dlg_0.ini");
  PanelControl c;
  Control_Record_Clear(c);
  std::strcpy(c.Name, "caller");
  c.Active = 7;
  EXPECT_EQ(Read_Control(*s, ini, 0, c), 0);
  EXPECT_STREQ(c.Name, "caller");
  EXPECT_EQ(c.Active, 7);
  EXPECT_EQ(Read_Control(*s, ini, 1, c), 0);  // a missing section reads as UseIt 0
}

// File 0 holds ten controls with control 4 unused. File 1 holds one control, file 2 is missing,
// and file 3 exists.
TEST_F(PanelControls, DialogFilesEndAtTheFirstGap) {
  std::string ten;
  for (int n = 0; n < 10; ++n) {
    ten += "[Control_" + std::to_string(n) + "]\nUseIt=" + (n == 4 ? "0" : "1") + "\nName=a" + std::to_string(n) + "\n";
  }
  dir.write_config("quorvan_dlg_0.ini", ten);
  dir.write_config("quorvan_dlg_1.ini", "[Control_0]\nUseIt=1\nName=b0\n");
  dir.write_config("quorvan_dlg_3.ini", "[Control_0]\nUseIt=1\nName=never\n");
  std::vector<PanelControl> controls(2);
  EXPECT_EQ(Read_Dialog_Files(*s, controls), 2);
  // The two records passed in are replaced by five: controls 0 to 3 of file 0 (a5 to a9 sit past
  // the unused control 4) and control 0 of file 1. File 3, past the missing file 2, is not read.
  ASSERT_EQ(controls.size(), 5u);
  EXPECT_STREQ(controls[0].Name, "a0");
  EXPECT_STREQ(controls[3].Name, "a3");
  EXPECT_STREQ(controls[4].Name, "b0");
}

TEST(ControlSummaryImage, SizeAndOffsets) {
  ControlSummary sum;
  Control_Summary_Clear(sum);
  sum.Page = 3;
  sum.Typ = 1;
  sum.Bg_Color_Off = 0x11223344;
  sum.Factor = 1.5;
  sum.MaxValue = -2.0;
  sum.Eis_Typ[4] = 9;
  sum.Addr[4][0] = 7;
  sum.Addr[4][2] = 8;
  // Caption_On is filled to its full length with no NUL, so bytes 104 to 167 are all 'c' and the
  // next field starts clean at 168.
  std::memset(sum.Caption_On, 'c', sizeof sum.Caption_On);
  std::memcpy(sum.Caption_Mask, "m", 1);
  sum.Font_Color_Off = 0xabcdef;
  sum.Number[15] = 42.0;
  std::memset(sum.Text[15], 't', sizeof sum.Text[15]);
  uint8_t out[kControlSummarySize];
  ControlSummary_ToBytes(sum, out);
  // The assert ties kControlSummarySize to 1520 at compile time.
  static_assert(sizeof out == 1520, "wire size");
  // Page is at offset 0, Typ at 4, Bg_Color_Off at 24, and the Factor double at 28.
  EXPECT_EQ(le32s(out + 0), 3);
  EXPECT_EQ(le32s(out + 4), 1);
  EXPECT_EQ(static_cast<uint32_t>(le32s(out + 24)), 0x11223344u);
  EXPECT_DOUBLE_EQ(le_double_at(out + 28), 1.5);
  EXPECT_DOUBLE_EQ(le_double_at(out + 76), -2.0);
  // Eis_Typ uses one byte per slot from offset 84, so slot 4 is at 88. Addr follows from 89 with
  // three bytes per slot, so slot 4 spans 101 to 103.
  EXPECT_EQ(out[88], 9);
  EXPECT_EQ(out[101], 7);
  EXPECT_EQ(out[103], 8);
  EXPECT_EQ(out[104], 'c');
  EXPECT_EQ(out[167], 'c');  // a full text has no NUL
  EXPECT_EQ(out[168], 0);
  EXPECT_EQ(out[296], 'm');
  EXPECT_EQ(static_cast<uint32_t>(le32s(out + 364)), 0xabcdefu);
  // Number starts at 368 with 8 bytes per entry, so entry 15 is at 488. Text follows from 496 with
  // 64 bytes per slot, so Text[15] ends at 1519, the last byte, and 1455 is the untouched end of
  // Text[14].
  EXPECT_DOUBLE_EQ(le_double_at(out + 368 + 15 * 8), 42.0);
  EXPECT_EQ(out[1455], 0);
  EXPECT_EQ(out[1456], 't');
  EXPECT_EQ(out[1519], 't');
}

TEST_F(PanelControls, SummaryGenericFillAndTypes) {
  struct Case {
    int typ;
    int page;
    bool built;
    int sent_typ;
  };
  // Type 31 is sent as 1, type 29 as 0, and types 0 and 21 unchanged. Types 5 and 7 are refused,
  // and so is a control with AndroidPage 0.
  const Case cases[] = {
      {0, 1, true, 0},   {31, 1, true, 1},  {29, 2, true, 0}, {21, 1, true, 21},
      {5, 1, false, 0},  {7, 1, false, 0},  {1, 0, false, 0},
  };
  LogicBlockLookup blocks(*s);
  for (const Case& k : cases) {
    // The 100-character caption and Param_Str_0 show the 64-byte cut. The password "pw" is short
    // enough to keep its NUL.
    PanelControl c = read("[Control_0]\nUseIt=1\nTyp=" + std::to_string(k.typ) + "\nAndroidPage=" +
                          std::to_string(k.page) + "\nEib_Unit_Name_2=Temp\nCaption=" + std::string(100, 'x') +
                          "\nPassword=pw\nParam_Str_0=" + std::string(100, 's') + "\nStep=0.5\n");
    ControlSummary sum;
    ASSERT_EQ(Control_Summary_Build(c, nullptr, blocks, sum), k.built) << k.typ;
    if (!k.built) continue;
    // AndroidPage counts from 1 and the summary page from 0: AndroidPage 2 gives Page 1.
    EXPECT_EQ(sum.Page, k.page - 1);
    EXPECT_EQ(sum.Typ, k.sent_typ);
    EXPECT_DOUBLE_EQ(sum.Step, 0.5);
    EXPECT_DOUBLE_EQ(sum.Factor, 1.0);
    // Eib_Unit_Name_2=Temp fills slot 2 with EIS 5 and address 2:3:4, so Addr[2][1] is 3.
    EXPECT_EQ(sum.Eis_Typ[2], 5);
    EXPECT_EQ(sum.Addr[2][1], 3);
    EXPECT_EQ(std::string(sum.Caption, 64), std::string(64, 'x'));
    EXPECT_EQ(std::string(sum.Password, 3), std::string("pw\0", 3));
    EXPECT_EQ(std::string(sum.Text[0], 64), std::string(64, 's'));
    // Param_Str_1 was not given, so Text[1] starts with a NUL.
    EXPECT_EQ(sum.Text[1][0], 0);
  }
}

TEST_F(PanelControls, SummaryTypeRules) {
  LogicBlockLookup blocks(*s);
  ControlSummary sum;

  // A long text over two slots.
  PanelControl text = read("[Control_0]\nUseIt=1\nTyp=9\nAndroidPage=1\nParam_Str_0=" + std::string(64, 'a') +
                           std::string(70, 'b') + "\nParam_Str_1=lost\n");
  // Param_Str_0 holds 134 characters. Text[0] takes the 64 'a's, Text[1] the first 64 of the 70
  // 'b's, and the last 6 are dropped. Param_Str_1 ("lost") is not used for Text[1].
  ASSERT_TRUE(Control_Summary_Build(text, nullptr, blocks, sum));
  EXPECT_EQ(std::string(sum.Text[1], 64), std::string(64, 'b'));

  // A time switch: program 40 is taken as program 0.
  std::vector<TimerProgram> programs(kTimerPrograms);
  for (TimerProgram& p : programs) TimerProgram_Clear(p);
  programs[0].UseYearTimer = 1;
  programs[0].Time_On[2] = TimerTime{6, 30, 0};
  programs[0].Time_Off[2] = TimerTime{22, 15, 0};
  programs[0].WeekDays[2] = 0x3e;
  programs[0].On_Off_Enable[2] = 1;
  std::memset(programs[0].Caption_On_Off[2], 'k', 100);
  // Param_Float_0 (40) picks the program and Param_Float_1 the channel, 2. Only channel 2 of
  // program 0 holds times, a mask and a caption.
  PanelControl clock = read("[Control_0]\nUseIt=1\nTyp=17\nAndroidPage=1\nParam_Float_0=40\nParam_Float_1=2\n"
                            "Param_Float_3=7\nParam_Float_4=8\nParam_Str_0=" + std::string(80, 'g') + "\n");
  ASSERT_TRUE(Control_Summary_Build(clock, programs.data(), blocks, sum));
  // The channel's on time 6:30 and off time 22:15 land in Number[2] to [5], and the weekday mask
  // 0x3e in [6]. Param_Float_3 and 4 (7 and 8) land in [10] and [11].
  const double numbers[] = {40, 2, 6, 30, 22, 15, 0x3e, 0, 1, 1, 7, 8};
  for (int i = 0; i < 12; ++i) EXPECT_DOUBLE_EQ(sum.Number[i], numbers[i]) << i;
  // Of the channel's 100 'k' characters, 63 reach Text[0].
  EXPECT_EQ(std::string(sum.Text[0], 63), std::string(63, 'k'));
  EXPECT_EQ(sum.Text[0][63], 'g');  // the generic fill stays in the last byte

  // A heating control: its units come from the logic block of that name.
  dir.write_config("quorvan_logic_gui.ini",
                   "[Control_0]\nUseIt=1\nTyp=13\nName=Other\n"
                   "[Control_1]\nUseIt=1\nTyp=13\nName=Bath\nEibUnitOut_0=Dim\nEibUnitOut_1=Lamp\n"
                   "EibUnitIn_0=Temp\nEibUnitIn_1=Lamp\nEibUnitIn_3=Dim\nEibUnitIn_11=Temp\n");
  PanelControl heat = read("[Control_0]\nUseIt=1\nTyp=23\nAndroidPage=1\nParam_Str_0=Bath\n");
  ASSERT_TRUE(Control_Summary_Build(heat, nullptr, blocks, sum));
  EXPECT_EQ(sum.Eis_Typ[0], 14);  // EIS 6 is sent as 14
  EXPECT_EQ(sum.Addr[0][2], 2);
  EXPECT_EQ(sum.Eis_Typ[1], 1);
  EXPECT_EQ(sum.Eis_Typ[3], 5);
  EXPECT_EQ(sum.Addr[3][2], 4);
  EXPECT_EQ(sum.Eis_Typ[4], 0);
  // Each text is a unit's main, middle and sub group and EIS type as three digits each. Dim at
  // 1:1:2 with EIS 6 gives "001001002006", which keeps EIS 6 even though Eis_Typ sends 14. An
  // all-zero text marks an empty slot.
  EXPECT_STREQ(sum.Text[0], "001001002006");
  EXPECT_STREQ(sum.Text[1], "000000000000");
  EXPECT_STREQ(sum.Text[8], "001001001001");
  EXPECT_STREQ(sum.Text[9], "002003004005");

  PanelControl missing = read("[Control_0]\nUseIt=1\nTyp=23\nAndroidPage=1\nParam_Str_0=Garage\n");
  // Naming a block that is not in the logic file makes the build fail.
  EXPECT_FALSE(Control_Summary_Build(missing, nullptr, blocks, sum));
  // With no block named, the heating control uses the generic fill, so slot 0 takes Lamp with EIS
  // 1.
  PanelControl generic = read("[Control_0]\nUseIt=1\nTyp=23\nAndroidPage=1\nEib_Unit_Name=Lamp\n");
  ASSERT_TRUE(Control_Summary_Build(generic, nullptr, blocks, sum));
  EXPECT_EQ(sum.Eis_Typ[0], 1);
}

}  // namespace
