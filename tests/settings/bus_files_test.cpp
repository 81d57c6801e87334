// The bus-driver files: full files, list ends and gaps, clamps,
// unit names, values taken from other settings, and the release levels.
#include <gtest/gtest.h>

#include <cstring>

#include "settings_fixture.h"
#include "tests/support/release_level.h"

namespace {

// The unit table holds "Lamp" twice and "Temp" once, so tests can check which of two records with
// the same name a driver file resolves to. SetUp reads this table before any driver file, because
// the driver readers below take the unit records for their fields from it.
class BusFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write_config("quorvan_eib_units.ini",
                     "[Lamp]\nEis_Typ=1\nAddr_Write=1:1:1\n[Temp]\nEis_Typ=5\nAddr_Write=2:2:2\n"
                     "[Lamp]\nEis_Typ=9\nAddr_Write=3:3:3\n");
    s = dir.settings();
    s->Read_Eib_Units();
  }

  SettingsDir dir;
  std::unique_ptr<CSettings> s;
};

// Peer 0 has no HG_IP key and takes the broadcast address from the network file, so Read_Network
// has to run before Read_Csysd. Peers with neither key keep an empty address.
TEST_F(BusFiles, CodesysPeerZeroDefaultsToTheBroadcastAddress) {
  dir.write_config("quorvan_network.ini", "[Network]\nBroadcastIpAdress=192.168.1.255\n");
  dir.write_config("quorvan_csysd.ini", "[Filter]\nHG_3=7\nHG_IP_3=" + std::string(40, 'x') + "\n");
  s->Read_Network();
  s->Read_Csysd();
  const auto c_snapshot = s->m_csysd_config.Get();
  const CsysdConfig& c = *c_snapshot;
  EXPECT_STREQ(c.HG_IP[0], "192.168.1.255");
  // HG[0] is not in the file and keeps its default.
  EXPECT_EQ(c.HG[0], 145);
  EXPECT_STREQ(c.HG_IP[1], "");
  EXPECT_EQ(c.HG[3], 7);
  // Forty characters are written and only the first 31 are kept.
  EXPECT_EQ(std::string(c.HG_IP[3]), std::string(31, 'x'));
}

// Interfaces are read from keys numbered 1 upward, so every key ending in _0 is ignored. The list
// runs until the first missing Use_It key: _3 is absent, so _4 is never read. A use_it of 0 still
// makes an entry.
TEST_F(BusFiles, KnxFileWithInterfacesNumberedFromOne) {
  dir.write_config("quorvan_eibd.ini",
                   "[Global]\nUseEibd=1\nUartMode=2\nTestLinkedAddress=0\n"
                   "[Serial]\nCommPort=/dev/ttyS1\nKnxNetIp_Use_It_0=1\nKnxNetIp_Remote_Ip_0=never\n"
                   "KnxNetIp_Use_It_1=0\nKnxNetIp_Remote_Ip_1=10.0.0.9\n"
                   "KnxNetIp_Use_It_2=3\nKnxNetIp_Port_2=3700\nKnxNetIp_Use_It_4=1\n"
                   "[EIBAddr]\nAddr_Sender_0=1\nAddr_Sender_1=2\nAddr_Sender_2=300\nAddr_Scene_1=7\n");
  s->Read_Eibd();
  const auto e_snapshot = s->m_eibd_config.Get();
  const EibdConfig& e = *e_snapshot;
  EXPECT_EQ(e.UseEibd, 1);
  EXPECT_EQ(e.UartMode, 2);
  EXPECT_EQ(e.TestLinkedAddress, 0);
  EXPECT_STREQ(e.CommPort, "/dev/ttyS1");
  EXPECT_EQ(e.Addr_Sender[2], 44);  // low 8 bits of 300
  // Addr_Scene_1 fills index 1, and index 0 keeps its default.
  EXPECT_EQ(e.Addr_Scene[0], 100);
  EXPECT_EQ(e.Addr_Scene[1], 7);
  // Two entries, taken from keys _1 and _2.
  ASSERT_EQ(e.interfaces.size(), 2u);
  EXPECT_EQ(e.interfaces[0].use_it, 0);
  EXPECT_STREQ(e.interfaces[0].host, "10.0.0.9");
  // No port key for this interface, so the default port is used.
  EXPECT_EQ(e.interfaces[0].port, 3671);
  EXPECT_EQ(e.interfaces[1].use_it, 3);
  EXPECT_EQ(e.interfaces[1].port, 3700);

  // With only a _2 key there is no _1, and the list is empty. The reread also replaces the
  // previous list rather than adding to it.
  dir.write_config("quorvan_eibd.ini", "[Serial]\nKnxNetIp_Use_It_2=1\n");
  s->Read_Eibd();
  EXPECT_TRUE(s->m_eibd_config.Get()->interfaces.empty());
}

