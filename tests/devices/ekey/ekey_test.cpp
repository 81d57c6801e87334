// The ekey reader: which datagrams are read and how, and the daemon on a
// loopback port publishing scans, pulsing, dropping what it must not take
// (foreign senders, every sender while none is named, datagrams too long or
// empty, a line per kind however many come) and retrying a port that
// another program holds.
#include "devices/ekey/ekey.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/eis_codec.h"
#include "tests/devices/routed_values.h"
#include "tests/devices/udp_device_rig.h"
#include "tests/devices/udp_sender.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/wait_for.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A scan as the readers send it: version 3, command 88, terminal 123456,
// relay 1, user 5, finger 2, name 700, personal id 4242.
Bytes Scan(std::size_t size = kEkeyDatagramSize) {
  Bytes b(kEkeyDatagramSize, 0xEE);  // the bytes that are not read
  qv::put_i32le(&b[0], 3);
  qv::put_i32le(&b[4], 88);
  qv::put_i32le(&b[8], 123456);
  b[26] = 1;
  qv::put_i32le(&b[28], 5);
  qv::put_i32le(&b[32], 2);
  qv::put_u16le(&b[68], 700);
  qv::put_u16le(&b[70], 4242);
  b.resize(size);
  return b;
}

TEST(EkeyDatagram, FieldsAreReadFromTheirOffsets) {
  struct Case {
    const char* name;
    Bytes data;
    EkeyParse result;
    int32_t finger;
    uint16_t personal_id;
  } cases[] = {
      {"whole", Scan(), EkeyParse::kOk, 2, 4242},
      {"30 bytes: the later fields are 0", Scan(30), EkeyParse::kOk, 0, 0},
      {"up to the finger", Scan(36), EkeyParse::kOk, 2, 0},
      {"one byte", Scan(1), EkeyParse::kOk, 0, 0},
      {"empty", {}, EkeyParse::kEmpty, 0, 0},
      {"one byte too long", Bytes(73, 0), EkeyParse::kTooLong, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EkeyDatagram d;
    d.finger = -7;
    ASSERT_EQ(parse_ekey_datagram(c.data.data(), c.data.size(), d), c.result);
    if (c.result != EkeyParse::kOk) {
      EXPECT_EQ(d.finger, -7) << "a refused datagram stores nothing";
      continue;
    }
    EXPECT_EQ(d.finger, c.finger);
    EXPECT_EQ(d.personal_id, c.personal_id);
  }
  EkeyDatagram d;
  const Bytes scan = Scan();
  ASSERT_EQ(parse_ekey_datagram(scan.data(), scan.size(), d), EkeyParse::kOk);
  EXPECT_EQ(d.version, 3);
  EXPECT_EQ(d.command, 88);
  EXPECT_EQ(d.terminal_id, 123456);
  EXPECT_EQ(d.relay_id, 1);
  EXPECT_EQ(d.user_id, 5);
  EXPECT_EQ(d.name, 700);
}

const char kUnits[] =
    "[Scan]\nEis_Typ=1\nAddr_Write=6:0:0\n"
    "[Version]\nEis_Typ=9\nAddr_Write=6:0:1\n"
    "[Command]\nEis_Typ=9\nAddr_Write=6:0:2\n"
    "[Terminal]\nEis_Typ=9\nAddr_Write=6:0:3\n"
    "[Relay]\nEis_Typ=9\nAddr_Write=6:0:4\n"
    "[User]\nEis_Typ=9\nAddr_Write=6:0:5\n"
    "[Finger]\nEis_Typ=9\nAddr_Write=6:0:6\n"
    "[Person]\nEis_Typ=9\nAddr_Write=6:0:8\n"
    "[Virtual]\nEis_Typ=9\n";

class EkeyTest : public ::testing::Test {
 protected:
  // The name goes to a unit without an address.
  void Start(const std::string& global = "m_allowed_sender=127.0.0.1\n") {
    dir.write_config("quorvan_eib_units.ini", kUnits);
    dir.write_config("quorvan_ekey.ini",
                     "[Global]\nm_use_it=1\nm_port=" + std::to_string(port) + "\n" + global +
                         "m_eib_unit_tgm_in_puls=Scan\nm_eib_unit_version=Version\nm_eib_unit_cmd=Command\n"
                         "m_eib_unit_terminal_id=Terminal\nm_eib_unit_relay_id=Relay\nm_eib_unit_user_id=User\n"
                         "m_eib_unit_finger=Finger\nm_eib_unit_name=Virtual\nm_eib_unit_personal_id=Person\n");
    host.settings.Read_Main_In(dir.base());
    host.settings.Read_Eib_Units();
    host.settings.Read_Ekey();
    ASSERT_EQ(daemon.start(), 1);
  }
  void TearDown() override {
    daemon.close();
    host.settings.m_ekey_config.Set(EkeyConfig{});
  }
  bool Listening() {
    return WaitFor([&] { return log.Contains("EKEY::thread_sock_reader - enter"); });
  }
  std::vector<std::string> Routed() const { return RoutedValues(host, FROM_EKEY); }

  LogCapture log;
  SettingsDir dir;
  RecordingHost host;
  uint16_t port = FreeUdpPort();
  CQuorvan_EKEY daemon{host};
};

using Sent = std::vector<std::string>;

TEST_F(EkeyTest, AScanIsPublishedAndPulsesForThreeTicks) {
  Start();
  ASSERT_TRUE(Listening());
  ASSERT_TRUE(SendDatagram(port, Scan()));
  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 8; }));
  // Table order; the name's unit has no address and is skipped.
  EXPECT_EQ(Routed(), (Sent{"6/0/1=3", "6/0/2=88", "6/0/3=123456", "6/0/4=1", "6/0/5=5", "6/0/6=2", "6/0/8=4242",
                            "6/0/0=1"}));
  daemon.Thread_OnTimer_1s();
  daemon.Thread_OnTimer_1s();
  EXPECT_EQ(host.RoutedCount(), 8u);
  daemon.Thread_OnTimer_1s();
  ASSERT_EQ(host.RoutedCount(), 9u);
  EXPECT_EQ(Routed().back(), "6/0/0=0");

  // A short datagram: the finger and what follows read as 0. A second scan
  // within the pulse restarts it.
  host.Clear();
  ASSERT_TRUE(SendDatagram(port, Scan(30)));
  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 8; }));
  EXPECT_EQ(Routed(), (Sent{"6/0/1=3", "6/0/2=88", "6/0/3=123456", "6/0/4=1", "6/0/5=5", "6/0/6=0", "6/0/8=0",
                            "6/0/0=1"}));
  daemon.Thread_OnTimer_1s();
  ASSERT_TRUE(SendDatagram(port, Scan()));
  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 16; }));
  daemon.Thread_OnTimer_1s();
  daemon.Thread_OnTimer_1s();
  EXPECT_EQ(host.RoutedCount(), 16u);
  daemon.Thread_OnTimer_1s();
  ASSERT_EQ(host.RoutedCount(), 17u);
  EXPECT_EQ(Routed().back(), "6/0/0=0");
}

