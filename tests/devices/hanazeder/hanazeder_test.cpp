// The heating-module receiver: the datagram's words, and the daemon on a
// loopback port publishing the modules it knows, ignoring the others, every
// datagram that is not exactly one module's report (a line a minute however
// many come) and every sender but the one named.
#include "devices/hanazeder/hanazeder.h"

#include <gtest/gtest.h>

#include <cmath>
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

// Lays out a 28-byte report: the module at byte 0, the digital bits at 2 and the signed analog
// words from 8 (room for ten), all little-endian. size then cuts the report or pads it with 0x55,
// so Report(3, 5, {215}, 29) is a full report plus one byte.
Bytes Report(uint16_t module, uint16_t digital, std::vector<int16_t> analog, std::size_t size = 28) {
  Bytes b(28, 0);
  qv::put_u16le(&b[0], module);
  qv::put_u16le(&b[2], digital);
  qv::put_u16le(&b[4], 0xBEEF);  // words 2 and 3 are not read
  qv::put_u16le(&b[6], 0xBEEF);
  for (std::size_t i = 0; i < analog.size(); ++i) qv::put_i16le(&b[8 + 2 * i], analog[i]);
  b.resize(size, 0x55);
  return b;
}

// Only exactly 28 bytes parse. Anything shorter, down to zero, is kTooShort, and anything longer,
// including two whole reports (56), is kTooLong. The sentinel 99 shows that a failed parse leaves
// the datagram untouched.
TEST(HanazederDatagram, OnlyExactlyOneReportIsRead) {
  struct Case {
    std::size_t size;
    HanazederParse result;
  } cases[] = {{28, HanazederParse::kOk},
               {27, HanazederParse::kTooShort},
               {0, HanazederParse::kTooShort},
               {29, HanazederParse::kTooLong},
               {56, HanazederParse::kTooLong}};
  for (const Case& c : cases) {
    const Bytes b = Report(3, 5, {215, -10}, c.size);
    HanazederDatagram d;
    d.module = 99;
    EXPECT_EQ(parse_hanazeder_datagram(b.data(), b.size(), d), c.result) << c.size;
    if (c.result != HanazederParse::kOk) {
      EXPECT_EQ(d.module, 99) << c.size;
    }
  }
  // Digital 5 is binary 101, so bits 0 and 2 are set and bit 1 is not. Analog words are tenths:
  // 215 gives 21.5 and -10 gives -1.0. 32767 must equal 3276.7 rounded to float and widened, not
  // the double 3276.7.
  const Bytes b = Report(3, 5, {215, -10, 0, 0, 0, 0, 0, 0, 0, 32767});
  HanazederDatagram d;
  ASSERT_EQ(parse_hanazeder_datagram(b.data(), b.size(), d), HanazederParse::kOk);
  EXPECT_EQ(d.module, 3);
  EXPECT_EQ(hanazeder_digital(d, 0), 1);
  EXPECT_EQ(hanazeder_digital(d, 1), 0);
  EXPECT_EQ(hanazeder_digital(d, 2), 1);
  EXPECT_EQ(hanazeder_analog(d, 0), 21.5);
  EXPECT_EQ(hanazeder_analog(d, 1), -1.0);
  EXPECT_EQ(hanazeder_analog(d, 9), static_cast<double>(3276.7f));
}

class HanazederTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Module 3 with every value; module 7 with analog value 4 only.
    std::string units, modules = "[unit_0]\nuse_it=1\nmodul_nr=3\n";
    // Digital unit i writes to 7/0/i with EIS type 1, and analog unit i writes to 7/1/i with type
    // 9.
    for (int i = 0; i < 10; ++i) {
      units += "[Dig" + std::to_string(i) + "]\nEis_Typ=1\nAddr_Write=7:0:" + std::to_string(i) + "\n";
      units += "[Ana" + std::to_string(i) + "]\nEis_Typ=9\nAddr_Write=7:1:" + std::to_string(i) + "\n";
      modules += "eib_unit_dig_io" + std::to_string(i) + "=Dig" + std::to_string(i) + "\n";
      modules += "eib_unit_analog_io" + std::to_string(i) + "=Ana" + std::to_string(i) + "\n";
    }
    units += "[Boiler]\nEis_Typ=9\nAddr_Write=7:2:4\n";
    modules += "[unit_1]\nuse_it=0\nmodul_nr=7\neib_unit_analog_io4=Boiler\n";
    // The units file is written once here. The modules are kept in m_modules and written by Start,
    // so a test can change them before a restart.
    dir.write_config("quorvan_eib_units.ini", units);
    m_modules = modules;
  }
  void Start(const std::string& global = "m_allowed_sender=127.0.0.1\n") {
    dir.write_config("quorvan_hanazeder.ini",
                     "[Global]\nm_use_it=1\nm_port=" + std::to_string(port) + "\n" + global + m_modules);
    host.settings.Read_Main_In(dir.base());
    host.settings.Read_Eib_Units();
    host.settings.Read_Hanazeder();
    // The reader's "enter" lines are counted before the start and awaited after it, so a second
    // Start in one test waits for the new reader rather than matching the old line.
    const int readers = log.Count("Hanazeder::thread_sock_reader - enter");
    ASSERT_EQ(daemon.start(), 1);
    ASSERT_TRUE(WaitFor([&] { return log.Count("Hanazeder::thread_sock_reader - enter") > readers; }));
  }
  void TearDown() override {
    daemon.close();
    host.settings.m_hanazeder_config.Set(HanazederConfig{});
  }
  std::vector<std::string> Routed() const { return RoutedValues(host, FROM_HANAZEDER); }

  LogCapture log;
  SettingsDir dir;
  RecordingHost host;
  uint16_t port = FreeUdpPort();
  CQuorvan_Hanazeder daemon{host};
  std::string m_modules;
};

using Sent = std::vector<std::string>;

TEST_F(HanazederTest, AModulesReportIsPublishedWhole) {
  Start();
  ASSERT_TRUE(SendDatagram(port, Report(3, 5, {215, -10})));
  // Module 3 has 20 units, so one report routes 20 values, interleaved as digital i and then
  // analog i.
  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 20; }));
  const Sent r = Routed();
  EXPECT_EQ(Sent(r.begin(), r.begin() + 6),
            (Sent{"7/0/0=1", "7/1/0=21.5", "7/0/1=0", "7/1/1=-1", "7/0/2=1", "7/1/2=0"}));
  // Unchanged, it is published again.
  ASSERT_TRUE(SendDatagram(port, Report(3, 5, {215, -10})));
  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 40; }));
  // A module with one unit: one telegram.
  host.Clear();
  // Module 7 has no digital units, so 0xFFFF routes nothing; only analog word 4, 655, goes out, as
  // 65.5.
  ASSERT_TRUE(SendDatagram(port, Report(7, 0xFFFF, {0, 0, 0, 0, 655})));
  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 1; }));
  EXPECT_EQ(Routed(), (Sent{"7/2/4=65.5"}));
}

TEST_F(HanazederTest, OtherModulesAndOtherSizesAreIgnored) {
  Start();
  ASSERT_TRUE(SendDatagram(port, Report(4, 5, {215})));
  // Module 4 is not configured and routes nothing; the fifty 27-byte datagrams and the one 29-byte
  // datagram route nothing either.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(SendDatagram(port, Report(3, 5, {215}, 27)));
  ASSERT_TRUE(SendDatagram(port, Report(3, 5, {215}, 29)));
  ASSERT_TRUE(
      WaitFor([&] { return log.Contains("Hanazeder::datagram of 29 bytes from 127.0.0.1 dropped: longer than 28"); }));
  ASSERT_TRUE(WaitFor([&] { return log.Contains("Hanazeder::datagram of 27 bytes ignored, expected 28"); }));
  // The last one proves the others were taken and passed over.
  ASSERT_TRUE(SendDatagram(port, Report(7, 0, {0, 0, 0, 0, 10})));
  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 1; }));
  // Analog word 4 at 10 tenths is published as 1.
  EXPECT_EQ(Routed(), (Sent{"7/2/4=1"}));
  EXPECT_EQ(log.Count("Hanazeder::datagram of 27 bytes ignored"), 1) << "one line a minute";
}

