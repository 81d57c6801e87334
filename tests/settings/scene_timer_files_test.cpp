// Scene and time-switch files: the 5788-byte program image, the readers'
// defaults and edge cases, and write/read round trips.
#include "settings/scene_timer_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "foundation/inifile.h"
#include "settings/unit_table.h"
#include "settings_fixture.h"

namespace {

// Reads an unsigned little-endian 32-bit value at byte offset at. The top byte is widened before
// the shift by 24.
uint32_t le32_at(const uint8_t* b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Value-initialised, so every field not set here is zero.
EibUnit make_unit(const char* name, uint8_t main, uint8_t middle, uint8_t sub, uint8_t eis) {
  EibUnit u{};
  EibUnit_Set_Name(u, name);
  u.Addr_Write[0] = main;
  u.Addr_Write[1] = middle;
  u.Addr_Write[2] = sub;
  u.Eis_Typ = eis;
  return u;
}

// One field is set in each region of a cleared program, and the checks pin the 5788-byte layout:
// UseIt at 0, UseYearTimer at 4, Caption at 8 padded to 264, and so on through the sixteen
// 163-byte units that end the image.
TEST(TimerProgramImage, FieldsSitAtTheirOffsets) {
  namespace off = timer_program_offset;
  auto p = std::make_unique<TimerProgram>();
  TimerProgram_Clear(*p);
  p->UseIt = 1;
  p->UseYearTimer = 0x01020304;
  std::memset(p->Caption, 'C', sizeof p->Caption);  // unterminated: the image still ends at 254
  p->Time_On[1] = {8, 5, 9};
  p->Time_Off[7].Second = 59;
  p->Send_Zykl_Off[2] = -2;
  std::strcpy(p->Caption_On_Off[3], "Licht");
  p->Eib_Value_Off[2] = 1.5;
  p->On_Off_Enable[7] = 1;
  p->WeekDays[4] = 62;
  p->Days[5][3] = 1;
  p->State[6] = 1;
  p->Lock_Active[1] = 1;
  p->Eib_Unit[0] = make_unit("Out", 1, 2, 3, 1);
  p->Eib_Unit_Sperre[7] = make_unit("Lock", 4, 5, 6, 1);

  uint8_t b[kTimerProgramSize];
  TimerProgram_ToBytes(*p, b);
  EXPECT_EQ(sizeof b, 5788u);
  EXPECT_EQ(le32_at(b, 0), 1u);
  EXPECT_EQ(le32_at(b, 4), 0x01020304u);
  // Bytes 8 to 261 carry 254 'C's, and the 255th byte of the field is a NUL even though the
  // record's caption had none.
  EXPECT_EQ(b[8], 'C');
  EXPECT_EQ(b[8 + 253], 'C');
  EXPECT_EQ(b[8 + 254], 0);  // terminated inside the field
  EXPECT_EQ(b[263], 0);      // padding
  // Time_On starts at 264, and each TimerTime is three 4-byte ints (Hour, Minute, Second). So
  // channel 1 starts at 276 with 8, 5 and 9.
  EXPECT_EQ(le32_at(b, 264 + 12), 8u);
  EXPECT_EQ(le32_at(b, 264 + 12 + 4), 5u);
  EXPECT_EQ(le32_at(b, 264 + 12 + 8), 9u);
  // Time_Off follows at 360 = 264 + 8 × 12. Channel 7's Second is at 360 + 84 + 8.
  EXPECT_EQ(le32_at(b, 360 + 7 * 12 + 8), 59u);
  // Send_Zykl_Off starts at 488, so channel 2 is at 496. Its -2 reads back as the unsigned
  // two's-complement pattern.
  EXPECT_EQ(le32_at(b, 488 + 8), 0xFFFFFFFEu);
  // Caption_On_Off starts at 520 with 255 bytes per channel.
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 520 + 3 * 255), "Licht");
  const uint8_t one_and_half[8] = {0, 0, 0, 0, 0, 0, 0xF8, 0x3F};
  // Eib_Value_Off starts at 2624 with 8 bytes per channel, so channel 2 is at 2640.
  EXPECT_EQ(0, std::memcmp(b + 2624 + 16, one_and_half, 8));
  // On_Off_Enable holds 4-byte ints from 2752, so channel 7 is at 2780.
  EXPECT_EQ(le32_at(b, 2752 + 28), 1u);
  EXPECT_EQ(b[2784 + 4], 62);
  // WeekDays holds one byte per channel from 2784. Days follows at 2792 with 31 bytes per month,
  // so month 5, day 3 is at 2792 + 155 + 3.
  EXPECT_EQ(b[2792 + 5 * 31 + 3], 1);
  // State at 3164 and Lock_Active at 3172 hold one byte per channel.
  EXPECT_EQ(b[3164 + 6], 1);
  EXPECT_EQ(b[3172 + 1], 1);
  // Eib_Unit starts at 3180 with 163 bytes per unit, name first.
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 3180), "Out");
  EXPECT_EQ(b[3180 + kEibUnitOffAddrWrite + 2], 3);
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 4484 + 7 * 163), "Lock");
  // 5787 - 163 + 1 = 5625 = 4484 + 7 × 163 is the start of Eib_Unit_Sperre[7]. The write-address
  // offset from there reaches its main group, 4.
  EXPECT_EQ(b[5787 - 163 + 1 + kEibUnitOffAddrWrite], 4);
  // The last lock unit ends exactly at the end of the image.
  EXPECT_EQ(off::Eib_Unit_Sperre + 8 * kEibUnitSize, kTimerProgramSize);
}

class TimerFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Out writes to 1:0:1 and Lock to 1:0:2, both with EIS 1.
    units.Replace({make_unit("Out", 1, 0, 1, 1), make_unit("Lock", 1, 0, 2, 1)});
    prog = std::make_unique<TimerProgram>();
    TimerProgram_Clear(*prog);
  }
  // The text is loaded into the in-memory INI and section Timer_n is read into prog. Fields the
  // reader does not set keep what prog held before.
  void Read(const std::string& text, int n = 0) {
    ini.LoadFromBuffer(text.data(), text.size());
    Read_Timer(ini, units, n, *prog);
  }
  EibUnitTable units;
  CMyIniFileMem ini;
  std::unique_ptr<TimerProgram> prog;
};

TEST_F(TimerFile, MissingSectionGivesTheDefaults) {
  // The empty text has no Timer_0 section.
  Read("");
  EXPECT_EQ(prog->UseIt, 0);
  EXPECT_STREQ(prog->Caption, "Reserve");
  for (int c = 0; c < kTimerChannels; ++c) {
    EXPECT_STREQ(prog->Caption_On_Off[c], "Zeit");
    EXPECT_EQ(prog->WeekDays[c], 255);
    EXPECT_EQ(prog->Time_On[c].Hour, 0);
  }
  for (const auto& month : prog->Days) {
    // Every day of every month is on by default.
    for (uint8_t d : month) EXPECT_EQ(d, 1);
  }
}

TEST_F(TimerFile, ReaderEdgeCases) {
  // These pre-set values show which fields the reader leaves alone.
  prog->Time_On[0] = {9, 9, 9};
  prog->State[2] = 1;
  Read("[Timer_3]\nUseIt=1\nCaption=Garten\n"
       "Days_On_5=1111\nDays_On_6=" + std::string(31, '0') + "\nDays_On_7=1x" + std::string(28, '0') + "1\n"
       "Time_On_0=7:30\nTime_Off_0=07:30:05\nTime_On_1=07:30:00\n"
       "Eib_Unit_0=Out\nEib_Unit_Sperre_0=Lock\nEib_Unit_1=Unknown\n"
       "WeekDays_2=511\nSend_Zykl_0=99999999999\nEib_Value_0=2,5\n", 3);
  // The 'x' in Days_On_7 reads as off, while its first and 31st characters give days 0 and 30 on.
  EXPECT_EQ(prog->UseIt, 1);
  EXPECT_STREQ(prog->Caption, "Garten");
  for (int d = 0; d < 31; ++d) {
    EXPECT_EQ(prog->Days[5][d], 1);  // short text: the whole month
    EXPECT_EQ(prog->Days[6][d], 0);
  }
  EXPECT_EQ(prog->Days[7][0], 1);
  EXPECT_EQ(prog->Days[7][1], 0);
  EXPECT_EQ(prog->Days[7][30], 1);
  EXPECT_EQ(prog->Time_On[0].Hour, 9);  // "7:30" is too short: unchanged
  EXPECT_EQ(prog->Time_On[0].Second, 9);
  // The full hh:mm:ss form is taken, both with a non-zero second and with 00.
  EXPECT_EQ(prog->Time_Off[0].Hour, 7);
  EXPECT_EQ(prog->Time_Off[0].Minute, 30);
  EXPECT_EQ(prog->Time_Off[0].Second, 5);
  EXPECT_EQ(prog->Time_On[1].Minute, 30);
  // The names resolve through the table: Out at 1:0:1 and Lock at 1:0:2.
  EXPECT_EQ(prog->Eib_Unit[0].Addr_Write[2], 1);
  EXPECT_EQ(prog->Eib_Unit_Sperre[0].Addr_Write[2], 2);
  EXPECT_STREQ(prog->Eib_Unit[1].Name, "Unknown");
  EXPECT_FALSE(EibUnit_Has_Address(prog->Eib_Unit[1]));
  // 511 is 0x1FF, and its low byte 0xFF is 255.
  EXPECT_EQ(prog->WeekDays[2], 255);  // low 8 bits
  EXPECT_EQ(prog->WeekDays[3], 255);  // missing
  // 99999999999 does not fit in 32 bits and is stored as INT32_MAX.
  EXPECT_EQ(prog->Send_Zykl[0], INT32_MAX);
  // The decimal comma in "2,5" reads as 2.5.
  EXPECT_DOUBLE_EQ(prog->Eib_Value[0], 2.5);
  EXPECT_EQ(prog->State[2], 1);  // run-time bytes stay
}

