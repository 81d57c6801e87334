// The unit table built from the unit file and the saved values, the name
// and address lookups, and saving the values back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#include "foundation/atomic_file.h"

#include "foundation/countdowns.h"
#include "foundation/eis_codec.h"
#include "settings_fixture.h"
#include "tests/support/full_disk.h"
#include "tests/support/log_capture.h"

namespace {

const std::string kLongName(70, 'L');

// CR LF line ends, duplicate names, a constant, an out-of-range address,
// odd numbers, an over-long name and comment.
std::string unit_file() {
  return "[Temp]\r\nEis_Typ=5\r\nAddr_Write=1:2:3\r\nAddr_Listen_0=1:2:4\r\nComment=living room\r\n"
         "[Temp]\r\nEis_Typ=1\r\nAddr_Write=1:2:5\r\n"
         "[#21.5]\r\nEis_Typ=5\r\nAddr_Write=1:1:1\r\n"
         "[Internal]\r\nEis_Typ=261\r\nAddr_Write=300:2:3\r\nSigned=5\r\nSceneSelection=2\r\nRead=1\r\n"
         "[Text]\r\nEis_Typ=15\r\nAddr_Write=2:0:1\r\n"
         "[Bare]\r\n"
         "[" + kLongName + "]\r\nEis_Typ=9\r\nAddr_Write=3:0:1\r\nComment=" + std::string(80, 'c') + "\r\n"
         "[Shared]\r\nEis_Typ=5\r\nAddr_Write=4:0:1\r\n"
         "[Other]\r\nEis_Typ=5\r\nAddr_Write=4:0:2\r\nAddr_Listen_1=4:0:1\r\n";
}

std::string debit_file() {
  return "[Value]\nTemp=21,5\nTemp=99\nText=" + std::string(17, 'T') + "\nShared=-3.25\n";
}

// The inode of a file; every save puts a new file in place.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class UnitFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write_config("quorvan_eib_units.ini", unit_file());
    dir.write_config("quorvan_debit_values.ini", debit_file());
    s = dir.settings();
    s->Read_Eib_Units();
  }
  EibUnit at(std::size_t pos) {
    EibUnit u{};
    EXPECT_TRUE(s->m_eib_units.Read_At(pos, [&](const EibUnit& x) { u = x; }));
    return u;
  }

  SettingsDir dir;
  std::unique_ptr<CSettings> s;
};

TEST_F(UnitFiles, TableFollowsTheFileWithItsEdgeCases) {
  ASSERT_EQ(s->m_eib_units.size(), 9u);
  struct Expect {
    std::size_t pos;
    const char* name;
    uint8_t eis, sign, scene, read;
    uint8_t addr[3];
    double value;
  } expect[] = {
      {0, "Temp", 5, 0, 1, 0, {1, 2, 3}, 21.5},
      {1, "Temp", 1, 0, 1, 0, {1, 2, 5}, 1},  // first key of the values file counts
      {2, "#21.5", 0, 0, 0, 0, {0, 0, 0}, 21.5},
      {3, "Internal", 5, 1, 2, 1, {44, 2, 3}, 0},
      {5, "Bare", 0, 0, 1, 0, {0, 0, 0}, 0},
      {7, "Shared", 5, 0, 1, 0, {4, 0, 1}, -3.2},
  };
  for (const auto& e : expect) {
    const EibUnit u = at(e.pos);
    EXPECT_STREQ(u.Name, e.name) << e.pos;
    EXPECT_EQ(u.Eis_Typ, e.eis) << e.name;
    EXPECT_EQ(u.Signed, e.sign) << e.name;
    EXPECT_EQ(u.SceneSelection, e.scene) << e.name;
    EXPECT_EQ(u.Read, e.read) << e.name;
    EXPECT_EQ(std::memcmp(u.Addr_Write, e.addr, 3), 0) << e.name;
    EXPECT_DOUBLE_EQ(EibUnit_Get_Value(u), e.value) << e.name;
    EXPECT_EQ(u.Valid, 1) << e.name;
  }
  EXPECT_STREQ(at(0).Comment, "living room");
  EXPECT_EQ(at(0).Addr_Listen[0][2], 4);

  const EibUnit text = at(4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.Value), 14), std::string(14, 'T'));

  const EibUnit longer = at(6);
  EXPECT_EQ(std::string(longer.Name), kLongName.substr(0, 63));
  EXPECT_EQ(std::strlen(longer.Comment), 63u);
}

