// The device-driver files: fixed unit arrays, list ends with
// their different markers, narrowed fields, and the writers that keep or
// clear their file.
#include <gtest/gtest.h>

#include <cstring>

#include "settings_fixture.h"
#include "tests/support/release_level.h"

namespace {

// The unit table is read in SetUp, before any driver file. The driver fields below take the record
// of "Lamp" (Eis_Typ 1) or "Temp" (Eis_Typ 5, write address 2:2:2).
class DeviceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write_config("quorvan_eib_units.ini", "[Lamp]\nEis_Typ=1\nAddr_Write=1:1:1\n[Temp]\nEis_Typ=5\n"
                                              "Addr_Write=2:2:2\n");
    s = dir.settings();
    s->Read_Eib_Units();
  }

  SettingsDir dir;
  std::unique_ptr<CSettings> s;
};

// These files fill fixed arrays through keys named Unit_<n>. A named slot gets the whole record of
// its unit, and the slots next to it stay empty. An index beyond the array is ignored. An unknown
// name keeps the bare name with type 0.
TEST_F(DeviceFiles, FixedUnitArrays) {
  dir.write_config("quorvan_herz.ini", "[Global]\nm_fuse_it=1\nUnit_5=Temp\nm_comm_port=" + std::string(300, 'p') + "\n");
  dir.write_config("quorvan_serial.ini", "[Global]\nUnit_19=Lamp\nUnit_20=Lamp\n");
  dir.write_config("quorvan_victron_bmv.ini", "[Global]\nUseIt=1\nUnit_23=Nowhere\n");
  dir.write_config("quorvan_ekey.ini", "[Global]\nm_eib_unit_finger=Lamp\n");
  dir.write_config("quorvan_sentiotec.ini", "[SAUNA_1]\nm_str_comm_port=/dev/ttyS5\nUnit_47=Temp\n");
  s->Read_Herz();
  s->Read_Serial();
  s->Read_Victron_Bmv();
  s->Read_Ekey();
  s->Read_Sentiotec();
  const auto h_snapshot = s->m_herz_config.Get();
  const HerzConfig& h = *h_snapshot;
  EXPECT_EQ(h.m_fuse_it, 1);
  // Three hundred characters are written and 259 are kept.
  EXPECT_EQ(std::strlen(h.m_comm_port), 259u);
  EXPECT_EQ(h.Units[5].Eis_Typ, 5);
  // The middle byte of Temp's write address 2:2:2.
  EXPECT_EQ(h.Units[5].Addr_Write[1], 2);
  EXPECT_STREQ(h.Units[4].Name, "");
  EXPECT_STREQ(h.Units[6].Name, "");
  EXPECT_EQ(s->m_serial_config.Get()->Units[19].Eis_Typ, 1);  // Unit_20 is beyond the 20 units
  EXPECT_STREQ(s->m_victron_bmv_config.Get()->Units[23].Name, "Nowhere");
  EXPECT_EQ(s->m_victron_bmv_config.Get()->Units[23].Eis_Typ, 0);
  EXPECT_EQ(s->m_ekey_config.Get()->m_eib_unit_finger.Eis_Typ, 1);
  EXPECT_STREQ(s->m_ekey_config.Get()->m_eib_unit_name.Name, "");
  // There are always four saunas, even though only [SAUNA_1] is in the file. The others keep the
  // default port, and section number n fills saunas[n].
  ASSERT_EQ(s->m_sentiotec_config.Get()->saunas.size(), 4u);
  EXPECT_STREQ(s->m_sentiotec_config.Get()->saunas[0].m_str_comm_port, "/dev/ttyUSB-485");
  EXPECT_STREQ(s->m_sentiotec_config.Get()->saunas[1].m_str_comm_port, "/dev/ttyS5");
  EXPECT_EQ(s->m_sentiotec_config.Get()->saunas[1].Units[47].Eis_Typ, 5);
}