// A file holding impossible times (as a client's minute of 2147483647
// once saved) is read safely: such a time stays as it was.
TEST_F(TimerFile, ImpossibleTimesAreKept) {
  prog->Time_On[0] = {6, 5, 4};
  // A minute of 2147483647, hour 24, hour -1 and second 99 are each out of range. 23:59:59, the
  // largest valid time, is taken.
  Read("[Timer_0]\nTime_On_0=23:2147483647:00\nTime_Off_0=24:00:00\nTime_On_1=-1:00:00\n"
       "Time_Off_1=07:30:99\nTime_On_2=23:59:59\n");
  EXPECT_EQ(prog->Time_On[0].Hour, 6);
  EXPECT_EQ(prog->Time_On[0].Minute, 5);
  EXPECT_EQ(prog->Time_On[0].Second, 4);
  // These three times were cleared before the read and stay at 0:00.
  for (const TimerTime& t : {prog->Time_Off[0], prog->Time_On[1], prog->Time_Off[1]}) {
    EXPECT_EQ(t.Hour, 0);
    EXPECT_EQ(t.Minute, 0);
  }
  EXPECT_EQ(prog->Time_On[2].Hour, 23);
  EXPECT_EQ(prog->Time_On[2].Second, 59);
}

// Every channel gets different values, so a field written to the wrong channel would show in the
// byte compare.
TEST_F(TimerFile, WrittenProgramReadsBackTheSame) {
  prog->UseIt = 1;
  prog->UseYearTimer = 1;
  std::strcpy(prog->Caption, "Heizung");
  for (int c = 0; c < kTimerChannels; ++c) {
    prog->Time_On[c] = {8, 5, c};
    prog->Time_Off[c] = {23, 59, 0};
    std::snprintf(prog->Caption_On_Off[c], kTimerCaptionSize, "Kanal %d", c);
    prog->Eib_Value[c] = 20.5 + c;
    prog->Eib_Value_Off[c] = -c;
    prog->Use_Off_Value[c] = c & 1;
    prog->Sperre_Inv[c] = (c >> 1) & 1;
    prog->On_Off_Enable[c] = 1;
    prog->Send_Zykl[c] = 60 * c;
    prog->Send_Zykl_Off[c] = 7;
    prog->WeekDays[c] = static_cast<uint8_t>(1 << (c % 7));
  }
  // Both units are taken from the table, so they carry the addresses the reader will find again.
  units.Get_Eib_Unit("Out", prog->Eib_Unit[4]);
  units.Get_Eib_Unit("Lock", prog->Eib_Unit_Sperre[4]);
  for (int m = 0; m < kTimerMonths; ++m) {
    for (int d = 0; d < kTimerMonthDays; ++d) prog->Days[m][d] = (m + d) % 3 == 0 ? 1 : 0;
  }

  // Times are written as two-digit hh:mm:ss, and each month as one 31-character day string.
  Write_Timer(ini, 31, *prog);
  EXPECT_STREQ(ini.GetString("Timer_31", "Time_On_0", ""), "08:05:00");
  for (int m = 0; m < kTimerMonths; ++m) {
    EXPECT_EQ(std::strlen(ini.GetString("Timer_31", ("Days_On_" + std::to_string(m)).c_str(), "")), 31u);
  }

  // A separately cleared program is read back and both byte images are compared whole, so every
  // field of the image must survive the round trip.
  auto back = std::make_unique<TimerProgram>();
  TimerProgram_Clear(*back);
  Read_Timer(ini, units, 31, *back);
  uint8_t a[kTimerProgramSize], b[kTimerProgramSize];
  TimerProgram_ToBytes(*prog, a);
  TimerProgram_ToBytes(*back, b);
  EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
}