// Unit_0 has Id 0, Unit_1 has Id 5, Unit_2 is missing and Unit_3 has Id 7. The release level
// decides whether Id 0 ends the list.
TEST_F(BusFiles, MeterListAndItsReleaseEnd) {
  dir.write_config("quorvan_mbus.ini",
                   "[Global]\nm_fuse_it=1\nm_intervall=900\nm_comm_port=/dev/ttyM\n"
                   "[Unit_0]\nId=0\nName=" + std::string(40, 'n') + "\nMbus_Num_Value_3=4\nMbus_Eib_Unit_3=Temp\n"
                   "[Unit_1]\nId=5\nInterval=60\nRequestCode=91\n[Unit_3]\nId=7\n");
  s->Read_Mbus();
  const auto m_snapshot = s->m_mbus_config.Get();
  const MbusConfig& m = *m_snapshot;
  EXPECT_EQ(m.m_fuse_it, 1);
  EXPECT_STREQ(m.m_comm_port, "/dev/ttyM");
  if (qvtest::kRelease5308) {
    EXPECT_TRUE(m.meters.empty());  // "Id" 0 ends the list there
    return;
  }
  // Under the current level the list runs from Unit_0 up to the first missing section. Unit_2 is
  // absent, so Unit_3 is never read.
  ASSERT_EQ(m.meters.size(), 2u);
  EXPECT_EQ(m.meters[0].Id, 0);
  // Unit_0 has no Interval key and falls back to m_intervall from [Global].
  EXPECT_EQ(m.meters[0].Interval, 900);  // the file's interval
  EXPECT_EQ(std::string(m.meters[0].Name), std::string(31, 'n'));
  // RequestCode is not given for Unit_0 and takes its default.
  EXPECT_EQ(m.meters[0].RequestCode, 123);
  EXPECT_EQ(m.meters[0].Mbus_Num_Value[3], 4);
  EXPECT_EQ(m.meters[0].Mbus_Eib_Unit[3].Eis_Typ, 5);
  EXPECT_EQ(m.meters[0].Mbus_Eib_Unit[3].Addr_Write[0], 2);
  // Value slots whose unit key is absent keep an empty record.
  EXPECT_STREQ(m.meters[0].Mbus_Eib_Unit[2].Name, "");
  EXPECT_EQ(m.meters[1].Interval, 60);
  EXPECT_EQ(m.meters[1].RequestCode, 91);
}

