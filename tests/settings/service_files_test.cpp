// The service files: list ends, widths by release, the mail
// account settings, the logging file's colours and views, and the import of
// the old logging layout.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

#include "settings_fixture.h"
#include "tests/support/release_level.h"

namespace {

// Every test starts from a unit file with Lamp (Eis_Typ 1) and Temp (Eis_Typ 5), read into the
// table first, so that the service files can name units and the tests can check which type was
// copied in.
class ServiceFiles : public ::testing::Test {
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

// [cmd_1] carries no m_use_it and is expected to end the command list after cmd_0, while cmd_0
// with m_use_it=0 is kept; [svr_2] with m_use_it=-1 ends the link list after two entries.
TEST_F(ServiceFiles, ServerCommandsAndLinks) {
  dir.write_config("quorvan_svr_cmd.ini",
                   "[Global]\nm_use_it=1\n[cmd_0]\nm_use_it=0\nm_udp=1\nm_str_ip=10.0.0.1:5000\n"
                   "m_str_cmd=" + std::string(1100, 'c') + "\neib_unit=Lamp\n[cmd_1]\nm_str_name=no-marker\n");
  dir.write_config("quorvan_inter_svr.ini", "[svr_0]\nm_use_it=1\nm_str_addr=" + std::string(300, 'a') +
                                                "\nm_str_passwd=" + std::string(70, 'p') +
                                                "\n[svr_1]\nm_use_it=0\nm_port=19010\n[svr_2]\nm_use_it=-1\n");
  s->Read_Svr_Cmd();
  s->Read_Inter_Svr();
  // The snapshot is held in a local so that c refers into an object that lives while it is
  // checked.
  const auto c_snapshot = s->m_svr_cmd_config.Get();
  const SvrCmdConfig& c = *c_snapshot;
  EXPECT_EQ(c.m_use_it, 1);
  ASSERT_EQ(c.entries.size(), 1u);
  EXPECT_EQ(c.entries[0].m_use_it, 0);
  EXPECT_EQ(c.entries[0].m_udp, 1);
  EXPECT_STREQ(c.entries[0].m_str_ip, "10.0.0.1:5000");
  // The 1100-character command is cut to its field: 255 characters when kRelease5308 is set, 1023
  // otherwise.
  EXPECT_EQ(std::strlen(c.entries[0].m_str_cmd), qvtest::kRelease5308 ? 255u : 1023u);
  EXPECT_EQ(c.entries[0].eib_unit.Addr_Write[2], 1);

  const auto& links = s->m_inter_svr_config.Get()->entries;
  ASSERT_EQ(links.size(), 2u);
  // The 300-character address is expected to be cut to 254 characters.
  EXPECT_EQ(std::strlen(links[0].m_str_addr), 254u);
  // svr_0 names no port and no filter, so the defaults 19001 and -1 are expected.
  EXPECT_EQ(links[0].m_port, 19001);
  EXPECT_EQ(links[0].m_filter_addr_hg_pass, -1);
  EXPECT_EQ(links[1].m_port, 19010);
  // Each peer's own password: cut to its field, and private when written.
  EXPECT_EQ(std::strlen(links[0].m_str_passwd), 63u);
  EXPECT_STREQ(links[1].m_str_passwd, "");
  // Write_Inter_Svr returns 1 when the file was written; stat then reads its permission bits.
  ASSERT_EQ(s->Write_Inter_Svr(), 1);
  struct stat st;
  ASSERT_EQ(stat(dir.config("quorvan_inter_svr.ini").c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits; 0600 is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Reading the written file back must give the same 63-character password, so the cut value
  // survives a round trip.
  s->Read_Inter_Svr();
  EXPECT_EQ(std::strlen(s->m_inter_svr_config.Get()->entries[0].m_str_passwd), 63u);
}

TEST_F(ServiceFiles, PresenceSimulationAndFias) {
  dir.write_config("quorvan_aw_sim.ini",
                   "[Global]\nm_enable=1\nm_record_days=3\nEibUnitRecord=Lamp\nUnit_1=Temp\nUnit_3=Lamp\n"
                   "[Unit_0]\nUseIt=1\n[Unit_1]\nUseIt=-1\n[Unit_3]\nUseIt=1\n");
  dir.write_config("quorvan_fias.ini", "[Global]\nm_str_ip_addr=" + std::string(70, 'i') +
                                           "\n[Room_2]\nName=Suite\nRoomNr=12\nEIB_Unit=Temp\n");
  s->Read_Aw_Sim();
  s->Read_Fias();
  const auto a_snapshot = s->m_aw_sim_config.Get();
  const AwSimConfig& a = *a_snapshot;
  EXPECT_EQ(a.m_enable, 1);
  // m_record_days=3 is taken only when kRelease5308 is set; otherwise 0 is expected.
  EXPECT_EQ(a.m_record_days, qvtest::kRelease5308 ? 3 : 0);
  // EibUnitRecord=Lamp is resolved through the unit table to Lamp's type 1, while EibUnitPlay is
  // named nowhere and keeps an empty name.
  EXPECT_EQ(a.EibUnitRecord.Eis_Typ, 1);
  EXPECT_STREQ(a.EibUnitPlay.Name, "");
  ASSERT_EQ(a.units.size(), 2u);  // only 0 ends the list; Unit_2 is missing
  EXPECT_STREQ(a.units[0].Name, "");  // no name under [Global]
  // Unit_1=Temp under [Global] gives unit 1 its name and type, even though its own section says
  // UseIt=-1.
  EXPECT_STREQ(a.units[1].Name, "Temp");
  EXPECT_EQ(a.units[1].Eis_Typ, 5);

  const auto f_snapshot = s->m_fias_config.Get();

  const FiasConfig& f = *f_snapshot;
  // The 70-character address is cut to 63 characters.
  EXPECT_EQ(std::strlen(f.m_str_ip_addr), 63u);
  // The room list is expected to have 64 entries although only [Room_2] exists; rooms without a
  // section stay empty, as room 3 shows.
  ASSERT_EQ(f.rooms.size(), 64u);
  EXPECT_STREQ(f.rooms[2].Name, "Suite");
  EXPECT_STREQ(f.rooms[2].RoomNr, "12");
  EXPECT_EQ(f.rooms[2].EIB_Unit.Eis_Typ, 5);
  EXPECT_STREQ(f.rooms[3].Name, "");
}

TEST_F(ServiceFiles, MailEntriesAndTheMakersAccount) {
  dir.write_config("quorvan_mail.ini",
                   "[Global]\nUseIte=1\nUseWestnet=0\nMailSmtpSvr=smtp.example.org\nUser=u\nPassword=p\n"
                   "Builtin_AddrSender=alarm@example.org\n"
                   "[Mail_0]\nTyp=0\nAddrTo=a@example.org\nEIBUnit=Lamp\n"
                   "[Mail_1]\nTyp=2\nSleeptime=5\nAddrSender=own@example.org\n[Mail_2]\nTyp=-1\n");
  s->Read_Mail();
  const auto m_snapshot = s->m_mail_config.Get();
  const MailConfig& m = *m_snapshot;
  EXPECT_EQ(m.UseWestnet, 0);
  EXPECT_STREQ(m.MailSmtpSvr, "smtp.example.org");
  EXPECT_STREQ(m.Password, "p");
  // [Mail_2] with Typ=-1 ends the list, so two alarms are expected.
  ASSERT_EQ(m.alarms.size(), 2u);
  EXPECT_EQ(m.alarms[0].Typ, 0);
  // Mail_0 gives no Sleeptime, so 60 is expected, while Mail_1's 5 is kept.
  EXPECT_EQ(m.alarms[0].Sleeptime, 60);
  // Mail_0 has no sender of its own and takes Builtin_AddrSender from [Global]; Mail_1's own
  // AddrSender wins over it.
  EXPECT_STREQ(m.alarms[0].AddrSender, "alarm@example.org");
  EXPECT_EQ(m.alarms[0].EIBUnit.Eis_Typ, 1);
  EXPECT_STREQ(m.alarms[1].AddrSender, "own@example.org");
  EXPECT_EQ(m.alarms[1].Sleeptime, 5);

  // After writing, the file must be readable by its owner only, and a second reading must find
  // both alarms and the user again.
  ASSERT_EQ(s->Write_Mail(), 1);
  struct stat st;
  ASSERT_EQ(stat(dir.config("quorvan_mail.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  s->Read_Mail();
  ASSERT_EQ(s->m_mail_config.Get()->alarms.size(), 2u);
  EXPECT_STREQ(s->m_mail_config.Get()->User, "u");
}

TEST_F(ServiceFiles, LoggingChannelsColoursAndViews) {
  std::string content = "[Global]\nImport_OK=1\nMaxRecords=5000\n";
  for (int n = 0; n < 9; ++n) {
    content += "[LogChannel_" + std::to_string(n) + "]\nUseIt=1\nm_eib_unit=Temp\n";
  }
  // LogChannel_9 with UseIt=0 is expected to end the channel list, so LogChannel_10 is never taken
  // despite UseIt=1.
  content += "[LogChannel_9]\nUseIt=0\n[LogChannel_10]\nUseIt=1\n";
  content += "[LogView_0]\nUseIt=0\nm_decimals_y=9\nChannel_2=4\n[LogView_1]\nUseIt=1\nm_decimals_y=-3\n"
             "m_str_name=" + std::string(200, 'v') + "\n[LogView_2]\nUseIt=0\n[LogView_3]\nUseIt=1\n";
  dir.write_config("quorvan_logging.ini", content);
  s->Read_Logging();
  const auto l_snapshot = s->m_logging_config.Get();
  const LoggingConfig& l = *l_snapshot;
  EXPECT_EQ(l.MaxRecords, 5000u);
  // LogView_0 is kept with UseIt=0, while LogView_2 with the same value ends the view list, so two
  // views are expected.
  ASSERT_EQ(l.channels.size(), 9u);
  // The colours channels 0 to 7 get when the file names none.
  const uint32_t colours[] = {0x0000FF, 0x00FF00, 0xFF0000, 0xFFC814, 0x00FFFF, 0x64C0C0, 0xA0A0A4, 0x000000};
  for (int n = 0; n < 8; ++n) EXPECT_EQ(l.channels[n].m_color, colours[n]) << n;
  // Channel 8 starts the colour sequence again, so it gets the first colour, 0x0000FF.
  EXPECT_EQ(l.channels[8].m_color, 0x0000FFu);
  // m_changes_only is expected to be 1 although no channel sets it.
  EXPECT_EQ(l.channels[0].m_changes_only, 1);
  EXPECT_EQ(l.channels[0].m_eib_unit.Eis_Typ, 5);
  ASSERT_EQ(l.views.size(), 2u);
  // m_decimals_y=9 is replaced by 1, while -3 is kept as given.
  EXPECT_EQ(l.views[0].m_decimals_y, 1);
  EXPECT_EQ(l.views[0].Channel[2], 4);
  // Slots that a view does not name are -1.
  EXPECT_EQ(l.views[0].Channel[3], -1);
  EXPECT_EQ(l.views[1].m_decimals_y, -3);
  // The 200-character view name is cut to 127 characters.
  EXPECT_EQ(std::strlen(l.views[1].m_str_name), 127u);
}

TEST_F(ServiceFiles, OldLoggingLayoutIsImportedAndWrittenBack) {
  dir.write_config("quorvan_logging.ini",
                   "[Global]\nMaxTabs=2\nMaxRecords=777\n"
                   "[LogWindow_0]\nNameView=Heating\n"
                   "[LogWindow_1]\nNameView=Power\nEibUnitName_0=Temp\nCaption_0=Flow\nFactor_0=0\nMax_0=50\n"
                   "EibUnitName_3=Lamp\nActiv_3=0\nFactor_3=2,5\nColor_3=42\n");
  s->Read_Logging();
  const LoggingConfig imported = *s->m_logging_config.Get();
  // An import sets MaxInternalLog to 1, although the old file names no such key.
  EXPECT_EQ(imported.MaxInternalLog, 1);
  EXPECT_EQ(imported.MaxRecords, 777u);
  // MaxTabs=2 gives two views, one for each LogWindow section.
  ASSERT_EQ(imported.views.size(), 2u);
  ASSERT_EQ(imported.channels.size(), 2u);
  EXPECT_STREQ(imported.views[0].m_str_name, "Heating");
  // LogWindow_0 names no units, so all eight slots stay -1.
  for (int k = 0; k < 8; ++k) EXPECT_EQ(imported.views[0].Channel[k], -1);
  // Channels are numbered in the order they are found: window 1 slot 0 becomes channel 0, and slot
  // 3 becomes channel 1.
  EXPECT_EQ(imported.views[1].Channel[0], 0);
  EXPECT_EQ(imported.views[1].Channel[3], 1);
  EXPECT_EQ(imported.views[1].Channel[1], -1);
  const LogChannelConfig& flow = imported.channels[0];
  EXPECT_STREQ(flow.m_str_name, "Flow");
  // Factor_0=0 is expected to come out as 1.0, while Activ and changes-only default to 1 and the
  // colour to the first default.
  EXPECT_DOUBLE_EQ(flow.m_factor, 1.0);
  EXPECT_EQ(flow.m_aktiv, 1);
  EXPECT_EQ(flow.m_changes_only, 1);
  EXPECT_EQ(flow.m_max, 0.0);
  EXPECT_EQ(flow.m_color, 0x0000FFu);
  EXPECT_EQ(flow.m_eib_unit.Eis_Typ, 5);
  EXPECT_EQ(imported.channels[1].m_aktiv, 0);
  // "2,5", written with a decimal comma, is expected to be read as 2.5.
  EXPECT_DOUBLE_EQ(imported.channels[1].m_factor, 2.5);
  EXPECT_EQ(imported.channels[1].m_color, 42u);

  // The file now holds the current layout, and the next reading finds the same.
  const std::string text = dir.read_file(dir.config("quorvan_logging.ini"));
  // The rewritten file has no LogWindow_ sections and carries Import_OK=1, so the next reading
  // takes the current layout instead of importing again.
  EXPECT_EQ(text.find("LogWindow_"), std::string::npos);
  EXPECT_NE(text.find("Import_OK=1"), std::string::npos);
  s->Read_Logging();
  const auto again_snapshot = s->m_logging_config.Get();
  const LoggingConfig& again = *again_snapshot;
  EXPECT_EQ(again.MaxRecords, 777u);
  ASSERT_EQ(again.channels.size(), 2u);
  ASSERT_EQ(again.views.size(), 2u);
  // The second reading must match the imported channels and views field by field, which shows the
  // written file holds all of them.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_STREQ(again.channels[i].m_str_name, imported.channels[i].m_str_name);
    EXPECT_EQ(again.channels[i].m_color, imported.channels[i].m_color);
    EXPECT_EQ(again.channels[i].m_aktiv, imported.channels[i].m_aktiv);
    EXPECT_DOUBLE_EQ(again.channels[i].m_factor, imported.channels[i].m_factor);
    EXPECT_STREQ(again.views[i].m_str_name, imported.views[i].m_str_name);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(again.views[i].Channel[k], imported.views[i].Channel[k]);
  }
}

// MaxTabs alone, without Import_OK, must not import over a file that already has LogChannel
// sections; the file must stay byte for byte as written.
TEST_F(ServiceFiles, CurrentChannelsWithoutImportFlagAreNotImportedAway) {
  const std::string content = "[Global]\nMaxTabs=3\n[LogChannel_0]\nUseIt=1\nm_str_name=keep\n";
  dir.write_config("quorvan_logging.ini", content);
  s->Read_Logging();
  ASSERT_EQ(s->m_logging_config.Get()->channels.size(), 1u);
  EXPECT_STREQ(s->m_logging_config.Get()->channels[0].m_str_name, "keep");
  EXPECT_EQ(dir.read_file(dir.config("quorvan_logging.ini")), content);
}

// MaxTabs is bounded: 100000 gives 255 views and -4 gives 1.
TEST_F(ServiceFiles, ImportBoundsTheWindowCount) {
  dir.write_config("quorvan_logging.ini", "[Global]\nMaxTabs=100000\n");
  s->Read_Logging();
  EXPECT_EQ(s->m_logging_config.Get()->views.size(), 255u);
  dir.write_config("quorvan_logging.ini", "[Global]\nMaxTabs=-4\n");
  s->Read_Logging();
  EXPECT_EQ(s->m_logging_config.Get()->views.size(), 1u);
}

}  // namespace
