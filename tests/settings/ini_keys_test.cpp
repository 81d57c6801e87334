// The key engine on a made-up module file: lists and their end markers,
// array keys, clamps, widths, unit names, release levels and the writer.
#include "settings/ini_keys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "settings_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/release_level.h"

namespace ini = qv::ini;

namespace {

struct Item {
  int32_t id;
  char name[8];
  uint16_t count;
  uint8_t small;
  double factor;
  EibUnit eib_unit;
};

struct Peer {
  int32_t use_it;
  char host[16];
  int32_t port;
};

struct Module {
  int32_t m_use_it;
  int32_t LogSize;
  uint32_t group;
  int32_t HG[4];
  char HG_IP[4][8];
  uint8_t Addr[3];
  int32_t only_new;
  int32_t only_old;
  std::vector<Item> items;
  std::vector<Peer> peers;
  std::vector<EibUnit> channels;
};

std::string hg_ip_default(const ini::ReadContext&, int index) { return index == 0 ? "bcast" : ""; }
std::string port_default(const ini::ReadContext& ctx, int) {
  return std::to_string(3000 + static_cast<const Module*>(ctx.parent)->m_use_it);
}

constexpr ini::Key<Item> kItemKeys[] = {
    ini::Text<&Item::name>(nullptr, "name", "none"),
    ini::Int<&Item::count>(nullptr, "count", 0).below(1, 1).above(31, 32),
    ini::Int<&Item::small>(nullptr, "small", 0),
    ini::Double<&Item::factor>(nullptr, "factor", 1.5),
    ini::Unit<&Item::eib_unit>(nullptr, "eib_unit"),
};
constexpr ini::Key<Peer> kPeerKeys[] = {
    ini::Text<&Peer::host>(nullptr, "Peer_Host_%d", ""),
    ini::Int<&Peer::port>(nullptr, "Peer_Port_%d", 0).default_from(port_default),
};
constexpr ini::Key<EibUnit> kChannelKeys[] = {ini::UnitSelf(nullptr, "eib_unit")};

constexpr ini::Key<Module> kModuleKeys[] = {
    ini::Int<&Module::m_use_it>("Global", "m_use_it", 0),
    ini::Long<&Module::LogSize>("Global", "LogSize", 5000000),
    ini::ULong<&Module::group>("Global", "group", 7),
    ini::Int<&Module::HG>("Filter", "HG_%d", 0),
    ini::Text<&Module::HG_IP>("Filter", "HG_IP_%d", "").default_from(hg_ip_default),
    ini::Int<&Module::Addr>("EIBAddr", "Addr_%d", 0),
    ini::Int<&Module::only_new>("Global", "only_new", 5).only(ini::Release::Only5403),
    ini::Int<&Module::only_old>("Global", "only_old", 6).only(ini::Release::Only5308),
};
constexpr ini::List<Module> kModuleLists[] = {
    ini::ListOf<&Module::items>("unit_%d", 0, 3, ini::Int<&Item::id>(nullptr, "id", -1).below(1, 1), 0, kItemKeys),
    ini::ListOf<&Module::peers>("Serial", 1, 255, ini::Int<&Peer::use_it>(nullptr, "Peer_Use_It_%d", -1), 0,
                                kPeerKeys)
        .numbered_keys(),
    ini::ListOf<&Module::channels>("chan_%d", 0, 1023, ini::Marker<EibUnit>("use_it", -1), 0, kChannelKeys),
};
constexpr ini::Record<Module> kModule{kModuleKeys, kModuleLists};

class IniKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write_config("quorvan_eib_units.ini", "[Lamp]\nEis_Typ=1\nAddr_Write=1:1:1\n");
    s = dir.settings();
    s->Read_Eib_Units();
  }
  Module read(const std::string& content) {
    dir.write_config("quorvan_module.ini", content);
    Module m{};
    m.items.push_back(Item{});  // a reader replaces what was there
    s->Read_Config("quorvan_module.ini", m, kModule);
    return m;
  }

  SettingsDir dir;
  std::unique_ptr<CSettings> s;
};