TEST_F(UnitFiles, LookupsByNameAndAddressKeepTableOrder) {
  EibUnit u{};
  EXPECT_EQ(s->Get_Eib_Unit("Temp", u), 1);
  EXPECT_EQ(u.Addr_Write[2], 3);  // the first of the two

  EibUnit unknown{};
  unknown.Eis_Typ = 5;
  unknown.Addr_Write[0] = 7;
  unknown.Value[0] = 0x42;
  EXPECT_EQ(s->Get_Eib_Unit("Nowhere", unknown), 0);
  EXPECT_STREQ(unknown.Name, "Nowhere");
  EXPECT_EQ(unknown.Eis_Typ, 0);
  EXPECT_EQ(unknown.Addr_Write[0], 0);
  EXPECT_EQ(unknown.Value[0], 0x42);  // whatever else it held stays

  EibUnit constant{};
  EXPECT_EQ(s->Get_Eib_Unit("#7", constant), 1);
  EXPECT_DOUBLE_EQ(EibUnit_Get_Value(constant), 7);
  EXPECT_EQ(s->Get_Eib_Unit(nullptr, constant), 0);
  EXPECT_EQ(constant.Name[0], '\0');

  // The cut name of an over-long unit finds it.
  EibUnit cut{};
  EXPECT_EQ(s->Get_Eib_Unit(kLongName.c_str(), cut), 1);
  EXPECT_EQ(cut.Eis_Typ, 9);
  EXPECT_EQ(s->Get_Eib_Unit(cut.Name, cut), 1);  // the name may be the destination's own

  std::vector<std::string> seen;
  const uint8_t shared[3] = {4, 0, 1};
  s->m_eib_units.For_Each_By_Address(shared, [&](const EibUnit& x, EibUnitAddressMatch how) {
    seen.push_back(std::string(x.Name) + (how.write ? ":w" : "") + (how.listen ? ":l" : ""));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"Shared:w", "Other:l"}));

  const uint8_t temp_addr[3] = {1, 2, 3};
  s->m_eib_units.Update_By_Address(temp_addr, [](EibUnit& x) { EibUnit_Set_Value(x, 30.0); });
  EXPECT_DOUBLE_EQ(EibUnit_Get_Value(at(0)), 30.0);

  int temps = 0;
  s->m_eib_units.For_Each_By_Name("Temp", [&](std::size_t pos, const EibUnit&) {
    EXPECT_EQ(pos, static_cast<std::size_t>(temps));
    ++temps;
  });
  EXPECT_EQ(temps, 2);

  const uint8_t none[3] = {0, 0, 0};
  int zero_hits = 0;
  s->m_eib_units.For_Each_By_Address(none, [&](const EibUnit&, EibUnitAddressMatch) { ++zero_hits; });
  EXPECT_EQ(zero_hits, 0);  // units without an address never match
}

TEST_F(UnitFiles, DuplicateAddressesAreAllUpdated) {
  dir.write_config("quorvan_eib_units.ini", "[A]\nEis_Typ=5\nAddr_Write=5:5:5\n[B]\nEis_Typ=5\nAddr_Write=5:5:5\n"
                                            "[A]\nEis_Typ=5\nAddr_Write=5:5:5\nAddr_Listen_0=5:5:5\n");
  s->Read_Eib_Units();
  const uint8_t a[3] = {5, 5, 5};
  int n = 0;
  s->m_eib_units.Update_By_Address(a, [&](EibUnit& u, EibUnitAddressMatch how) {
    EXPECT_TRUE(how.write);
    EibUnit_Set_Value(u, 12.0);
    ++n;
  });
  EXPECT_EQ(n, 3);  // the unit with the address twice is visited once
  for (std::size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(EibUnit_Get_Value(at(i)), 12.0);
}

TEST_F(UnitFiles, SavedValuesComeBackAfterARebuild) {
  const uint8_t temp_addr[3] = {1, 2, 3}, text_addr[3] = {2, 0, 1};
  s->m_eib_units.Update_By_Address(temp_addr, [](EibUnit& u) { EibUnit_Set_Value(u, 19.5); });
  s->m_eib_units.Update_By_Address(text_addr, [](EibUnit& u) {
    std::memset(u.Value, 0, sizeof u.Value);
    std::memcpy(u.Value, "a\nb=[x]", 7);  // a text from the bus must not break the file
  });
  Fs_Sync_Countdown = 0;
  ASSERT_EQ(s->Save_Debit_Values(), 1);
  EXPECT_EQ(Fs_Sync_Countdown.load(), 10);

  const std::string saved = dir.read_file(dir.config("quorvan_debit_values.ini"));
  EXPECT_EQ(saved.find("#21.5"), std::string::npos);  // constants are not saved
  EXPECT_EQ(saved.find("Bare="), std::string::npos);  // nor units without type or address
  EXPECT_NE(saved.find("Temp=1.000000\n"), std::string::npos);  // units of one name share the key: the last wins
  EXPECT_NE(saved.find("Text=a b=[x]\n"), std::string::npos);

  s->Read_Eib_Units();
  EXPECT_STREQ(reinterpret_cast<const char*>(at(4).Value), "a b=[x]");
  EXPECT_DOUBLE_EQ(EibUnit_Get_Value(at(7)), -3.2);
  EXPECT_DOUBLE_EQ(EibUnit_Get_Value(at(1)), 1);
}

// The values file is read pair by pair: only its first [Value] section
// counts, and a value that is no number is said once, with its line.
TEST_F(UnitFiles, SavedValuesComeFromTheFirstValueSectionOnly) {
  dir.write_config("quorvan_debit_values.ini",
                   "[Other]\nShared=7\n[Value]\nTemp=abc\nText=hello\nOther=2\n[Value]\nShared=9\n");
  LogCapture log;
  s->Read_Eib_Units();
  ASSERT_EQ(s->m_eib_units.size(), 9u);
  EXPECT_DOUBLE_EQ(EibUnit_Get_Value(at(0)), 0);
  EXPECT_DOUBLE_EQ(EibUnit_Get_Value(at(1)), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(at(4).Value), "hello");
  EXPECT_DOUBLE_EQ(EibUnit_Get_Value(at(7)), 0);  // Shared: in no section that counts
  EXPECT_DOUBLE_EQ(EibUnit_Get_Value(at(8)), 2);
  EXPECT_EQ(log.Count("quorvan_debit_values.ini:4: Temp is not a number, 0.000000 taken"), 1);
  EXPECT_EQ(log.Count("is not a number"), 1);
}

// A file that cannot be read to its end counts as one that cannot be read:
// no units, or no saved values; the table is never left half read.
TEST_F(UnitFiles, UnreadableFilesGiveAnEmptyTableOrZeroValues) {
  std::filesystem::remove(dir.config("quorvan_debit_values.ini"));
  std::filesystem::create_directory(dir.config("quorvan_debit_values.ini"));
  s->Read_Eib_Units();
  ASSERT_EQ(s->m_eib_units.size(), 9u);
  EXPECT_DOUBLE_EQ(EibUnit_Get_Value(at(0)), 0);

  // A unit file that cannot be read (a directory: the read fails) or not
  // even opened (a link to itself): no units, and the end of the reading
  // says so instead of "OK".
  const std::string units = dir.config("quorvan_eib_units.ini");
  const struct {
    const char* what;
    std::function<void()> make;
    std::string reason;
    std::string why;
  } kUnreadableUnitFiles[] = {
      {"directory", [&] { std::filesystem::create_directory(units); }, "CMyIniFileMem::error read file: " + units,
       "Is a directory"},
      {"link loop", [&] { std::filesystem::create_symlink(units, units); }, "CMyIniFileMem::error open file: " + units,
       "Too many levels of symbolic links"},
  };
  for (const auto& c : kUnreadableUnitFiles) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(units);
    c.make();
    LogCapture log;
    s->Read_Eib_Units();
    EXPECT_TRUE(s->m_eib_units.empty());
    EXPECT_EQ(log.Count(c.reason), 1);
    EXPECT_EQ(log.Count("CSettings::Read_Eib_Units - " + units + " could not be read (" + c.why +
                        "): the server runs without units"),
              1);
    EXPECT_FALSE(log.Contains("Read_Eib_Units() OK"));
    EibUnit u{};
    EXPECT_FALSE(s->m_eib_units.Find_By_Name("Temp", u));
  }
}