TEST_F(HanazederTest, AForeignSenderIsDroppedWhenOneIsNamed) {
  Start("m_allowed_sender=127.0.0.3\n");
  EXPECT_FALSE(log.Contains("is empty"));
  ASSERT_TRUE(SendDatagram(port, Report(3, 5, {215}), "127.0.0.1"));
  ASSERT_TRUE(
      WaitFor([&] { return log.Contains("Hanazeder::datagram from 127.0.0.1 dropped: not the allowed sender"); }));
  ASSERT_TRUE(SendDatagram(port, Report(7, 0, {0, 0, 0, 0, 10}), "127.0.0.3"));
  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 1; }));
}

TEST_F(HanazederTest, WithoutAnAllowedSenderNothingIsTaken) {
  // There is no m_allowed_sender line at all. The start logs the empty setting exactly once, and
  // every datagram, even one from the loopback address, is dropped.
  Start("");
  EXPECT_EQ(log.Count("Hanazeder::m_allowed_sender is empty: no datagram is taken; set m_allowed_sender in "
                      "quorvan_hanazeder.ini to the device's address"),
            1);
  ASSERT_TRUE(SendDatagram(port, Report(3, 5, {215})));
  ASSERT_TRUE(
      WaitFor([&] { return log.Contains("Hanazeder::datagram from 127.0.0.1 dropped: not the allowed sender"); }));
  EXPECT_EQ(host.RoutedCount(), 0u);
}

TEST_F(HanazederTest, ARestartReadsTheModulesAgain) {
  Start();
  // Module 7 now reports to another unit: close, read, start.
  daemon.close();
  // Module 7's analog word 0 now goes to Ana5 at 7/1/5, and module 3 is no longer configured. Only
  // the second datagram routes a value: 30 tenths, which is 3.
  m_modules = "[unit_0]\nuse_it=1\nmodul_nr=7\neib_unit_analog_io0=Ana5\n";
  Start();
  ASSERT_TRUE(SendDatagram(port, Report(3, 5, {215})));
  ASSERT_TRUE(SendDatagram(port, Report(7, 0, {30})));
  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 1; }));
  EXPECT_EQ(Routed(), (Sent{"7/1/5=3"}));
}

// The controller whose datagram i reports module 3 with analog value 0 at
// i.
class HanazederReceiverRig : public UdpDeviceRig<CQuorvan_Hanazeder> {
 public:
  // The rig configures one unit, Ana0 at 7/1/0, fed by analog word 0 of module 3.
  HanazederReceiverRig()
      : UdpDeviceRig("Hanazeder", "quorvan_hanazeder.ini", "[Ana0]\nEis_Typ=9\nAddr_Write=7:1:0\n",
                     "[unit_0]\nuse_it=1\nmodul_nr=3\neib_unit_analog_io0=Ana0\n") {}
  void Send(uint16_t port, int i) override {
    // Sends 10 * i tenths, so the value routed for datagram i decodes to i.
    ASSERT_TRUE(SendDatagram(port, Report(3, 0, {static_cast<int16_t>(10 * i)})));
  }
  std::vector<int> Routed() override {
    std::vector<int> out;
    // Decodes each routed telegram by its EIS type and rounds it, so 10 * i tenths come back as
    // the integer i.
    for (const auto& r : host.RoutedTelegrams())
      out.push_back(static_cast<int>(std::lround(eis_decode(r.t.eis_typ, r.t.data, 0))));
    return out;
  }

 protected:
  void Read_File() override { host.settings.Read_Hanazeder(); }
};

// Runs the KeptReceiver tests against this rig.
INSTANTIATE_TEST_SUITE_P(Hanazeder, KeptReceiver, ::testing::Values(ReceiverRowFor<HanazederReceiverRig>("Hanazeder")),
                         ReceiverRowName);

}  // namespace