TEST_F(IniKeys, EmptyFileGivesEveryDefault) {
  const Module m = read("");
  EXPECT_EQ(m.m_use_it, 0);
  EXPECT_EQ(m.LogSize, 5000000);
  EXPECT_EQ(m.group, 7u);
  EXPECT_EQ(m.HG[3], 0);
  EXPECT_STREQ(m.HG_IP[0], "bcast");
  EXPECT_STREQ(m.HG_IP[1], "");
  EXPECT_EQ(m.only_new, qvtest::kRelease5308 ? 0 : 5);
  EXPECT_EQ(m.only_old, qvtest::kRelease5308 ? 6 : 0);
  EXPECT_TRUE(m.items.empty());
  EXPECT_TRUE(m.peers.empty());
  EXPECT_TRUE(m.channels.empty());
}

TEST_F(IniKeys, ScalarsArraysAndClamps) {
  const Module m = read(
      "[Global]\nm_use_it=2\nLogSize=99999999999\ngroup=-4\n"
      "[Filter]\nHG_0=145\nHG_3=9\nHG_4=1\nHG_IP_1=" + std::string(20, 'h') + "\n"
      "[EIBAddr]\nAddr_0=258\nAddr_1=-1\nAddr_2=7\n");
  EXPECT_EQ(m.m_use_it, 2);
  EXPECT_EQ(m.LogSize, INT32_MAX);  // saturates into its int32 field
  EXPECT_EQ(m.group, 0u);
  EXPECT_EQ(m.HG[0], 145);
  EXPECT_EQ(m.HG[3], 9);
  EXPECT_STREQ(m.HG_IP[0], "bcast");
  EXPECT_EQ(std::strlen(m.HG_IP[1]), 7u);
  EXPECT_EQ(m.Addr[0], 2);  // low 8 bits
  EXPECT_EQ(m.Addr[1], 255);
  EXPECT_EQ(m.Addr[2], 7);
}

TEST_F(IniKeys, ListsEndAtTheFirstGapOrMarker) {
  const Module m = read(
      "[Global]\nm_use_it=5\n"
      "[unit_0]\nid=0\nname=first-item-long\ncount=0\nsmall=300\nfactor=2,5\neib_unit=Lamp\n"
      "[unit_1]\nid=3\ncount=40\neib_unit=Nowhere\n"
      "[unit_3]\nid=4\n"
      "[Serial]\nPeer_Use_It_0=1\nPeer_Use_It_1=0\nPeer_Host_1=a\nPeer_Use_It_2=1\nPeer_Port_2=99\n"
      "Peer_Use_It_4=1\n"
      "[chan_0]\nuse_it=0\neib_unit=Lamp\n[chan_1]\nuse_it=-1\neib_unit=Lamp\n");
  ASSERT_EQ(m.items.size(), 2u);  // unit_2 is missing: unit_3 is never read
  EXPECT_EQ(m.items[0].id, 1);    // clamped after the end test
  EXPECT_STREQ(m.items[0].name, "first-i");
  EXPECT_EQ(m.items[0].count, 1);
  EXPECT_EQ(m.items[0].small, 44);
  EXPECT_DOUBLE_EQ(m.items[0].factor, 2.5);
  EXPECT_STREQ(m.items[0].eib_unit.Name, "Lamp");
  EXPECT_EQ(m.items[0].eib_unit.Eis_Typ, 1);
  EXPECT_EQ(m.items[1].count, 32);
  EXPECT_STREQ(m.items[1].name, "none");
  EXPECT_DOUBLE_EQ(m.items[1].factor, 1.5);
  EXPECT_STREQ(m.items[1].eib_unit.Name, "Nowhere");
  EXPECT_EQ(m.items[1].eib_unit.Eis_Typ, 0);

  ASSERT_EQ(m.peers.size(), 2u);  // numbered from 1: Peer_Use_It_0 is never read
  EXPECT_STREQ(m.peers[0].host, "a");
  EXPECT_EQ(m.peers[0].port, 3005);  // default computed from the record
  EXPECT_EQ(m.peers[1].use_it, 1);
  EXPECT_EQ(m.peers[1].port, 99);

  ASSERT_EQ(m.channels.size(), 1u);
  EXPECT_STREQ(m.channels[0].Name, "Lamp");
  EXPECT_EQ(m.channels[0].Addr_Write[2], 1);
}