// Each file ends its list with a different marker. Helio ends at a missing id. Hanazeder counts
// use_it 0 and ends at -5. Sonos counts 0 and 2 and ends at the missing cmd_2. Kostal already ends
// at UseIt 0. Fronius ends at -1. Refusol counts wr_id 0 and ends at a section without wr_id.
TEST_F(DeviceFiles, ListsEndAtTheirMarkers) {
  struct Case {
    const char* file;
    std::string content;
    std::size_t (*count)(const CSettings&);
    std::size_t expected;
  };
  const Case cases[] = {
      {"quorvan_helio.ini", "[unit_0]\nid=3\n[unit_1]\nname=x\n",
       [](const CSettings& c) { return c.m_helio_config.Get()->units.size(); }, 1},
      {"quorvan_hanazeder.ini", "[unit_0]\nuse_it=0\n[unit_1]\nuse_it=-5\n[unit_2]\nuse_it=1\n",
       [](const CSettings& c) { return c.m_hanazeder_config.Get()->units.size(); }, 1},
      {"quorvan_sonos.ini", "[cmd_0]\nm_use_it=0\n[cmd_1]\nm_use_it=2\n[cmd_3]\nm_use_it=1\n",
       [](const CSettings& c) { return c.m_sonos_config.Get()->entries.size(); }, 2},
      {"quorvan_wr_kostal.ini", "[WR_0]\nUseIt=0\n[WR_1]\nUseIt=1\n",
       [](const CSettings& c) { return c.m_wr_kostal_config.Get()->inverters.size(); }, 0},
      {"quorvan_wr_fronius.ini", "[WR_0]\nUseIt=1\n[WR_1]\nUseIt=-1\n",
       [](const CSettings& c) { return c.m_wr_fronius_config.Get()->inverters.size(); }, 1},
      {"quorvan_wr_refusol.ini", "[unit_0]\nwr_id=0\n[unit_1]\nwr_id=2\n[unit_2]\nparam_id=1\n",
       [](const CSettings& c) { return c.m_wr_refusol_config.Get()->units.size(); }, 2},
  };
  // Each case writes its file and rereads every file. Files from earlier cases stay in place, but
  // only this case's count is checked.
  for (const Case& c : cases) {
    dir.write_config(c.file, c.content);
    s->Read_All();
    EXPECT_EQ(c.count(*s), c.expected) << c.file;
  }
}