// modbus_addr -1 on unit_3 ends the list, so unit_4 is never read. An address of 0 on unit_1 does
// not end it. Each field is then cut or raised into its range.
TEST_F(BusFiles, ModbusUnitsClampAndFollowTheRelease) {
  dir.write_config("quorvan_modbus.ini",
                   "[Global]\nm_use_it=1\nm_timeout_=500\nm_protokoll=3\nm_clear_buff=1\n"
                   "[unit_0]\nmodbus_addr=1\nfunction_code=259\nregister_addr=70000\nregister_anzahl=40\n"
                   "anzahl_knx_variablen=0\ntcp_addr=10.0.0.2\nswap_mode=0\neib_unit=Lamp\n"
                   "[unit_1]\nmodbus_addr=0\nregister_anzahl=0\n"
                   "[unit_2]\nmodbus_addr=2\nregister_anzahl=-1\n"
                   "[unit_3]\nmodbus_addr=-1\n[unit_4]\nmodbus_addr=4\n");
  s->Read_Modbus();
  const auto m_snapshot = s->m_modbus_config_master.Get();
  const ModbusMasterConfig& m = *m_snapshot;
  // The older release level keeps 0 for m_timeout and m_clear_buff but takes m_protokoll from the
  // file. The current level does the reverse.
  EXPECT_EQ(m.m_timeout, qvtest::kRelease5308 ? 0 : 500);
  EXPECT_EQ(m.m_protokoll, qvtest::kRelease5308 ? 3 : 0);
  EXPECT_EQ(m.m_clear_buff, qvtest::kRelease5308 ? 0 : 1);
  ASSERT_EQ(m.units.size(), 3u);
  const ModbusMasterUnit& u = m.units[0];
  // 259 keeps its low 8 bits: 259 - 256 = 3.
  EXPECT_EQ(u.function_code, 3);
  EXPECT_EQ(u.register_addr, 70000 & 0xffff);
  // A count of 40 registers is clamped to 32.
  EXPECT_EQ(u.register_anzahl, 32);
  // A count of 0 is raised to 1.
  EXPECT_EQ(u.anzahl_knx_variablen, 1);
  // The file has no tcp_port key, so the default is used.
  EXPECT_EQ(u.tcp_port, 502);
  EXPECT_STREQ(u.tcp_addr, "10.0.0.2");
  EXPECT_EQ(u.swap_mode, 0);
  EXPECT_EQ(u.eib_unit.Eis_Typ, 1);  // the first "Lamp" of the table
  EXPECT_EQ(u.eib_unit.Addr_Write[0], 1);
  // For unit_1, register_anzahl 0 is raised to 1 here as well.
  EXPECT_EQ(m.units[1].register_anzahl, 1);
  // swap_mode is not given for unit_1, and its default depends on the release level.
  EXPECT_EQ(m.units[1].swap_mode, qvtest::kRelease5308 ? 0 : 1);
  EXPECT_EQ(m.units[2].register_anzahl, 1);  // never a count that wraps to 65535
}