TEST_F(IniKeys, ListLimitIsKept) {
  std::string content;
  for (int i = 0; i < 6; ++i) content += "[unit_" + std::to_string(i) + "]\nid=1\n";
  EXPECT_EQ(read(content).items.size(), 4u);
}

TEST_F(IniKeys, WriterRoundTrip) {
  Module m = read(
      "[Global]\nm_use_it=1\n[unit_0]\nid=2\nname=x\ncount=3\neib_unit=Lamp\n"
      "[Serial]\nPeer_Use_It_1=0\nPeer_Host_1=h\n[chan_0]\nuse_it=0\neib_unit=Lamp\n");
  m.HG[2] = 17;
  std::strcpy(m.HG_IP[3], "ip3");
  ASSERT_EQ(s->Write_Config("quorvan_module.ini", m, kModule, true), 1);
  const std::string text = dir.read_file(dir.config("quorvan_module.ini"));
  EXPECT_NE(text.find("[unit_0]\nid=2\nname=x\ncount=3\nsmall=0\nfactor=1.500000\neib_unit=Lamp\n"),
            std::string::npos);
  EXPECT_NE(text.find("[chan_0]\nuse_it=1\neib_unit=Lamp\n"), std::string::npos);
  EXPECT_EQ(text.find(qvtest::kRelease5308 ? "only_new" : "only_old"), std::string::npos);

  Module back{};
  s->Read_Config("quorvan_module.ini", back, kModule);
  EXPECT_EQ(back.m_use_it, 1);
  EXPECT_EQ(back.HG[2], 17);
  EXPECT_STREQ(back.HG_IP[3], "ip3");
  ASSERT_EQ(back.items.size(), 1u);
  EXPECT_EQ(back.items[0].count, 3);
  ASSERT_EQ(back.peers.size(), 1u);
  EXPECT_STREQ(back.peers[0].host, "h");
  ASSERT_EQ(back.channels.size(), 1u);
}