// 21/22 saved, then the unit file cannot be read (too large, a directory,
// a link that cannot be opened): the table is empty, and no save writes the
// values file over the last good values (a panel's or the hourly save, the
// minute's, a stop or re-initialisation), with one line for the reading and
// one for the saves, and the stop's own. A unit file that is missing (an
// upload caught halfway, a file moved aside while it is edited) counts the
// same. The right unit file back, every unit starts from its saved value. A
// unit file emptied on purpose is a good reading: its empty table is saved,
// and the units start from 0.
TEST_F(UnitFiles, AnUnreadableUnitFileLeavesTheSavedValuesForTheNextReading) {
  SettingsDir d;
  const std::string units = d.config("quorvan_eib_units.ini");
  const std::string values = d.config("quorvan_debit_values.ini");
  const std::string good = "[Setpoint]\nEis_Typ=9\nAddr_Write=16:0:1\n[Mode]\nEis_Typ=9\nAddr_Write=1:0:1\n";
  const struct {
    const char* what;
    std::function<void()> make;
    const char* reason;  // empty: a good reading
  } kUnitFiles[] = {
      {"too large",
       [&] {
         std::ofstream(units) << good;
         std::filesystem::resize_file(units, CMyIniFileMem::kMaxFileSize + 1);  // sparse
       },
       "file too large"},
      {"directory", [&] { std::filesystem::create_directory(units); }, "Is a directory"},
      {"link loop", [&] { std::filesystem::create_symlink(units, units); }, "Too many levels of symbolic links"},
      {"removed", [] {}, "No such file or directory"},
      {"emptied", [&] { std::ofstream(units) << "; every unit removed\n"; }, ""},
  };
  for (const auto& c : kUnitFiles) {
    SCOPED_TRACE(c.what);
    const bool unreadable = c.reason[0] != '\0';
    std::filesystem::remove(units);
    d.write_config("quorvan_eib_units.ini", good);
    auto t = d.settings();
    t->Read_Eib_Units();
    t->m_eib_units.Update_By_Name("Setpoint", [](std::size_t, EibUnit& u) { EibUnit_Set_Value(u, 21); });
    t->m_eib_units.Update_By_Name("Mode", [](std::size_t, EibUnit& u) { EibUnit_Set_Value(u, 22); });
    ASSERT_EQ(t->Save_Debit_Values(), 1);
    const std::string saved = d.read_file(values);
    ASSERT_NE(saved.find("Setpoint=21.000000\nMode=22.000000\n"), std::string::npos);

    std::filesystem::remove(units);
    c.make();
    LogCapture log;
    // The save before the re-initialisation still has the good table.
    EXPECT_EQ(t->Save_Debit_Values_For_Reload(), 1);
    if (unreadable) {
      EXPECT_EQ(d.read_file(values), saved);
    }
    t->Read_Eib_Units();
    EXPECT_TRUE(t->m_eib_units.empty());
    const ino_t before = inode_of(values);
    EXPECT_EQ(t->Save_Debit_Values(), 1);  // a panel's 505, the hourly save
    EXPECT_EQ(t->Save_Changed_Debit_Values(), 1);
    EXPECT_EQ(t->Save_Debit_Values(), 1);
    EXPECT_EQ(t->Save_Debit_Values_For_Reload(), 1);  // a stop or re-initialisation: nothing is lost
    if (unreadable) {
      EXPECT_EQ(inode_of(values), before);
      EXPECT_EQ(d.read_file(values), saved);
      EXPECT_EQ(log.Count(std::string("CSettings::Read_Eib_Units - ") + units + " could not be read (" + c.reason +
                          "): the server runs without units, and " + values +
                          " is not written until the unit file reads again"),
                1);
      // The first save after the reading, then the stop.
      EXPECT_EQ(log.Count(std::string("saving debid values - ") + units + " could not be read (" + c.reason +
                          "): " + values + " is not written, it keeps the values for the next reading"),
                2);
      EXPECT_EQ(log.Count("saving debid values..."), 1);  // the save before the reading
    } else {
      EXPECT_EQ(log.Count("CSettings::Read_Eib_Units() OK"), 1);
      EXPECT_EQ(d.read_file(values), "");
      EXPECT_FALSE(log.Contains("is not written"));
    }

    std::filesystem::remove(units);
    d.write_config("quorvan_eib_units.ini", good);
    t->Read_Eib_Units();
    EibUnit u{};
    ASSERT_TRUE(t->m_eib_units.Find_By_Name("Setpoint", u));
    EXPECT_DOUBLE_EQ(EibUnit_Get_Value(u), unreadable ? 21 : 0);
    ASSERT_TRUE(t->m_eib_units.Find_By_Name("Mode", u));
    EXPECT_DOUBLE_EQ(EibUnit_Get_Value(u), unreadable ? 22 : 0);
    // A good reading again: the saves write as before.
    t->m_eib_units.Update_By_Name("Mode", [](std::size_t, EibUnit& x) { EibUnit_Set_Value(x, 23); });
    EXPECT_EQ(t->Save_Changed_Debit_Values(), 1);
    EXPECT_NE(d.read_file(values).find("Mode=23.000000\n"), std::string::npos);
  }
}