// ------------------------------------------------------------------ scenes

class SceneFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Light writes to 1:1:1 with EIS 1, Dimmer to 1:1:2 with EIS 5.
    units.Replace({make_unit("Light", 1, 1, 1, 1), make_unit("Dimmer", 1, 1, 2, 5)});
    path = dir.config(kSceneFileName);
    scene = std::make_unique<Scene>();
    Scene_Clear(*scene);
  }
  SettingsDir dir;
  EibUnitTable units;
  std::string path;
  std::unique_ptr<Scene> scene;
};

TEST_F(SceneFile, EntriesEndAtTheFirstUnusedOne) {
  dir.write_config(kSceneFileName,
                   "[Scene_2]\nName=" + std::string(70, 'N') +
                       "\nUseIt_0=1\nEibUnitName_0=Dimmer\nTimer_0=1,5\nValue_0=42\n"
                       "UseIt_1=0\nEibUnitName_1=Light\n"
                       "UseIt_2=1\nEibUnitName_2=Light\nValue_2=1\n");
  // Scene 2 is read into the one Scene given, and the call returns 1.
  ASSERT_EQ(Read_Scenes(path.c_str(), units, 2, scene.get(), 1), 1);
  // The 70-character name is cut to 64 characters.
  EXPECT_EQ(std::strlen(scene->Name), 64u);
  // A missing Delay gives 0.1 as a float widened to double, so the test compares with 0.1f rather
  // than 0.1.
  EXPECT_DOUBLE_EQ(scene->Delay, static_cast<double>(0.1f));
  EXPECT_EQ(scene->Entry[0].UseIt, 1);
  EXPECT_EQ(scene->Entry[0].Unit.Addr_Write[2], 2);
  EXPECT_DOUBLE_EQ(scene->Entry[0].Timer, 1.5);
  EXPECT_DOUBLE_EQ(scene->Entry[0].Value, 42);
  EXPECT_EQ(scene->Entry[1].UseIt, 0);
  // Reading stopped at unused entry 1, so entry 2 stays unused despite UseIt_2=1.
  EXPECT_EQ(scene->Entry[2].UseIt, 0);
  // The unused entry gets no unit name even though EibUnitName_1 names Light.
  EXPECT_EQ(scene->Entry[1].Unit.Name[0], '\0');
}

TEST_F(SceneFile, MissingFileOrSectionReadsEmpty) {
  // No scene file exists yet; a missing file still gives 1 and an empty scene.
  ASSERT_EQ(Read_Scenes(path.c_str(), units, 0, scene.get(), 1), 1);
  EXPECT_EQ(scene->Entry[0].UseIt, 0);
  EXPECT_DOUBLE_EQ(scene->Delay, static_cast<double>(0.1f));
  // A scene number of -1 gives 0.
  EXPECT_EQ(Read_Scenes(path.c_str(), units, -1, scene.get(), 1), 0);
  EXPECT_TRUE(dir.read_file(path).empty());  // reading writes nothing
}

TEST_F(SceneFile, WriteChangesOnlyItsSectionAndReadsBack) {
  dir.write_config(kSceneFileName,
                   "[Scene_0]\nName=Other\nDelay=2\n"
                   "[Scene_5]\nName=Evening\nDelay=0.5\nUseIt_0=1\nEibUnitName_0=Light\nTimer_0=0\nValue_0=0\n"
                   "UseIt_1=1\nEibUnitName_1=Dimmer\nTimer_1=3\nValue_1=10\n"
                   "UseIt_2=0\nUseIt_3=1\nEibUnitName_3=Light\n");
  ASSERT_EQ(Read_Scenes(path.c_str(), units, 5, scene.get(), 1), 1);
  scene->Entry[1].Value = 55.25;
  // Only Scene_5 is rewritten, with entry 1's new value.
  ASSERT_EQ(Write_Scenes(path.c_str(), 5, scene.get(), 1), 1);

  auto back = std::make_unique<Scene>();
  Scene_Clear(*back);
  ASSERT_EQ(Read_Scenes(path.c_str(), units, 5, back.get(), 1), 1);
  EXPECT_STREQ(back->Name, "Evening");
  EXPECT_DOUBLE_EQ(back->Delay, 0.5);
  EXPECT_DOUBLE_EQ(back->Entry[1].Value, 55.25);
  EXPECT_DOUBLE_EQ(back->Entry[1].Timer, 3);
  // Entry 2 comes back unused, as written, and reading stops there again.
  EXPECT_EQ(back->Entry[2].UseIt, 0);

  CMyIniFileMem ini;
  ASSERT_EQ(ini.Load("", path.c_str()), 1);
  // Scene_0 keeps its own Delay.
  EXPECT_STREQ(ini.GetString("Scene_0", "Delay", ""), "2");
  EXPECT_STREQ(ini.GetString("Scene_5", "EibUnitName_3", ""), "Light");  // later keys stay
  EXPECT_EQ(dir.files_under_base().size(), 2u);  // no temporary file left behind
}

