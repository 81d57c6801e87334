// File transfer and configuration messages: upload, download, the order of
// the configuration download, dialogs, directory switch, listing and
// deletion, each with the names that must never reach the file system.
#include "foundation/client_messages.h"
#include "server/config_transfer.h"

#include <sys/stat.h>

#include "foundation/cipher_keys.h"
#include "foundation/countdowns.h"
#include "tests/server/transfer_fixture.h"
#include "tests/support/release_level.h"

namespace {

using qvtest::SentMsg;
using ConfigTransferTest = qvtest::TransferTest;

// Passes a payload to Config_Transfer_On_Message with its size and the sending socket; the tests
// expect 1 for the types it handles, refused requests included, and 0 for all others.
int On(int32_t typ, const std::vector<uint8_t>& p, int32_t sock) {
  return Config_Transfer_On_Message(typ, static_cast<int32_t>(p.size()), p.data(), sock);
}

TEST_F(ConfigTransferTest, UploadCreatesSubdirectoryAcknowledgesAndForwardsToOthers) {
  // The upload names the configuration directory and a file under bg_dlg, which does not exist
  // yet, so the write has to create it.
  ASSERT_EQ(On(netmsg::Transver_File_To_Server, File_Msg("config_default/", "bg_dlg/pic.png", "PNG\0x"), 5), 1);
  EXPECT_EQ(Read("config_default/bg_dlg/pic.png"), "PNG");
  // Two messages in this order: the forward to every socket but the sender (others set, target 5),
  // then the acknowledgement to the sender alone.
  ASSERT_EQ(sink.msgs.size(), 2u);
  const SentMsg& fwd = sink.msgs[0];
  EXPECT_EQ(fwd.typ, netmsg::Transver_File_To_Client);
  EXPECT_TRUE(fwd.others);
  EXPECT_EQ(fwd.target, 5);
  // The forward carries the same directory, name and contents, so the other clients store the same
  // file.
  EXPECT_EQ(fwd.data, File_Msg("config_default/", "bg_dlg/pic.png", "PNG"));
  EXPECT_EQ(sink.msgs[1].typ, netmsg::Transver_File_To_Server_Ok);
  EXPECT_EQ(sink.msgs[1].target, 5);
  // An accepted upload arms both countdowns, to 8 and 10; the refusal test below checks that the
  // ini countdown stays 0.
  EXPECT_EQ(Ini_Check_Countdown.load(), 8);
  EXPECT_EQ(Fs_Sync_Countdown.load(), 10);
  EXPECT_EQ(log.Count("got remote file: bg_dlg/pic.png"), 1);
}

TEST_F(ConfigTransferTest, UploadOutsideTheBaseDirectoryOrOfTheKeyFileIsRefused) {
  // The key file exists with known contents, so any write to it would show at the end of the test.
  Write(kCipherKeyFileName, "[Keys]\n");
  struct Case {
    const char* dir;
    std::string name;
  } cases[] = {
      {"/tmp/", "qv_h16_escape.ini"},
      {"config_default/", "../../qv_h16_escape.ini"},
      {"../", "qv_h16_escape.ini"},
      {"config_default/", "/tmp/qv_h16_escape.ini"},
      {"", kCipherKeyFileName},
      {"./", kCipherKeyFileName},
      {"quorvan_", "keys.ini"},  // joined as they stand, the two parts name the key file
      {"config_default/", std::string("a\nb.ini")},
      {"config_default/", std::string("a\x7f.ini")},
      {"config_default/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + "|" + c.name);
    sink.msgs.clear();
    // A refused upload still counts as handled but sends nothing: no forward and no
    // acknowledgement.
    EXPECT_EQ(On(netmsg::Transver_File_To_Server, File_Msg(c.dir, c.name, "evil"), 5), 1);
    EXPECT_TRUE(sink.msgs.empty());
  }
  // None of the cases wrote the key file or a file outside the base directory.
  EXPECT_EQ(Read(kCipherKeyFileName), "[Keys]\n");
  EXPECT_FALSE(std::filesystem::exists("/tmp/qv_h16_escape.ini"));
  EXPECT_EQ(log.Count("refused path"), 9);
  EXPECT_EQ(Ini_Check_Countdown.load(), 0);
}

// Symbolic links inside the base directory lead nowhere outside it: reads,
// writes, deletions, listings and directory switches through them are
// refused, and a link to the key file is never sent.
TEST_F(ConfigTransferTest, LinksOutOfTheBaseDirectoryAreRefused) {
  namespace fs = std::filesystem;
  // base ends with a slash; dropping it and appending _outside gives a directory beside base, e.g.
  // /t/b/ becomes /t/b_outside.
  const std::string outside = base.substr(0, base.size() - 1) + "_outside";
  fs::create_directories(outside + "/bg");
  std::ofstream(outside + "/secret.ini") << "outside";
  std::ofstream(outside + "/bg/pic.png") << "pic";
  Write(kCipherKeyFileName, "[Keys]\n");
  // Five links, each reached by a different request: a directory leading out, a file leading out,
  // one to the key file, bg_dlg leading out for the controls requests, and elsewhere at the base
  // level for the directory switch.
  fs::create_directory_symlink(outside, base + "config_default/out");
  fs::create_symlink(outside + "/secret.ini", base + "config_default/leak.ini");
  fs::create_symlink(base + kCipherKeyFileName, base + "config_default/keys.ini");
  fs::create_directory_symlink(outside + "/bg", base + "config_default/bg_dlg");
  fs::create_directory_symlink(outside, base + "elsewhere");

  for (const char* name : {"leak.ini", "keys.ini", "out/secret.ini"}) {
    SCOPED_TRACE(name);
    sink.msgs.clear();
    // Each download through a link is answered with Transver_File_Not_Found and nothing else.
    On(netmsg::Transver_File_To_Client, File_Msg("config_default/", name), 9);
    ASSERT_EQ(Types(), (std::vector<int32_t>{netmsg::Transver_File_Not_Found}));
  }
  // Each request that could write, delete, list or switch through a link; the loop below checks
  // that none of them was answered as a success.
  sink.msgs.clear();
  On(netmsg::Transver_File_To_Server, File_Msg("config_default/", "out/new.ini", "evil"), 9);
  On(netmsg::Delete_File, Text("out/secret.ini"), 9);
  On(netmsg::Delete_File, Text("leak.ini"), 9);
  On(netmsg::Transver_Controls_To_Client, {}, 9);
  On(netmsg::Delete_Controls, {}, 9);
  On(netmsg::Select_Config, Text("elsewhere/"), 9);
  On(netmsg::Transver_Config_To_Client, {}, 9);
  for (const SentMsg& m : sink.msgs) {
    EXPECT_NE(m.typ, netmsg::Transver_File_To_Client) << Name_Of(m);
    EXPECT_NE(m.typ, netmsg::Transver_File_To_Server_Ok);
    EXPECT_NE(m.typ, netmsg::Select_Config_Ok);
  }
  // The files behind the links are untouched, and the link leak.ini is not removed either.
  EXPECT_FALSE(fs::exists(outside + "/new.ini"));
  EXPECT_TRUE(fs::exists(outside + "/secret.ini"));
  EXPECT_TRUE(fs::exists(outside + "/bg/pic.png"));
  EXPECT_TRUE(fs::is_symlink(base + "config_default/leak.ini"));
  // The switch to elsewhere/ was refused, so the configuration path is unchanged.
  EXPECT_STREQ(g_settings.m_main_config.Get()->m_path_config, "config_default/");
  EXPECT_GE(log.Count("refused path"), 8);
  // outside lies beside base, not in it, so it is removed here.
  fs::remove_all(outside);
}

// Uploads of files with passwords are private whatever mode an older copy
// had; the program and the atomic writer's temporary files are not
// uploaded or removed.
TEST_F(ConfigTransferTest, SecretFilesAre0600AndProgramNamesAreRefused) {
  // An older copy, given mode 0644 on the next line, that the upload replaces.
  Write("config_default/quorvan_network.ini", "old");
  ::chmod((base + "config_default/quorvan_network.ini").c_str(), 0644);
  for (const char* name : {"quorvan_network.ini", "quorvan_user_logon.ini", "quorvan_users.ini", "quorvan_webapp.ini",
                           "quorvan_mail.ini", "quorvan_dlg_0.ini"}) {
    SCOPED_TRACE(name);
    On(netmsg::Transver_File_To_Server, File_Msg("config_default/", name, "[Global]\n"), 9);
    struct stat st {};
    ASSERT_EQ(::stat((base + "config_default/" + name).c_str(), &st), 0);
    // Files with passwords end at 0600 whatever the older copy had; the dialog file gets 0644.
    EXPECT_EQ(st.st_mode & 0777, std::string(name) == "quorvan_dlg_0.ini" ? 0644u : 0600u);
  }
  for (const char* name : {"quorvan4", "quorvan4.arm", "x.ini.tmpAb12Cd"}) {
    SCOPED_TRACE(name);
    sink.msgs.clear();
    // Each name is tried at the base level and in the configuration directory; the file is written
    // afterwards so that the delete has something to refuse.
    On(netmsg::Transver_File_To_Server, File_Msg("", name, "evil"), 9);
    On(netmsg::Transver_File_To_Server, File_Msg("config_default/", name, "evil"), 9);
    Write(std::string("config_default/") + name, "kept");
    On(netmsg::Delete_File, Text(name), 9);
    // No upload or delete was answered or forwarded, nothing appeared at the base level, and the
    // file in the configuration directory keeps its contents.
    EXPECT_TRUE(sink.msgs.empty());
    EXPECT_FALSE(Exists(name));
    EXPECT_EQ(Read(std::string("config_default/") + name), "kept");
  }
}

TEST_F(ConfigTransferTest, MalformedFileMessagesAreDropped) {
  // Too short for the two name fields.
  std::vector<uint8_t> shortp(127, 'a');
  // A payload too short for the name fields is handled but dropped without any answer, for upload
  // and download alike.
  EXPECT_EQ(On(netmsg::Transver_File_To_Server, shortp, 5), 1);
  EXPECT_EQ(On(netmsg::Transver_File_To_Client, shortp, 5), 1);
  EXPECT_TRUE(sink.msgs.empty());
  // A name field without its terminating zero.
  std::vector<uint8_t> open = File_Msg("config_default/", std::string(64, 'n'), "x");
  // A name filled with 64 characters leaves no room for its terminating zero; the upload is
  // dropped with a log line, while the download below answers Transver_File_Not_Found.
  EXPECT_EQ(On(netmsg::Transver_File_To_Server, open, 5), 1);
  EXPECT_TRUE(sink.msgs.empty());
  EXPECT_EQ(log.Count("name field without end"), 1);
  EXPECT_EQ(On(netmsg::Transver_File_To_Client, open, 5), 1);
  ASSERT_EQ(sink.msgs.size(), 1u);
  EXPECT_EQ(sink.msgs[0].typ, netmsg::Transver_File_Not_Found);
}

TEST_F(ConfigTransferTest, DownloadAnswersFileOrNotFound) {
  Write("config_default/a.ini", "[A]\nx=1\n");
  Write("config_default/empty.ini", "");
  Write(kCipherKeyFileName, "[Keys]\n");
  // A 62-character name fits its field and is sent; the next test shows that 63 are refused.
  Write("config_default/" + std::string(62 - 0, 'n'), "62");
  std::filesystem::create_directories(base + "config_default/sub");
  // An empty file is logged with size 0 but answered as not found; a missing file, a directory,
  // paths leaving the configuration directory and the key file are not found either.
  struct Case {
    const char* dir;
    std::string name;
    int32_t reply;  // 0: nothing at all
    const char* log;
  } cases[] = {
      {"config_default/", "a.ini", netmsg::Transver_File_To_Client, "send file: a.ini, size 8"},
      {"config_default/", std::string(62, 'n'), netmsg::Transver_File_To_Client, "size 2"},
      {"config_default/", "empty.ini", netmsg::Transver_File_Not_Found, "send file: empty.ini, size 0"},
      {"config_default/", "missing.ini", netmsg::Transver_File_Not_Found, nullptr},
      {"config_default/", "sub", netmsg::Transver_File_Not_Found, nullptr},
      {"/etc/", "hostname", netmsg::Transver_File_Not_Found, "refused path: /etc/hostname"},
      {"config_default/", "../../../etc/hostname", netmsg::Transver_File_Not_Found, "refused path"},
      {"", kCipherKeyFileName, netmsg::Transver_File_Not_Found, "refused path: quorvan_keys.ini"},
      {"config_default/../", kCipherKeyFileName, netmsg::Transver_File_Not_Found, "refused path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + "|" + c.name);
    sink.msgs.clear();
    // The count before the request, so lines from earlier cases are not credited to this one.
    const int before = c.log ? log.Count(c.log) : 0;
    EXPECT_EQ(On(netmsg::Transver_File_To_Client, File_Msg(c.dir, c.name), 9), 1);
    ASSERT_EQ(sink.msgs.size(), 1u);
    EXPECT_EQ(sink.msgs[0].typ, c.reply);
    EXPECT_EQ(sink.msgs[0].target, 9);
    // Every answer, found or not, goes to the asking socket only.
    EXPECT_FALSE(sink.msgs[0].others);
    if (c.log) {
      EXPECT_EQ(log.Count(c.log), before + 1);
    }
  }
  sink.msgs.clear();
  On(netmsg::Transver_File_To_Client, File_Msg("config_default/", "a.ini"), 9);
  // A found file is sent in the same layout as an upload: directory, name and contents.
  EXPECT_EQ(sink.msgs[0].data, File_Msg("config_default/", "a.ini", "[A]\nx=1\n"));
}

TEST_F(ConfigTransferTest, SendConfigFileRefusesNamesThatDoNotFitTheirField) {
  Write("config_default/" + std::string(63, 'n'), "63");
  // A 63-character name and a 63-character directory are each refused and logged, and nothing is
  // sent.
  send_config_file("config_default/", std::string(63, 'n'), 4, false);
  send_config_file(std::string(63, 'd'), "a.ini", 4, false);
  EXPECT_TRUE(sink.msgs.empty());
  EXPECT_EQ(log.Count("send_config_file - filename too long (> 64 char)"), 1);
  EXPECT_EQ(log.Count("send_config_file - confname too long (> 64 char)"), 1);
  // Meant for the others, a missing file still answers the asking socket.
  send_config_file("config_default/", "missing.ini", 4, true);
  ASSERT_EQ(sink.msgs.size(), 1u);
  EXPECT_EQ(sink.msgs[0].typ, netmsg::Transver_File_Not_Found);
  // The Not_Found reaches socket 4 alone, not the others.
  EXPECT_FALSE(sink.msgs[0].others);
}

TEST_F(ConfigTransferTest, ConfigDownloadSendsUnitFilesFirstAndSkipsExcludedNames) {
  Write("config_default/quorvan_eib_units.ini", "u");
  Write("config_default/quorvan_debit_values.ini", "d");
  Write("config_default/quorvan_network.ini", "n");
  Write("config_default/quorvan_system.ini", "s");
  Write("config_default/log.db.bak", "b");
  Write("config_default/trace.log", "l");
  Write("config_default/language/de.txt", "de");
  // quorvan_system.ini, log.db.bak and trace.log are left out, and files in sub-directories such
  // as language/ are sent under their relative name.
  ASSERT_EQ(On(netmsg::Transver_Config_To_Client, {}, 3), 1);
  std::vector<std::string> names;
  for (const SentMsg& m : sink.msgs) {
    EXPECT_EQ(m.target, 3);
    if (m.typ == netmsg::Transver_File_To_Client) names.push_back(Name_Of(m));
  }
  // The two unit files come first, then the rest, and Transver_Config_To_Client_Ok closes the
  // download.
  EXPECT_EQ(names, (std::vector<std::string>{"quorvan_debit_values.ini", "quorvan_eib_units.ini",
                                             "quorvan_network.ini", "language/de.txt"}));
  EXPECT_EQ(sink.msgs.back().typ, netmsg::Transver_Config_To_Client_Ok);
  // Every file carries the configuration directory as its directory part.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sink.msgs[0].data.data())), "config_default/");
}

TEST_F(ConfigTransferTest, ConfigDownloadOfTheBaseDirectoryNeverSendsTheKeyFile) {
  // With ./ as configuration directory the key file lies inside it, so both the download and the
  // file list would reach it if it were not left out.
  Set_Path_Config("./");
  Write(kCipherKeyFileName, "[Keys]\n");
  Write("quorvan_x.ini", "x");
  On(netmsg::Transver_Config_To_Client, {}, 3);
  On(netmsg::Req_File_List, {}, 3);
  for (const SentMsg& m : sink.msgs) {
    EXPECT_EQ(Name_Of(m).find("keys"), std::string::npos);
    if (m.typ == netmsg::File_List_Entry) {
      EXPECT_STRNE(reinterpret_cast<const char*>(m.data.data()), kCipherKeyFileName);
    }
  }
}

TEST_F(ConfigTransferTest, DialogTransferStopsAtTheFirstMissingFile) {
  // Dialog 2 is missing, so dialog 3 is never sent although it exists.
  for (int d : {0, 1, 3}) Write("config_default/quorvan_dlg_" + std::to_string(d) + ".ini", "[Control_0]\n");
  ASSERT_EQ(On(netmsg::Transver_Dialogs_To_Client, {}, 2), 1);
  ASSERT_EQ(sink.msgs.size(), 3u);
  EXPECT_EQ(Name_Of(sink.msgs[0]), "quorvan_dlg_0.ini");
  EXPECT_EQ(Name_Of(sink.msgs[1]), "quorvan_dlg_1.ini");
  EXPECT_EQ(sink.msgs[2].typ, netmsg::Transver_Dialogs_To_Client_Ok);
}

TEST_F(ConfigTransferTest, ControlsTransferAndFileList) {
  Write("config_default/bg_dlg/bg.png", "b");
  Write("config_default/controls/c.png", "c");
  Write("config_default/a.ini", "a");
  // The controls download sends only the files under bg_dlg and controls, not a.ini.
  ASSERT_EQ(On(netmsg::Transver_Controls_To_Client, {}, 2), 1);
  std::vector<std::string> names;
  for (const SentMsg& m : sink.msgs)
    if (m.typ == netmsg::Transver_File_To_Client) names.push_back(Name_Of(m));
  EXPECT_EQ(names, (std::vector<std::string>{"bg_dlg/bg.png", "controls/c.png"}));
  EXPECT_EQ(sink.msgs.back().typ, netmsg::Transver_Controls_To_Client_Ok);

  sink.msgs.clear();
  ASSERT_EQ(On(netmsg::Req_File_List, {}, 2), 1);
  std::vector<std::string> entries;
  for (const SentMsg& m : sink.msgs) {
    ASSERT_EQ(m.typ, netmsg::File_List_Entry);  // no end marker
    // Each entry is one zero-terminated name in a message of its own.
    ASSERT_EQ(m.data.back(), 0);
    entries.emplace_back(reinterpret_cast<const char*>(m.data.data()));
  }
  // Sub-directories are not files of the configuration directory.
  EXPECT_EQ(entries, (std::vector<std::string>{"bg_dlg/bg.png", "controls/c.png", "a.ini"}));
}

TEST_F(ConfigTransferTest, SelectConfig) {
  std::filesystem::create_directories(base + "config_b");
  struct Case {
    std::string text;
    std::vector<int32_t> replies;
    const char* path_after;
    int reinit;
  } cases[] = {
      {"config_default/", {netmsg::ReqConfigName_Ok}, "config_default/", 0},
      {"x", {netmsg::Select_Config_Error}, "config_default/", 0},
      {"config_missing/", {netmsg::Select_Config_Error}, "config_default/", 0},
      {"/tmp/", {netmsg::Select_Config_Error}, "config_default/", 0},
      {"../", {netmsg::Select_Config_Error}, "config_default/", 0},
      {"config_b/\x01", {netmsg::Select_Config_Error}, "config_default/", 0},
      {"config_b/", {netmsg::Select_Config_Ok, netmsg::ReqConfigName_Ok}, "config_b/", 5},
  };
  // Choosing the current directory only repeats its name; names that are no directory under base,
  // leave it or hold a control character get Select_Config_Error and leave the path alone;
  // config_b/ is switched to, answered with Ok and its name, and sets the reinit countdown to 5.
  // Cases run in order, so only the last one changes the path.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sink.msgs.clear();
    EXPECT_EQ(On(netmsg::Select_Config, Text(c.text), 6), 1);
    EXPECT_EQ(Types(), c.replies);
    EXPECT_STREQ(g_settings.m_main_config.Get()->m_path_config, c.path_after);
    EXPECT_EQ(Reinit_Countdown.load(), c.reinit);
  }
  // The name answer carries the new directory, and the switch is written to quorvan.ini.
  EXPECT_EQ(sink.msgs.back().data, Text("config_b/"));
  EXPECT_NE(Read("quorvan.ini").find("config_b/"), std::string::npos);
  EXPECT_EQ(log.Count("refused path"), 3);
}

TEST_F(ConfigTransferTest, DeleteFileRemovesInsideTheConfigurationDirectoryOnly) {
  Write("config_default/a.ini", "a");
  Write("keep.ini", "k");
  Write(kCipherKeyFileName, "[Keys]\n");
  std::vector<uint8_t> del = Text("a.ini");
  // The name is taken relative to the configuration directory.
  ASSERT_EQ(On(netmsg::Delete_File, del, 3), 1);
  EXPECT_FALSE(Exists("config_default/a.ini"));
  ASSERT_EQ(sink.msgs.size(), 1u);
  EXPECT_EQ(sink.msgs[0].typ, netmsg::Delete_File);
  // An accepted delete is forwarded unchanged to every socket but the sender, who gets no reply.
  EXPECT_TRUE(sink.msgs[0].others);
  EXPECT_EQ(sink.msgs[0].target, 3);
  EXPECT_EQ(sink.msgs[0].data, del);

  sink.msgs.clear();
  for (const char* name : {"../keep.ini", "/tmp", "../quorvan_keys.ini", "a\tb"}) {
    EXPECT_EQ(On(netmsg::Delete_File, Text(name), 3), 1);
  }
  // With ./ as configuration directory the key file is inside it and still may not be deleted.
  Set_Path_Config("./");
  EXPECT_EQ(On(netmsg::Delete_File, Text(kCipherKeyFileName), 3), 1);
  EXPECT_TRUE(sink.msgs.empty());
  EXPECT_TRUE(Exists("keep.ini"));
  EXPECT_TRUE(Exists(kCipherKeyFileName));
  // Five refusals: the four names of the loop and the key file.
  EXPECT_EQ(log.Count("Delete_File - refused path"), 5);
}

TEST_F(ConfigTransferTest, DeleteControlsEmptiesBothPictureFolders) {
  Write("config_default/bg_dlg/a.png", "a");
  Write("config_default/controls/b.png", "b");
  Write("config_default/keep.ini", "k");
  const int handled = On(netmsg::Delete_Controls, {}, 2);
  if (qvtest::kRelease5308) {
    // The older release leaves it to the dispatcher's unknown-type answer.
    EXPECT_EQ(handled, 0);
    EXPECT_TRUE(Exists("config_default/bg_dlg/a.png"));
    return;
  }
  // Files under bg_dlg and controls are removed, other files stay, the sender gets
  // Delete_Controls_Ok, and each removal is logged with its full path.
  EXPECT_EQ(handled, 1);
  EXPECT_FALSE(Exists("config_default/bg_dlg/a.png"));
  EXPECT_FALSE(Exists("config_default/controls/b.png"));
  EXPECT_TRUE(Exists("config_default/keep.ini"));
  EXPECT_EQ(Types(), std::vector<int32_t>{netmsg::Delete_Controls_Ok});
  EXPECT_EQ(log.Count("REMOVE FILE: " + base + "config_default/bg_dlg/a.png"), 1);
}

TEST_F(ConfigTransferTest, OtherTypesAreNotHandled) {
  // 0 tells the caller that the type was not handled here.
  for (int32_t typ : {1, 61, 64, 68, 71, 120, 2000}) EXPECT_EQ(On(typ, {}, 1), 0) << typ;
}

}  // namespace