// 21/22 saved, the unit file moved aside, then a restart: the start reads no
// unit file, a panel's save leaves the values file alone, and the unit file
// put back (with the very time it had) is a change, whose re-initialisation
// gives every unit its saved value.
TEST_F(UnitFiles, AUnitFileMissingAtTheStartIsAChangeWhenItComesBack) {
  SettingsDir d;
  const std::string units = d.config("quorvan_eib_units.ini");
  const std::string values = d.config("quorvan_debit_values.ini");
  d.write_config("quorvan_eib_units.ini",
                 "[Setpoint]\nEis_Typ=9\nAddr_Write=16:0:1\n[Mode]\nEis_Typ=9\nAddr_Write=1:0:1\n");
  d.write_config("quorvan_debit_values.ini", "[Value]\nSetpoint=21.000000\nMode=22.000000\n");
  const std::string aside = d.base() + "quorvan_eib_units.ini.edit";
  std::filesystem::rename(units, aside);

  auto t = d.settings();
  t->Read_Eib_Units();  // the start's re-initialisation
  t->File_Changed(nullptr);
  EXPECT_TRUE(t->m_eib_units.empty());
  EXPECT_EQ(t->Save_Debit_Values(), 1);  // a panel's 505
  EXPECT_EQ(t->File_Changed("quorvan_eib_units.ini"), 0);
  EXPECT_EQ(d.read_file(values), "[Value]\nSetpoint=21.000000\nMode=22.000000\n");

  std::filesystem::rename(aside, units);
  EXPECT_EQ(t->File_Changed("quorvan_eib_units.ini"), 1);
  EXPECT_EQ(t->File_Changed("quorvan_eib_units.ini"), 0);
  EXPECT_EQ(t->Save_Debit_Values_For_Reload(), 1);
  t->Read_Eib_Units();
  EibUnit u{};
  ASSERT_TRUE(t->m_eib_units.Find_By_Name("Setpoint", u));
  EXPECT_DOUBLE_EQ(EibUnit_Get_Value(u), 21);
  ASSERT_TRUE(t->m_eib_units.Find_By_Name("Mode", u));
  EXPECT_DOUBLE_EQ(EibUnit_Get_Value(u), 22);

  // Any other file seen for the first time is only recorded.
  t->File_Changed(nullptr);
  d.write_config("quorvan_modbus.ini", "[Global]\n");
  EXPECT_EQ(t->File_Changed("quorvan_modbus.ini"), 0);
}