// A value that does not read as its key's type keeps the result the reader
// always gave, and one line names the file, the line, the key and the value
// stored (after its clamp); a secret key's value is not shown.
TEST(IniKeyFindings, ValuesThatDoNotReadAreNamedWithWhatWasStored) {
  struct Rec {
    int32_t port;
    int32_t at_least_30;
    double factor;
    uint8_t addr[3];
    uint32_t code;
    std::vector<Peer> peers;
  };
  static constexpr ini::Key<Rec> kKeys[] = {
      ini::Int<&Rec::port>("Global", "m_port", 18001),
      ini::Int<&Rec::at_least_30>("Global", "m_timeout", 300).below(30, 30),
      ini::Double<&Rec::factor>("Global", "factor", 1.0),
      ini::Address<&Rec::addr>("Global", "Addr_Write"),
      ini::ULong<&Rec::code>("Global", "code", 5).secret(),
  };
  static constexpr ini::List<Rec> kLists[] = {
      ini::ListOf<&Rec::peers>("Serial", 1, 3, ini::Int<&Peer::use_it>(nullptr, "Peer_Use_It_%d", -1), 0,
                               kPeerKeys)
          .numbered_keys(),
  };
  static constexpr ini::Record<Rec> kRec{kKeys, kLists};
  struct Case {
    const char* line;    // the key line in [Global] (line 2 of the file)
    const char* logged;  // the end of the log line, nullptr: none
  } cases[] = {
      {"m_port=18OO1", "m_port is not a whole number, 18 taken"},
      {"m_port= 18001", nullptr},
      {"m_timeout=2O", "m_timeout is not a whole number, 30 taken"},
      {"factor=0,5", nullptr},
      {"factor=0.5.5", "factor is not a number, 0.500000 taken"},
      {"Addr_Write=1:2:3", nullptr},
      {"Addr_Write=", nullptr},
      {"Addr_Write=1/1/999", "Addr_Write is not a group address main:middle:sub (0 to 255 each), 1:0:0 taken"},
      {"Addr_Write=300:2:3", "Addr_Write is not a group address main:middle:sub (0 to 255 each), 44:2:3 taken"},
      {"Addr_Write=1:2", "Addr_Write is not a group address main:middle:sub (0 to 255 each), 1:2:0 taken"},
      {"code=12x4", "code is not a number from 0 to 4294967295, value not shown"},
  };
  SettingsDir dir;
  auto s = dir.settings();
  const std::string path = dir.config("quorvan_rec.ini");
  for (const auto& c : cases) {
    dir.write_config("quorvan_rec.ini", std::string("[Global]\n") + c.line + "\n");
    LogCapture log;
    Rec r{};
    s->Read_Config("quorvan_rec.ini", r, kRec);
    const std::vector<std::string> lines = log.Lines();
    if (c.logged == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.line << ": " << (lines.empty() ? "" : lines[0]);
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.line;
      EXPECT_EQ(lines[0].substr(lines[0].find("CMyIniFileMem")),
                "CMyIniFileMem::read " + path + ":2: " + c.logged + "\n");
    }
  }
  // A list marker that does not read is named too; the element stays.
  dir.write_config("quorvan_rec.ini", "[Serial]\nPeer_Use_It_1=yes\nPeer_Host_1=h\n");
  LogCapture log;
  Rec r{};
  s->Read_Config("quorvan_rec.ini", r, kRec);
  EXPECT_EQ(r.peers.size(), 1u);
  EXPECT_EQ(log.Count(path + ":2: Peer_Use_It_1 is not a whole number, 0 taken"), 1);
}

// A port is taken as the command line takes it: only a whole number in the
// key's range. Anything else (beyond 65535, negative, 0, empty, a typo)
// would wrap, be cut at its first letter or listen on a random port: the
// key keeps its default, and one line names the file, the line and the key.
TEST(IniKeyFindings, PortsOutOfRangeKeepTheirDefault) {
  struct Rec {
    int32_t port;
    uint16_t tcp_port;
    int32_t pair;
  };
  static constexpr ini::Key<Rec> kKeys[] = {
      ini::Port<&Rec::port>("Global", "m_port", 18001),
      ini::Port<&Rec::tcp_port>("Global", "tcp_port", 502).ports(0, 65535),
      ini::Port<&Rec::pair>("Global", "PortPair", 17001).ports(1, 65534),
  };
  static constexpr ini::Record<Rec> kRec{kKeys};
  struct Case {
    const char* line;  // the key line in [Global] (line 2 of the file)
    int32_t port, tcp_port, pair;
    const char* logged;  // the end of the log line, nullptr: none
  } cases[] = {
      {"m_port=180010", 18001, 502, 17001, "m_port is not a port number (1 to 65535), 18001 taken"},
      {"m_port=-1", 18001, 502, 17001, "m_port is not a port number (1 to 65535), 18001 taken"},
      {"m_port=0", 18001, 502, 17001, "m_port is not a port number (1 to 65535), 18001 taken"},
      {"m_port=", 18001, 502, 17001, "m_port is not a port number (1 to 65535), 18001 taken"},
      {"m_port=180O1", 18001, 502, 17001, "m_port is not a port number (1 to 65535), 18001 taken"},
      {"m_port=99999999999", 18001, 502, 17001, "m_port is not a port number (1 to 65535), 18001 taken"},
      {"m_port=1", 1, 502, 17001, nullptr},
      {"m_port= 65535", 65535, 502, 17001, nullptr},
      {"tcp_port=0", 18001, 0, 17001, nullptr},
      {"tcp_port=70000", 18001, 502, 17001, "tcp_port is not a port number (0 to 65535), 502 taken"},
      {"PortPair=65534", 18001, 502, 65534, nullptr},
      {"PortPair=65535", 18001, 502, 17001, "PortPair is not a port number (1 to 65534), 17001 taken"},
  };
  SettingsDir dir;
  auto s = dir.settings();
  const std::string path = dir.config("quorvan_rec.ini");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    dir.write_config("quorvan_rec.ini", std::string("[Global]\n") + c.line + "\n");
    LogCapture log;
    Rec r{};
    s->Read_Config("quorvan_rec.ini", r, kRec);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.tcp_port, c.tcp_port);
    EXPECT_EQ(r.pair, c.pair);
    const std::vector<std::string> lines = log.Lines();
    if (c.logged == nullptr) {
      EXPECT_TRUE(lines.empty()) << (lines.empty() ? "" : lines[0]);
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].substr(lines[0].find("CMyIniFileMem")),
                "CMyIniFileMem::read " + path + ":2: " + c.logged + "\n");
    }
  }
}