// The settings object's resident timer file and the scene file of its
// configuration directory.
TEST(SettingsSceneTimer, ProgramsAndScenesGoThroughTheConfigurationDirectory) {
  SettingsDir dir;
  dir.write_config("quorvan_eib_units.ini", "[Out]\nEis_Typ=1\nAddr_Write=1:0:1\n");
  dir.write_config(kTimersFileName, "[Timer_2]\nUseIt=1\nEib_Unit_0=Out\n");
  dir.write_config(kSceneFileName, "[Scene_4]\nName=Kino\nUseIt_0=1\nEibUnitName_0=Out\nValue_0=1\n");
  auto s = dir.settings();
  // Units are read first so that Out resolves to 1:0:1 in both files.
  s->Read_Eib_Units();
  // Read_Timer and Write_Timer work on the timer file loaded here, and Save_Timers_File writes it
  // to disk.
  s->Read_Timers_File();

  auto prog = std::make_unique<TimerProgram>();
  TimerProgram_Clear(*prog);
  s->Read_Timer(2, *prog);
  EXPECT_EQ(prog->UseIt, 1);
  EXPECT_EQ(prog->Eib_Unit[0].Addr_Write[2], 1);
  prog->Time_On[0] = {6, 30, 0};
  s->Write_Timer(2, *prog);
  ASSERT_EQ(s->Save_Timers_File(), 1);
  EXPECT_NE(dir.read_file(dir.config(kTimersFileName)).find("Time_On_0=06:30:00"), std::string::npos);

  auto scene = std::make_unique<Scene>();
  Scene_Clear(*scene);
  ASSERT_EQ(s->Read_Scenes(4, scene.get(), 1), 1);
  EXPECT_STREQ(scene->Name, "Kino");
  EXPECT_EQ(scene->Entry[0].Unit.Addr_Write[2], 1);
  scene->Entry[0].Value = 0;
  // Scenes are written straight to the file, with no separate save step.
  ASSERT_EQ(s->Write_Scenes(4, scene.get(), 1), 1);
  EXPECT_NE(dir.read_file(dir.config(kSceneFileName)).find("Value_0=0"), std::string::npos);
}

// A file that is there but cannot be read (here: beyond the size the INI
// class takes) is never replaced by a copy that lacks its other scenes or
// programs.
TEST(SettingsSceneTimer, UnreadableFilesAreNotOverwritten) {
  SettingsDir dir;
  // One byte more than the INI class accepts.
  const auto too_large = static_cast<std::uintmax_t>(CMyIniFileMem::kMaxFileSize) + 1;
  dir.write_config(kTimersFileName, "");
  dir.write_config(kSceneFileName, "");
  // resize_file pads with zero bytes up to that size.
  std::filesystem::resize_file(dir.config(kTimersFileName), too_large);
  std::filesystem::resize_file(dir.config(kSceneFileName), too_large);
  auto s = dir.settings();
  s->Read_Timers_File();
  auto prog = std::make_unique<TimerProgram>();
  TimerProgram_Clear(*prog);
  s->Write_Timer(0, *prog);
  // The timer file could not be read, so saving refuses and returns 0.
  EXPECT_EQ(s->Save_Timers_File(), 0);
  auto scene = std::make_unique<Scene>();
  Scene_Clear(*scene);
  // Writing a scene is refused the same way.
  EXPECT_EQ(s->Write_Scenes(0, scene.get(), 1), 0);
  s.reset();  // a changed timer copy would save itself here
  // Both files keep their size, so neither was rewritten.
  EXPECT_EQ(std::filesystem::file_size(dir.config(kTimersFileName)), too_large);
  EXPECT_EQ(std::filesystem::file_size(dir.config(kSceneFileName)), too_large);
}

}  // namespace