TEST_F(UnitFiles, WriteEibUnitGivesTheSectionInItsOrder) {
  CMyIniFileMem ini;
  s->Write_Eib_Unit(at(0), ini);
  EibUnit empty{};
  s->Write_Eib_Unit(empty, ini);  // no name: nothing
  ASSERT_EQ(ini.SectionCount(), 1u);
  const CMyIniFileMem::Section& sec = *ini.GetSection(0);
  EXPECT_EQ(sec.Name(), "Temp");
  std::string lines;
  for (std::size_t i = 0; i < sec.KeyCount(); ++i) lines += sec.Key(i) + "=" + sec.Value(i) + "\n";
  EXPECT_EQ(lines,
            "Eis_Typ=5\nSigned=0\nSceneSelection=1\nRead=0\nAddr_Write=1:2:3\nComment=living room\n"
            "Addr_Listen_0=1:2:4\nAddr_Listen_1=0:0:0\nAddr_Listen_2=0:0:0\nAddr_Listen_3=0:0:0\n");
}

TEST_F(UnitFiles, MissingFilesGiveAnEmptyTableOrZeroValues) {
  SettingsDir empty;
  auto t = empty.settings();
  {
    LogCapture log;
    t->Read_Eib_Units();
    EXPECT_TRUE(t->m_eib_units.empty());
    // No unit file: a server without units, and a values file left alone.
    EXPECT_EQ(log.Count("quorvan_eib_units.ini could not be read (No such file or directory): the server runs "
                        "without units"),
              1);
    EXPECT_EQ(t->Save_Debit_Values(), 1);
  }

  empty.write_config("quorvan_eib_units.ini", "[T]\nEis_Typ=15\nAddr_Write=1:1:1\n[F]\nEis_Typ=5\nAddr_Write=1:1:2\n");
  t->Read_Eib_Units();
  ASSERT_EQ(t->m_eib_units.size(), 2u);
  t->m_eib_units.For_Each([](const EibUnit& u) {
    EXPECT_DOUBLE_EQ(EibUnit_Get_Value(u), 0) << u.Name;
    EXPECT_EQ(u.Valid, 1);
  });
  // Reading wrote nothing.
  std::vector<std::string> files = empty.files_under_base();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files,
            (std::vector<std::string>{"config_default", "config_default/quorvan_eib_units.ini"}));
}

// At a stop or before a re-initialisation the values are saved for the unit
// file the next reading takes: a unit it retypes or removes keeps no value,
// a values file that a tool put there meanwhile is kept, and the save goes
// to the directory the table came from, even when another one is chosen.
TEST_F(UnitFiles, TheSaveBeforeAReloadKeepsWhatTheNextTableCanTake) {
  SettingsDir d;
  d.write_config("quorvan_eib_units.ini",
                 "[Setpoint]\nEis_Typ=5\nAddr_Write=1:0:1\n[Mode]\nEis_Typ=5\nAddr_Write=1:0:2\n"
                 "[Gone]\nEis_Typ=5\nAddr_Write=1:0:3\n[Label]\nEis_Typ=15\nAddr_Write=1:0:4\n"
                 "[Offset]\nEis_Typ=5\nAddr_Write=1:0:5\n");
  auto t = d.settings();
  EXPECT_EQ(t->Save_Debit_Values_For_Reload(), 1);  // nothing read yet: nothing to save
  EXPECT_FALSE(std::filesystem::exists(d.config("quorvan_debit_values.ini")));
  t->Read_Eib_Units();
  const std::pair<const char*, double> values[] = {{"Setpoint", 21.5}, {"Mode", 3}, {"Gone", 7}, {"Offset", -2}};
  for (const auto& [name, value] : values) {
    t->m_eib_units.Update_By_Name(name, [v = value](std::size_t, EibUnit& u) { EibUnit_Set_Value(u, v); });
  }
  t->m_eib_units.Update_By_Name("Label", [](std::size_t, EibUnit& u) { std::memcpy(u.Value, "abc", 4); });
  auto value_of = [&](const char* name) {
    EibUnit u{};
    EXPECT_TRUE(t->m_eib_units.Find_By_Name(name, u)) << name;
    return EibUnit_Get_Value(u);
  };

  // The new unit file: Mode becomes a switch, Offset unsigned, Gone goes,
  // New comes.
  d.write_config("quorvan_eib_units.ini",
                 "[Setpoint]\nEis_Typ=5\nAddr_Write=1:0:1\n[Mode]\nEis_Typ=1\nAddr_Write=1:0:2\n"
                 "[Label]\nEis_Typ=15\nAddr_Write=1:0:4\n[Offset]\nEis_Typ=5\nSigned=1\nAddr_Write=1:0:5\n"
                 "[New]\nEis_Typ=5\nAddr_Write=1:0:6\n");
  LogCapture log;
  ASSERT_EQ(t->Save_Debit_Values_For_Reload(), 1);
  EXPECT_EQ(log.Count("3 units removed or of another type in quorvan_eib_units.ini, their values not kept: "
                      "Mode, Gone, Offset"),
            1);
  t->Read_Eib_Units();
  EXPECT_DOUBLE_EQ(value_of("Setpoint"), 21.5);
  EXPECT_DOUBLE_EQ(value_of("Mode"), 0);
  EXPECT_DOUBLE_EQ(value_of("Offset"), 0);
  EXPECT_DOUBLE_EQ(value_of("New"), 0);
  EibUnit label{};
  ASSERT_TRUE(t->m_eib_units.Find_By_Name("Label", label));
  EXPECT_STREQ(reinterpret_cast<const char*>(label.Value), "abc");

  // A values file that a tool uploaded is the one the next reading takes.
  ASSERT_TRUE(qv::atomic_write_file(d.config("quorvan_debit_values.ini"), std::string("[Value]\nSetpoint=30\n")));
  ASSERT_EQ(t->Save_Debit_Values_For_Reload(), 1);
  EXPECT_EQ(log.Count("quorvan_debit_values.ini was replaced since it was last read or saved: it is kept"), 1);
  t->Read_Eib_Units();
  EXPECT_DOUBLE_EQ(value_of("Setpoint"), 30);

  // Another configuration directory chosen: the values go where the table
  // came from, never into the new directory's file.
  t->m_eib_units.Update_By_Name("Setpoint", [](std::size_t, EibUnit& u) { EibUnit_Set_Value(u, 19); });
  std::filesystem::create_directory(d.base() + "other/");
  std::ofstream(d.base() + "other/quorvan_debit_values.ini") << "[Value]\nSetpoint=5\n";
  t->m_main_config.Edit([](MainConfig& m) { std::strcpy(m.m_path_config, "other/"); });
  ASSERT_EQ(t->Save_Debit_Values_For_Reload(), 1);
  EXPECT_EQ(d.read_file(d.base() + "other/quorvan_debit_values.ini"), "[Value]\nSetpoint=5\n");
  EXPECT_NE(d.read_file(d.config("quorvan_debit_values.ini")).find("Setpoint=19.000000\n"), std::string::npos);
}