// A misspelt unit name would leave a unit without address that reads 0:
// each name of a module file that names no unit is said once at load, with
// the file and the line. Constants ("#21.5"), empty names and units of the
// table (whatever their type) are no fault, and neither is a name in a
// file whose names link its records to each other.
TEST_F(IniKeys, UnitNamesThatNameNoUnitAreNamed) {
  dir.write_config("quorvan_eib_units.ini", "[Lamp]\nEis_Typ=1\nAddr_Write=1:1:1\n[Untyped]\nEis_Typ=0\n");
  s->Read_Eib_Units();
  const std::string path = dir.config("quorvan_module.ini");
  const std::string content =
      "[unit_0]\nid=1\neib_unit=Lamp\n[unit_1]\nid=1\neib_unit=Living room dimer\n[unit_2]\nid=1\neib_unit=#21.5\n"
      "[unit_3]\nid=1\neib_unit=Untyped\n"
      "[chan_0]\nuse_it=1\neib_unit=\n[chan_1]\nuse_it=1\neib_unit=lamp\n";
  LogCapture log;
  const Module m = read(content);
  ASSERT_EQ(m.items.size(), 4u);
  EXPECT_STREQ(m.items[1].eib_unit.Name, "Living room dimer");  // kept, as the reader always did
  EXPECT_EQ(m.items[1].eib_unit.Eis_Typ, 0);
  std::vector<std::string> lines;
  for (const std::string& l : log.Lines()) lines.push_back(l.substr(l.find("CMyIniFileMem")));
  const std::string no_unit = " names no unit of quorvan_eib_units.ini (no address, no value)\n";
  EXPECT_EQ(lines,
            (std::vector<std::string>{"CMyIniFileMem::read " + path + ":6: eib_unit \"Living room dimer\"" + no_unit,
                                      "CMyIniFileMem::read " + path + ":18: eib_unit \"lamp\"" + no_unit}));

  // Where names also link records, the same file gives no line.
  dir.write_config("quorvan_module.ini", content);
  CMyIniFileMem ini(dir.config("").c_str(), "", "quorvan_module.ini");
  ini::KeySource src(ini);
  ini::ReadContext links{&s->m_eib_units, s.get(), nullptr, -1, true};
  Module linked{};
  LogCapture quiet;
  ini::Read(src, linked, kModule, links);
  EXPECT_EQ(linked.items.size(), 4u);
  EXPECT_EQ(quiet.Count("names no unit"), 0);
}