TEST_F(EkeyTest, DatagramsTooLongOrEmptyAreDroppedAndTheReaderGoesOn) {
  Start();
  ASSERT_TRUE(Listening());
  ASSERT_TRUE(SendDatagram(port, Bytes(73, 1)));
  ASSERT_TRUE(
      WaitFor([&] { return log.Contains("EKEY::datagram of 73 bytes from 127.0.0.1 dropped: longer than 72"); }));
  ASSERT_TRUE(SendDatagram(port, {}));
  ASSERT_TRUE(WaitFor([&] { return log.Contains("EKEY::empty datagram from 127.0.0.1 dropped"); }));
  EXPECT_EQ(host.RoutedCount(), 0u);
  ASSERT_TRUE(SendDatagram(port, Scan()));
  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 8; }));
}

TEST_F(EkeyTest, OnlyTheAllowedSenderIsTaken) {
  Start("m_allowed_sender=127.0.0.2\n");
  ASSERT_TRUE(Listening());
  EXPECT_FALSE(log.Contains("is empty"));
  ASSERT_TRUE(SendDatagram(port, Scan(), "127.0.0.1"));
  ASSERT_TRUE(WaitFor([&] { return log.Contains("EKEY::datagram from 127.0.0.1 dropped: not the allowed sender"); }));
  EXPECT_EQ(host.RoutedCount(), 0u);
  ASSERT_TRUE(SendDatagram(port, Scan(), "127.0.0.2"));
  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 8; }));
}

// A forged scan opens a door: until the installer names the reader, nobody
// is taken, and the start says which key to set.
TEST_F(EkeyTest, WithoutAnAllowedSenderNothingIsTaken) {
  Start("");
  ASSERT_TRUE(Listening());
  EXPECT_EQ(log.Count("EKEY::m_allowed_sender is empty: no datagram is taken; set m_allowed_sender in "
                      "quorvan_ekey.ini to the device's address"),
            1);
  ASSERT_TRUE(SendDatagram(port, Scan(), "127.0.0.2"));
  ASSERT_TRUE(WaitFor([&] { return log.Contains("EKEY::datagram from 127.0.0.2 dropped: not the allowed sender"); }));
  EXPECT_EQ(host.RoutedCount(), 0u);
}