// A unit name longer than the table holds is kept cut to its width, and so
// its value is saved and read back under that name: the save before a
// reload finds the unit of the next table under it too.
TEST_F(UnitFiles, TheSaveBeforeAReloadKeepsTheValueOfALongName) {
  SettingsDir d;
  const std::string name(kEibUnitNameSize + 10, 'n');
  d.write_config("quorvan_eib_units.ini", "[" + name + "]\nEis_Typ=5\nAddr_Write=1:0:1\n");
  auto t = d.settings();
  t->Read_Eib_Units();
  const std::string held = name.substr(0, kEibUnitNameSize - 1);
  t->m_eib_units.Update_By_Name(held.c_str(), [](std::size_t, EibUnit& u) { EibUnit_Set_Value(u, 21.5); });
  LogCapture log;
  ASSERT_EQ(t->Save_Debit_Values_For_Reload(), 1);
  EXPECT_FALSE(log.Contains("their values not kept"));
  t->Read_Eib_Units();
  EibUnit u{};
  ASSERT_TRUE(t->m_eib_units.Find_By_Name(held.c_str(), u));
  EXPECT_DOUBLE_EQ(EibUnit_Get_Value(u), 21.5);
}

// The minute's save writes when a value changed in place, by any of the
// table's changing operations, and only then: flags, countdowns and a value
// written again unchanged are no change, and a save in between (hourly, a
// panel's) has written what changed before it.
TEST_F(UnitFiles, TheMinuteSaveWritesWhenAValueChangedAndOnlyThen) {
  const std::string path = dir.config("quorvan_debit_values.ini");
  const uint8_t shared_addr[3] = {4, 0, 1};
  EibUnitTable& units = s->m_eib_units;
  const struct {
    const char* what;
    std::function<void()> change;
    bool writes;
  } kCases[] = {
      {"nothing", [] {}, false},
      {"by address", [&] { units.Update_By_Address(shared_addr, [](EibUnit& u) { EibUnit_Set_Value(u, 18); }); }, true},
      {"the same value again",
       [&] { units.Update_By_Address(shared_addr, [](EibUnit& u) { EibUnit_Set_Value(u, 18); }); }, false},
      {"valid flag and countdown",
       [&] {
         units.Update_All([](EibUnit& u) {
           u.Valid = 0;
           u.Response_Countdown = 3;
         });
       },
       false},
      {"by name", [&] { units.Update_By_Name("Temp", [](EibUnit& u) { EibUnit_Set_Value(u, 4); }); }, true},
      {"at a position", [&] { units.Update_At(4, [](EibUnit& u) { u.Value[0] = 'x'; }); }, true},
      {"all", [&] { units.Update_All([](EibUnit& u) { u.Value[13] ^= 1; }); }, true},
      {"then saved by the hour",
       [&] {
         units.Update_By_Address(shared_addr, [](EibUnit& u) { EibUnit_Set_Value(u, 17); });
         ASSERT_EQ(s->Save_Debit_Values(), 1);
       },
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    c.change();
    const ino_t before = inode_of(path);
    LogCapture log;
    Fs_Sync_Countdown = 0;
    EXPECT_EQ(s->Save_Changed_Debit_Values(), 1);
    EXPECT_EQ(inode_of(path) != before, c.writes);
    EXPECT_EQ(log.Lines().size(), 0u);  // quiet, and no sync of everything else
    EXPECT_EQ(Fs_Sync_Countdown.load(), 0);
  }
  EXPECT_NE(dir.read_file(path).find("Shared=17.000000\n"), std::string::npos);

  // A rebuilt table holds what it was read with: nothing to write.
  units.Update_By_Address(shared_addr, [](EibUnit& u) { EibUnit_Set_Value(u, 16); });
  s->Read_Eib_Units();
  const ino_t before = inode_of(path);
  EXPECT_EQ(s->Save_Changed_Debit_Values(), 1);
  EXPECT_EQ(inode_of(path), before);
}

// A values file that a configuration tool uploaded or deleted is what the
// next reading takes: no save writes over it (the minute's, the hourly, a
// panel's), each kind says so once per file, and the deletion is said as
// such. Between the save before a reload and the reading, nothing is written.
TEST_F(UnitFiles, AnUploadedOrDeletedValuesFileIsKeptUntilTheNextReading) {
  const std::string path = dir.config("quorvan_debit_values.ini");
  const uint8_t shared_addr[3] = {4, 0, 1};
  auto change = [&](double v) {
    s->m_eib_units.Update_By_Address(shared_addr, [v](EibUnit& u) { EibUnit_Set_Value(u, v); });
  };
  const std::string uploaded = "[Value]\nShared=30\n";
  ASSERT_TRUE(qv::atomic_write_file(path, uploaded));
  {
    LogCapture log;
    for (int minute = 0; minute < 3; ++minute) {
      change(40 + minute);
      EXPECT_EQ(s->Save_Changed_Debit_Values(), 1);
    }
    EXPECT_EQ(s->Save_Debit_Values(), 1);
    EXPECT_EQ(dir.read_file(path), uploaded);
    EXPECT_EQ(log.Count("quorvan_debit_values.ini was replaced since it was last read or saved: it is kept and "
                        "gives the initial values"),
              1);
  }
  s->Read_Eib_Units();
  EibUnit u{};
  ASSERT_TRUE(s->m_eib_units.Find_By_Name("Shared", u));
  EXPECT_DOUBLE_EQ(EibUnit_Get_Value(u), 30);

  // Read again: the saves write it as before.
  change(31);
  EXPECT_EQ(s->Save_Changed_Debit_Values(), 1);
  EXPECT_NE(dir.read_file(path).find("Shared=31.000000\n"), std::string::npos);

  std::filesystem::remove(path);
  {
    LogCapture log;
    change(32);
    EXPECT_EQ(s->Save_Changed_Debit_Values(), 1);
    EXPECT_EQ(s->Save_Debit_Values_For_Reload(), 1);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(log.Count("quorvan_debit_values.ini was deleted since it was last read or saved: it is not written "
                        "again, and the next reading starts every unit from 0"),
              2);  // the minute's save, then the save before the reload
    EXPECT_FALSE(log.Contains("is kept"));
  }
  s->Read_Eib_Units();
  ASSERT_TRUE(s->m_eib_units.Find_By_Name("Shared", u));
  EXPECT_DOUBLE_EQ(EibUnit_Get_Value(u), 0);

  // The save before a reload has written what the reading takes: a save
  // that comes before the reading writes nothing.
  change(33);
  ASSERT_EQ(s->Save_Debit_Values_For_Reload(), 1);
  change(34);
  const ino_t saved = inode_of(path);
  EXPECT_EQ(s->Save_Debit_Values(), 1);
  EXPECT_EQ(s->Save_Changed_Debit_Values(), 1);
  EXPECT_EQ(inode_of(path), saved);
  s->Read_Eib_Units();
  ASSERT_TRUE(s->m_eib_units.Find_By_Name("Shared", u));
  EXPECT_DOUBLE_EQ(EibUnit_Get_Value(u), 33);
}

// A run on a full disk happens in a child process: what it finds wrong is
// gathered as text, and the unit table is read and written by name.
struct DiskRun {
  CSettings& t;
  std::string problems;
  void check(bool ok, const std::string& what) {
    if (!ok) problems += what + "; ";
  }
  void set(const char* name, double v) {
    t.m_eib_units.Update_By_Name(name, [v](EibUnit& u) { EibUnit_Set_Value(u, v); });
  }
  double value_of(const char* name) const {
    EibUnit u{};
    t.m_eib_units.Find_By_Name(name, u);
    return EibUnit_Get_Value(u);
  }
};

// A panel saved 11/22, then wrote 111/222, then the disk filled and a
// re-initialisation came: its save fails, and the rebuilt table takes the
// values the save would have written (a unit that the new unit file
// retypes still starts from 0), with one line. The minute's save tries
// again every minute, silently, until the disk has room.
std::string ReinitOnAFullDisk() {
  SettingsDir d;
  FullDisk disk;
  if (!disk.Mount(d.base() + "config_default", 64 * 1024)) return "no tmpfs mounted";
  d.write_config("quorvan_eib_units.ini",
                 "[Setpoint]\nEis_Typ=9\nAddr_Write=16:0:1\n[Mode]\nEis_Typ=9\nAddr_Write=1:0:1\n"
                 "[Level]\nEis_Typ=5\nAddr_Write=1:0:2\n");
  auto t = d.settings();
  t->Read_Eib_Units();
  DiskRun run{*t, {}};
  const std::string path = d.config("quorvan_debit_values.ini");
  run.set("Setpoint", 11);
  run.set("Mode", 22);
  run.set("Level", 5);
  run.check(t->Save_Debit_Values() == 1, "505 not saved");
  const std::string older = d.read_file(path);
  run.set("Setpoint", 111);
  run.set("Mode", 222);
  run.set("Level", 7);
  // The new unit file, written before the disk filled, retypes Level.
  d.write_config("quorvan_eib_units.ini",
                 "[Setpoint]\nEis_Typ=9\nAddr_Write=16:0:1\n[Mode]\nEis_Typ=9\nAddr_Write=1:0:1\n"
                 "[Level]\nEis_Typ=1\nAddr_Write=1:0:2\n");
  if (!disk.Fill()) return "the disk did not fill";

  LogCapture log;
  run.check(t->Save_Debit_Values_For_Reload() == 0, "the failed save reported success");
  t->Read_Eib_Units();
  run.check(run.value_of("Setpoint") == 111 && run.value_of("Mode") == 222,
        "the rebuilt table took " + std::to_string(run.value_of("Setpoint")) + "/" + std::to_string(run.value_of("Mode")));
  run.check(run.value_of("Level") == 0, "the retyped unit kept its old number");
  run.check(d.read_file(path) == older, "the file on disk changed");
  run.check(log.Count("CMyIniFileMem::error save file: " + path + ": No space left on device") == 1,
        "no line, or more than one, about the failed save");
  run.check(log.Count("CSettings::Read_Eib_Units - the values could not be saved to " + path +
                  ": the units keep the values they held, not those of the older file") == 1,
        "no line about the values kept");

  // No value changed since, but the file on disk is older than the table.
  run.check(t->Save_Changed_Debit_Values() == 0, "the minute's save on a full disk reported success");
  run.check(log.Count("error save file") == 1, "the minute's save said its failure again");
  // A later reading without a failed save before it takes the file again.
  disk.Free();
  run.check(t->Save_Changed_Debit_Values() == 1, "the minute's save did not write once there was room");
  run.check(log.Count("saving debid values - " + path + " saved again") == 1, "no line about the save that worked");
  run.check(d.read_file(path).find("Setpoint=111.000000\nMode=222.000000\n") != std::string::npos,
        "the file does not hold 111/222");
  return run.problems;
}

TEST(UnitValuesFullDisk, AReinitialisationOnAFullDiskKeepsTheValues) {
  if (!FullDisk::Available()) GTEST_SKIP() << "no private mount namespace (root only)";
  EXPECT_EXIT(FullDisk::ExitWith(ReinitOnAFullDisk()), testing::ExitedWithCode(0), "");
}

// 11/22 saved, 111/222 written, then the unit file becomes a directory and
// the disk fills: the save before the re-initialisation fails, and the
// reading fails too. 111/222 wait in memory for the next good reading; the
// saves until then write nothing, and a stop would lose them, which it
// says (0). The unit file back and room again, the table takes 111/222 and
// the minute's save stores them.
std::string UnreadableUnitFileAfterAFailedSave() {
  SettingsDir d;
  FullDisk disk;
  if (!disk.Mount(d.base() + "config_default", 64 * 1024)) return "no tmpfs mounted";
  const std::string good = "[Setpoint]\nEis_Typ=9\nAddr_Write=16:0:1\n[Mode]\nEis_Typ=9\nAddr_Write=1:0:1\n";
  const std::string units = d.config("quorvan_eib_units.ini");
  const std::string path = d.config("quorvan_debit_values.ini");
  d.write_config("quorvan_eib_units.ini", good);
  auto t = d.settings();
  t->Read_Eib_Units();
  DiskRun run{*t, {}};
  run.set("Setpoint", 11);
  run.set("Mode", 22);
  run.check(t->Save_Debit_Values() == 1, "505 not saved");
  const std::string older = d.read_file(path);
  run.set("Setpoint", 111);
  run.set("Mode", 222);
  std::filesystem::remove(units);
  std::filesystem::create_directory(units);
  if (!disk.Fill()) return "the disk did not fill";

  run.check(t->Save_Debit_Values_For_Reload() == 0, "the failed save reported success");
  t->Read_Eib_Units();
  run.check(t->m_eib_units.empty(), "a table from a directory");
  run.check(t->Save_Changed_Debit_Values() == 0 && t->Save_Debit_Values() == 0,
        "a save without a table reported the values that wait in memory as saved");
  run.check(t->Save_Debit_Values_For_Reload() == 0, "the stop would not say that the values are lost");
  run.check(d.read_file(path) == older, "the file on disk changed");

  disk.Free();
  std::filesystem::remove(units);
  d.write_config("quorvan_eib_units.ini", good);
  t->Read_Eib_Units();
  run.check(run.value_of("Setpoint") == 111 && run.value_of("Mode") == 222,
        "the good reading took " + std::to_string(run.value_of("Setpoint")) + "/" + std::to_string(run.value_of("Mode")));
  run.check(t->Save_Changed_Debit_Values() == 1, "the minute's save did not write once there was room");
  run.check(d.read_file(path).find("Setpoint=111.000000\nMode=222.000000\n") != std::string::npos,
        "the file does not hold 111/222");
  return run.problems;
}

TEST(UnitValuesFullDisk, ValuesAFailedSaveKeptWaitThroughAnUnreadableUnitFile) {
  if (!FullDisk::Available()) GTEST_SKIP() << "no private mount namespace (root only)";
  EXPECT_EXIT(FullDisk::ExitWith(UnreadableUnitFileAfterAFailedSave()), testing::ExitedWithCode(0), "");
}

}  // namespace