// Narrowed and defaulted fields of list entries, and unit arrays indexed by the number at the end
// of their key.
TEST_F(DeviceFiles, ListEntriesAreFilled) {
  dir.write_config("quorvan_helio.ini", "[unit_0]\nid=3\ncmd=MP\n[unit_1]\nid=4\ncmd=" + std::string(20, 'c') +
                                            "\ntyp_rw=1\neib_unit=Temp\n");
  dir.write_config("quorvan_wr_refusol.ini", "[unit_0]\nwr_id=1\nparam_id=70000\nparam_index=-1\neib_unit=Lamp\n");
  dir.write_config("quorvan_wr_kostal.ini", "[WR_0]\nUseIt=2\nm_ip_addr=10.0.0.7\nUnit_25=Lamp\n");
  dir.write_config("quorvan_hanazeder.ini", "[unit_0]\nuse_it=1\nmodul_nr=3\neib_unit_dig_io9=Lamp\n"
                                            "eib_unit_analog_io0=Temp\n");
  s->Read_Helio();
  s->Read_Wr_Refusol();
  s->Read_Wr_Kostal();
  s->Read_Hanazeder();
  const auto& helio = s->m_helio_config.Get()->units;
  ASSERT_EQ(helio.size(), 2u);
  EXPECT_EQ(helio[0].id, 3);
  EXPECT_STREQ(helio[0].cmd, "MP");
  // typ_rw is absent for unit_0 and stays 0.
  EXPECT_EQ(helio[0].typ_rw, 0);
  // Twenty characters are written and 15 are kept.
  EXPECT_EQ(std::strlen(helio[1].cmd), 15u);
  EXPECT_EQ(helio[1].eib_unit.Eis_Typ, 5);
  const auto& refusol = s->m_wr_refusol_config.Get()->units;
  ASSERT_EQ(refusol.size(), 1u);
  // The source of these values is the file's keys param_id=70000 and param_index=-1.
  EXPECT_EQ(refusol[0].param_id, 4464);  // low 16 bits of 70000
  // -1 keeps its low 16 bits, which gives 65535.
  EXPECT_EQ(refusol[0].param_index, 65535);
  const auto& kostal = s->m_wr_kostal_config.Get()->inverters;
  ASSERT_EQ(kostal.size(), 1u);
  EXPECT_EQ(kostal[0].UseIt, 2);
  // m_port, m_id and m_intervall are absent and take their defaults.
  EXPECT_EQ(kostal[0].m_port, 81);
  EXPECT_EQ(kostal[0].m_id, 255);
  EXPECT_EQ(kostal[0].m_intervall, 10);
  EXPECT_EQ(kostal[0].Units[25].Eis_Typ, 1);
  const auto& modules = s->m_hanazeder_config.Get()->units;
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(modules[0].modul_nr, 3);
  // The key eib_unit_dig_io9 fills index 9 of eib_unit_dig_io.
  EXPECT_EQ(modules[0].eib_unit_dig_io[9].Eis_Typ, 1);
  EXPECT_EQ(modules[0].eib_unit_analog_io[0].Eis_Typ, 5);
}

// Write_Abi keeps the unrelated [Panel] section and writes [Global] with every key, defaults
// included, with a blank line after each section. Write_Wr_Kostal drops the [Stale] section. The
// UseIt it writes for a read value of 2 depends on the release level.
TEST_F(DeviceFiles, WritersKeepOrClearTheirFile) {
  dir.write_config("quorvan_abi.ini", "[Panel]\nkept=1\n[Global]\nm_fuse_it=1\nCommPort=/dev/ttyS2\n");
  dir.write_config("quorvan_wr_kostal.ini", "[Stale]\nx=1\n[WR_0]\nUseIt=2\nm_ip_addr=10.0.0.7\n");
  s->Read_Abi();
  s->Read_Wr_Kostal();
  ASSERT_EQ(s->Write_Abi(), 1);
  ASSERT_EQ(s->Write_Wr_Kostal(), 1);
  EXPECT_EQ(dir.read_file(dir.config("quorvan_abi.ini")),
            "[Panel]\nkept=1\n\n[Global]\nm_fuse_it=1\nCommPort=/dev/ttyS2\nm_baudrate=2400\nm_time_update=60\n"
            "m_typ=0\nm_cmd=0\n\n");
  const std::string kostal = dir.read_file(dir.config("quorvan_wr_kostal.ini"));
  EXPECT_EQ(kostal.find("[Stale]"), std::string::npos);
  EXPECT_NE(kostal.find(qvtest::kRelease5308 ? "UseIt=2\n" : "UseIt=1\n"), std::string::npos);
  s->Read_Wr_Kostal();
  ASSERT_EQ(s->m_wr_kostal_config.Get()->inverters.size(), 1u);
  EXPECT_STREQ(s->m_wr_kostal_config.Get()->inverters[0].m_ip_addr, "10.0.0.7");

  // The saunas have no marker to write.
  s->Read_Sentiotec();
  // Every sauna is written with its values, including the default port of a sauna the file never
  // had.
  ASSERT_EQ(s->Write_Sentiotec(), 1);
  EXPECT_NE(dir.read_file(dir.config("quorvan_sentiotec.ini")).find("[SAUNA_3]\nm_str_comm_port=/dev/ttyUSB-485\n"),
            std::string::npos);
}

}  // namespace