// A typo must not pass unseen: a key the tables do not read, in a section
// they read, is named with its file and line, and so are the pairs the
// reader passes over (a repeated key, a second section of a name). Keys of
// either release level and sections the reader never reads give no line.
TEST_F(IniKeys, KeysTheReaderDoesNotTakeAreNamed) {
  struct Case {
    std::string content;
    std::vector<std::string> logged;  // "<line>: <text>"
  } cases[] = {
      {"[Global]\nm_use_itt=1\nonly_new=1\nonly_old=1\n", {"2: m_use_itt is not a key of [Global], ignored"}},
      {"[Global]\r\nm_use_it=1\r\nLogsize=9\r\n", {"3: Logsize is not a key of [Global], ignored"}},
      // Array keys: element numbers 0..3, written without leading zeros.
      {"[Filter]\nHG_4=1\nHG_01=1\nHG_3=2\nHG_IP_0=x\n",
       {"2: HG_4 is not a key of [Filter], ignored", "3: HG_01 is not a key of [Filter], ignored"}},
      // List elements up to the list's last number; those beyond are no
      // sections of this file.
      {"[unit_1]\nid=1\nnam=x\n[unit_4]\nid=1\nany=1\n[chan_5]\nuse_it=1\neib_unit=Lamp\n[Other]\nx=1\n",
       {"3: nam is not a key of [unit_1], ignored"}},
      {"[Serial]\nPeer_Use_It_1=1\nPeer_Host_1=h\nPeer_Host_256=x\nPeer_Hots_2=y\n",
       {"4: Peer_Host_256 is not a key of [Serial], ignored", "5: Peer_Hots_2 is not a key of [Serial], ignored"}},
      {"[Global]\nm_use_it=0\nm_use_it=1\n[Global]\nm_use_it=2\n",
       {"3: m_use_it is given before in [Global], ignored", "5: m_use_it is in a second [Global], ignored"}},
  };
  const std::string path = dir.config("quorvan_module.ini");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    LogCapture log;
    read(c.content);
    std::vector<std::string> expected;
    for (const std::string& l : c.logged) expected.push_back("CMyIniFileMem::read " + path + ":" + l + "\n");
    std::vector<std::string> lines;
    for (const std::string& l : log.Lines()) lines.push_back(l.substr(l.find("CMyIniFileMem")));
    EXPECT_EQ(lines, expected);
  }
  // A flood of them costs a few lines.
  std::string many = "[Global]\n";
  for (int i = 0; i < 25; ++i) many += "k" + std::to_string(i) + "=1\n";
  LogCapture log;
  read(many);
  EXPECT_EQ(log.Count("is not a key of [Global]"), static_cast<int>(CMyIniFileMem::kMaxLineNotes));
  EXPECT_EQ(log.Count(path + ": 15 more keys ignored"), 1);
}

TEST(IniKeyNames, NumberReplacesThePlaceholder) {
  EXPECT_EQ(ini::key_name("unit_%d", 12), "unit_12");
  EXPECT_EQ(ini::key_name("plain", 3), "plain");
  EXPECT_EQ(ini::key_name("a_%d_%d", 1), "a_1_%d");
}

}  // namespace

// A read-only source gives the same values as a reading one (the first of
// duplicate keys, defaults for missing keys and sections) and adds nothing.
TEST(IniKeySource, ReadOnlyGivesTheSameValuesAndAddsNothing) {
  CMyIniFileMem ini;
  const std::string text = "[A]\nx=1\nx=2\n";
  ini.LoadFromBuffer(text.data(), text.size());
  ini::KeySource by_file(ini, ini::KeySource::ReadOnly{});
  ini::KeySource by_section(*ini.FindSection("A"), nullptr, ini::KeySource::ReadOnly{});
  for (ini::KeySource* src : {&by_file, &by_section}) {
    EXPECT_EQ(src->Get("A", "x", "d"), "1");
    EXPECT_EQ(src->Get("A", "y", "d"), "d");
  }
  EXPECT_EQ(by_file.Get("B", "x", "d"), "d");
  EXPECT_EQ(ini.FindSection("A")->KeyCount(), 2u);
  EXPECT_EQ(ini.SectionCount(), 1u);
}