// Each list has its own end marker. The slave list ends at register_addr -2. AVR boards end at the
// first missing section, PLC units at cmd -1, ADS variables at a missing bytesize, and DMX
// channels at a missing use_it.
TEST_F(BusFiles, OtherListsEndAtTheirMarkers) {
  dir.write_config("quorvan_modbus_slave.ini",
                   "[unit_0]\nregister_addr=0\nname=r0\n[unit_1]\nregister_addr=10\nfunction_code=3\n"
                   "eib_unit=Nowhere\n[unit_2]\nregister_addr=-2\n");
  dir.write_config("quorvan_avr_net_io.ini",
                   "[Global]\nm_use_it=1\n[unit_0]\nuse_it=0\ntcp_addr_port=10.0.0.3:80\n"
                   "Eib_Unit_Digital_Out_0=Lamp\n[unit_2]\nuse_it=1\n");
  dir.write_config("quorvan_plc_bus.ini", "[unit_0]\ncmd=2\nroom_code=3\n[unit_1]\ncmd=-1\n");
  dir.write_config("quorvan_ads.ini",
                   "[ads_var_0]\nbytesize=0\nname=MAIN.x\ngroup=16448\noffset=4294967295\n"
                   "[ads_var_1]\nbytesize=4\neib_unit=Temp\n[ads_var_2]\nname=no-size\n");
  dir.write_config("quorvan_dmx.ini", "[unit_0]\nuse_it=0\neib_unit=Lamp\n[unit_1]\neib_unit=Temp\n");
  s->Read_Modbus_Slave();
  s->Read_Avr_Net_Io();
  s->Read_Plc_Bus();
  s->Read_Ads();
  s->Read_Dmx();

  const auto& slave = s->m_modbus_config_slave.Get()->units;
  ASSERT_EQ(slave.size(), 2u);
  // slave[0] has no function_code key, so the default 4 is used.
  EXPECT_EQ(slave[0].function_code, 4);
  EXPECT_STREQ(slave[0].name, "r0");
  EXPECT_EQ(slave[1].register_addr, 10);
  EXPECT_STREQ(slave[1].eib_unit.Name, "Nowhere");  // unknown: the bare name
  EXPECT_EQ(slave[1].eib_unit.Eis_Typ, 0);

  ASSERT_EQ(s->m_avr_net_io_config.Get()->units.size(), 1u);  // "use_it" 0 is a board; unit_1 is missing
  EXPECT_STREQ(s->m_avr_net_io_config.Get()->units[0].tcp_addr_port, "10.0.0.3:80");
  EXPECT_EQ(s->m_avr_net_io_config.Get()->units[0].Eib_Unit_Digital_Out.Eis_Typ, 1);

  ASSERT_EQ(s->m_plc_bus_config.Get()->units.size(), 1u);
  EXPECT_EQ(s->m_plc_bus_config.Get()->units[0].cmd, 2);
  EXPECT_EQ(s->m_plc_bus_config.Get()->units[0].room_code, 3);

  const auto& vars = s->m_ads_config.Get()->variables;
  ASSERT_EQ(vars.size(), 2u);  // a missing "bytesize" ends the list
  // A bytesize of 0 is not an end marker; it is raised to 1.
  EXPECT_EQ(vars[0].bytesize, 1);
  EXPECT_EQ(vars[0].group, 16448u);
  // The offset keeps all 32 bits of the largest unsigned 32-bit value.
  EXPECT_EQ(vars[0].offset, 4294967295u);
  // element_typ is absent and takes its default.
  EXPECT_EQ(vars[0].element_typ, 1);
  EXPECT_EQ(vars[1].bytesize, 4);
  EXPECT_EQ(vars[1].eib_unit.Eis_Typ, 5);

  ASSERT_EQ(s->m_dmx_config.Get()->channels.size(), 1u);  // unit_1 has no marker
  // The channel stores the name given in the file.
  EXPECT_STREQ(s->m_dmx_config.Get()->channels[0].Name, "Lamp");
}

// The writer rewrites the whole file from the parsed config. The unknown [Old] section is gone,
// and each unit is written with all its keys. A reread gives back the same units.
TEST_F(BusFiles, WritersClearAndReadBack) {
  dir.write_config("quorvan_modbus.ini",
                   "[Old]\nx=1\n[unit_0]\nmodbus_addr=3\nname=pump\neib_unit=Lamp\n[unit_1]\nmodbus_addr=4\n");
  s->Read_Modbus();
  ASSERT_EQ(s->Write_Modbus(), 1);
  const std::string text = dir.read_file(dir.config("quorvan_modbus.ini"));
  EXPECT_EQ(text.find("[Old]"), std::string::npos);
  // unit_1 had no name, but its empty name key is still written right after modbus_addr.
  EXPECT_NE(text.find("[unit_1]\nmodbus_addr=4\nname=\n"), std::string::npos);
  // The config is copied before the reread so that the unit counts can be compared afterwards.
  ModbusMasterConfig before = *s->m_modbus_config_master.Get();
  s->Read_Modbus();
  ASSERT_EQ(s->m_modbus_config_master.Get()->units.size(), before.units.size());
  EXPECT_STREQ(s->m_modbus_config_master.Get()->units[0].name, "pump");
  // After the round trip the unit name still resolves to the "Lamp" record.
  EXPECT_EQ(s->m_modbus_config_master.Get()->units[0].eib_unit.Eis_Typ, 1);
}

}  // namespace