TEST_F(EkeyTest, AnAllowedSenderThatIsNoAddressTakesNothing) {
  Start("m_allowed_sender=door.example\n");
  ASSERT_TRUE(Listening());
  EXPECT_TRUE(log.Contains("EKEY::m_allowed_sender is no IPv4 address: door.example, no datagram is taken"));
  ASSERT_TRUE(SendDatagram(port, Scan()));
  ASSERT_TRUE(WaitFor([&] { return log.Contains("not the allowed sender"); }));
  EXPECT_EQ(host.RoutedCount(), 0u);
}

// However many datagrams are dropped, each kind costs one line a minute.
TEST_F(EkeyTest, AFloodOfDroppedDatagramsCostsOneLinePerKind) {
  Start();
  ASSERT_TRUE(Listening());
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(SendDatagram(port, Scan(), "127.0.0.2"));
    ASSERT_TRUE(SendDatagram(port, Bytes(73, 1)));
    ASSERT_TRUE(SendDatagram(port, {}));
  }
  // The reader takes datagrams in the order they came: once the scan is
  // published, the flood has been read (or the kernel dropped part of it,
  // and with it maybe the scan: it is sent again then).
  int polls = 0;
  ASSERT_TRUE(WaitFor([&] {
    if (host.RoutedCount() >= 8) return true;
    if (polls++ % 50 == 0) SendDatagram(port, Scan());
    return false;
  }));
  EXPECT_EQ(log.Count("EKEY::datagram from 127.0.0.2 dropped: not the allowed sender"), 1);
  EXPECT_EQ(log.Count("EKEY::datagram of 73 bytes from 127.0.0.1 dropped: longer than 72"), 1);
  EXPECT_EQ(log.Count("EKEY::empty datagram from 127.0.0.1 dropped"), 1);
}

TEST_F(EkeyTest, APortHeldElsewhereIsClosedAndTriedAgain) {
  // Another program holds the port without sharing it.
  const int holder = BindUdpPort(port);
  ASSERT_GE(holder, 0);
  Start();
  const std::string failed = "EKEY::socket_open read- error bind on port: " + std::to_string(port);
  ASSERT_TRUE(WaitFor([&] { return log.Contains(failed); }));
  ::close(holder);
  // Not before its ten seconds. The worker sleeps until the try is due on
  // the real clock; the test's clock moves without it, so the test wakes
  // the worker where time would.
  host.clock.Advance(qv::ReopenBackOff::kReopenMs - 1000);
  daemon.Wake_Worker();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(log.Contains("EKEY::thread_sock_reader - enter"));
  host.clock.Advance(1000);
  daemon.Wake_Worker();
  ASSERT_TRUE(Listening());
  EXPECT_EQ(log.Count(failed), 1);
  ASSERT_TRUE(SendDatagram(port, Scan()));
  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 8; }));
}

// The reader whose datagram i is a scan of user i; only the user's unit
// has an address.
class EkeyReceiverRig : public UdpDeviceRig<CQuorvan_EKEY> {
 public:
  EkeyReceiverRig() : UdpDeviceRig("EKEY", "quorvan_ekey.ini", kUnits, "m_eib_unit_user_id=User\n") {}
  void Send(uint16_t port, int i) override {
    Bytes scan = Scan();
    qv::put_i32le(&scan[28], i);
    ASSERT_TRUE(SendDatagram(port, scan));
  }
  std::vector<int> Routed() override {
    std::vector<int> out;
    for (const auto& r : host.RoutedTelegrams())
      if (r.t.IsDestination(6, 0, 5)) out.push_back(static_cast<int>(eis_decode(r.t.eis_typ, r.t.data, 0)));
    return out;
  }

 protected:
  void Read_File() override { host.settings.Read_Ekey(); }
};

INSTANTIATE_TEST_SUITE_P(Ekey, KeptReceiver, ::testing::Values(ReceiverRowFor<EkeyReceiverRig>("EKEY")),
                         ReceiverRowName);

TEST_F(EkeyTest, SwitchedOffItOpensNothing) {
  dir.write_config("quorvan_ekey.ini", "[Global]\nm_use_it=0\nm_port=" + std::to_string(port) + "\n");
  host.settings.Read_Main_In(dir.base());
  host.settings.Read_Ekey();
  EXPECT_EQ(daemon.start(), 0);
  EXPECT_EQ(daemon.m_thread_running.load(), 0);
  // The port is free: the daemon holds nothing.
  const int probe = BindUdpPort(port);
  EXPECT_GE(probe, 0);
  ::close(probe);
}

}  // namespace
