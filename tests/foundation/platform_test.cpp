// The platform layer with its commands and paths pointed at harmless
// programs and a temporary directory: arguments reach the program as one
// word each, refused clock texts run nothing, system files are replaced
// whole; the CAN link's loopback bus and frame conversion; the board's
// serial number from its file.
#include "foundation/platform.h"

#include <gtest/gtest.h>
#include <linux/can.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/recording_platform.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(PlatformTest, RunReportsTheProgramsExitStatus) {
  CPlatform p;
  EXPECT_EQ(p.Run({"true"}, true), 0);
  EXPECT_EQ(p.Run({"false"}, true), 1);
  EXPECT_EQ(p.Run({"/nonexistent/program"}, true), -1);
  EXPECT_EQ(p.Run({}, true), -1);
  EXPECT_EQ(p.Run({"true"}, false), 0);  // detached, not waited for
}

// The server blocks the signals its signal thread takes and ignores SIGPIPE;
// a program it runs must not inherit that, or a service manager's SIGTERM
// would not end it.
TEST(PlatformTest, ProgramsStartWithTheDefaultSignalState) {
  char tmpl[] = "/tmp/qv_platform_XXXXXX";
  const std::string dir = std::string(mkdtemp(tmpl)) + "/";
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);

  CPlatform p;
  const std::string out = dir + "status";
  EXPECT_EQ(p.Run({"/bin/sh", "-c", "exec grep -E '^Sig(Blk|Ign):' /proc/self/status > " + out}, true), 0);

  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  std::ifstream in(out);
  std::string key, mask;
  int seen = 0;
  while (in >> key >> mask) {
    SCOPED_TRACE(key + " " + mask);
    const unsigned long long bits = std::stoull(mask, nullptr, 16);
    for (int sig : {SIGTERM, SIGHUP, SIGPIPE}) EXPECT_EQ(bits >> (sig - 1) & 1u, 0u) << sig;
    ++seen;
  }
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
}

TEST(PlatformTest, ClockTextIsCheckedAndPassedAsOneArgument) {
  struct Case {
    std::string text;
    bool runs;
  };
  const Case cases[] = {
      {"2024-03-05 07:04", true},
      {"; reboot", true},  // one argument to date, never a shell line
      {"", false},
      {"-s now", false},
      {"bad\ntext", false},
      {std::string(251, '1'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    qvtest::RecordingPlatform p;
    p.Set_Clock(c.text);
    if (c.runs)
      EXPECT_EQ(p.calls, (std::vector<std::string>{"run date " + c.text}));
    else
      EXPECT_TRUE(p.calls.empty());
  }
  CPlatform real;
  real.date_command = {"true"};
  EXPECT_EQ(real.Set_Clock("2024-03-05"), 1);
  real.date_command = {"false"};
  EXPECT_EQ(real.Set_Clock("2024-03-05"), 0);
}

TEST(PlatformTest, HwclockAndRebootRunTheirCommandsInOrder) {
  qvtest::RecordingPlatform p;
  p.Write_Hwclock();
  p.Reboot();
  EXPECT_EQ(p.calls, (std::vector<std::string>{"run hwclock -w", "run hwclock -f /dev/rtc -w",
                                               "run hwclock -f /dev/rtc0 -w", "run hwclock -f /dev/rtc1 -w",
                                               "run killall -9 quorvan4.x11", "run killall -9 quorvan4.arm",
                                               "run reboot"}));
}

// The reboot's status is that of its own command: the commands before it
// end programs that need not be running.
TEST(PlatformTest, RebootGivesTheStatusOfTheRebootCommandItself) {
  const struct {
    std::vector<std::vector<std::string>> commands;
    int status;
  } cases[] = {
      {{{"false"}, {"true"}}, 0},
      {{{"true"}, {"sh", "-c", "exit 3"}}, 3},
      {{{"qv-no-such-reboot-program"}}, CPlatform::kRunNotRun},
      {{{"/"}}, CPlatform::kRunNotRun},
      {{{"sh", "-c", "kill -9 $$"}}, CPlatform::kRunNoEnd},
      {{}, CPlatform::kRunNotRun},
  };
  for (const auto& c : cases) {
    CPlatform real;
    real.reboot_commands = c.commands;
    EXPECT_EQ(real.Reboot(), c.status) << c.commands.size();
  }
}

TEST(PlatformTest, SystemFilesAreReplacedWhole) {
  char tmpl[] = "/tmp/qv_platform_XXXXXX";
  const std::string dir = std::string(mkdtemp(tmpl)) + "/";
  CPlatform p;
  p.resolv_conf_path = dir + "resolv.conf";
  ASSERT_EQ(p.Write_System_File(p.resolv_conf_path, "nameserver 10.0.0.1\n"), 1);
  ASSERT_EQ(p.Write_System_File(p.resolv_conf_path, "nameserver 10.0.0.2\n"), 1);
  std::ifstream in(p.resolv_conf_path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "nameserver 10.0.0.2\n");
  EXPECT_EQ(p.Write_System_File(dir + "missing/interfaces", "x"), 0);
  EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
}

// ------------------------------------------------------------ CAN link

CanFrame Frame(uint32_t id, std::initializer_list<uint8_t> bytes, bool extended = false) {
  CanFrame f;
  f.id = id;
  f.extended = extended;
  f.dlc = static_cast<uint8_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), f.data);
  return f;
}

// Two endpoints on one bus hear each other but not themselves; a closed
// endpoint hears nothing, and a frame that cannot go on the wire is refused.
TEST(CanLoopback, EndpointsExchangeFramesAndRefuseBadOnes) {
  CCanLoopbackBus bus;
  CPlatform platform;
  platform.can_loopback = &bus;
  std::unique_ptr<CCanLink> daemon = platform.Can_Link();
  std::unique_ptr<CCanLink> node = bus.Endpoint();
  CanFrame got;
  EXPECT_EQ(node->Send(Frame(0x181, {1})), 0) << "closed";
  EXPECT_EQ(node->Receive(got, 10), -1);
  ASSERT_TRUE(daemon->Open(platform.can_interface.c_str()));
  ASSERT_TRUE(node->Open("can0"));

  EXPECT_EQ(node->Send(Frame(0x281, {0x0C, 0x1A, 0, 0, 0, 0, 0, 0})), 1);
  EXPECT_EQ(node->Send(Frame(0x1ABCDE, {7}, true)), 1);
  ASSERT_EQ(daemon->Receive(got, 2000), 1);
  EXPECT_EQ(got.id, 0x281u);
  EXPECT_EQ(got.dlc, 8);
  EXPECT_EQ(got.data[1], 0x1A);
  ASSERT_EQ(daemon->Receive(got, 2000), 1);
  EXPECT_TRUE(got.extended);
  EXPECT_EQ(got.id, 0x1ABCDEu);
  EXPECT_EQ(node->Receive(got, 10), 0) << "a sender does not hear itself";

  EXPECT_EQ(daemon->Send(Frame(0x201, {1, 2, 3})), 1);
  ASSERT_EQ(node->Receive(got, 2000), 1);
  EXPECT_EQ(got.id, 0x201u);
  EXPECT_EQ(got.dlc, 3);

  qv::NetError err;
  CanFrame bad = Frame(0x201, {});
  bad.dlc = 9;
  EXPECT_EQ(daemon->Send(bad, &err), 0);
  EXPECT_EQ(err.code, EINVAL);
  EXPECT_EQ(daemon->Send(Frame(0x800, {1})), 0) << "beyond 11 bits";
  EXPECT_EQ(node->Receive(got, 10), 0);

  node->Close();
  EXPECT_EQ(daemon->Send(Frame(0x300, {1})), 1);
  EXPECT_EQ(node->Receive(got, 10), -1);
  ASSERT_TRUE(node->Open("can0"));
  EXPECT_EQ(node->Receive(got, 10), 0) << "nothing kept from while it was closed";
}

// A receive that waits is ended by a frame from another thread.
TEST(CanLoopback, AWaitingReceiveTakesAFrameFromAnotherThread) {
  CCanLoopbackBus bus;
  auto a = bus.Endpoint();
  auto b = bus.Endpoint();
  ASSERT_TRUE(a->Open("can0") && b->Open("can0"));
  std::thread sender([&] { EXPECT_EQ(a->Send(Frame(0x67F, {0x23})), 1); });
  CanFrame got;
  EXPECT_EQ(b->Receive(got, 10000), 1);
  sender.join();
  EXPECT_EQ(got.id, 0x67Fu);
}

// A receive without a time limit ends on a wake (a reader being stopped),
// and a wake given before the receive is kept for it.
TEST(CanLoopback, AWakeEndsAReceiveWithoutLimit) {
  CCanLoopbackBus bus;
  auto link = bus.Endpoint();
  ASSERT_TRUE(link->Open("can0"));
  CanFrame got;
  link->Wake();
  EXPECT_EQ(link->Receive(got, -1), 0);
  std::atomic<int> result{2};
  std::thread reader([&] { result = link->Receive(got, -1); });
  link->Wake();
  reader.join();
  EXPECT_EQ(result.load(), 0);
}

// The board's frames, converted without a CAN interface (this machine has
// none): flags and masks both ways, error frames and bad lengths refused.
TEST(SocketCan, FramesConvertBothWays) {
  struct can_frame wire;
  CanFrame f = Frame(0x12345678 & kCanExtendedIdMask, {1, 2}, true);
  f.remote = true;
  ASSERT_TRUE(can_frame_to_socketcan(f, wire));
  EXPECT_EQ(wire.can_id, (0x12345678u & CAN_EFF_MASK) | CAN_EFF_FLAG | CAN_RTR_FLAG);
  EXPECT_EQ(wire.can_dlc, 2);
  CanFrame back;
  ASSERT_TRUE(can_frame_from_socketcan(wire, back));
  EXPECT_EQ(back.id, f.id);
  EXPECT_TRUE(back.extended);
  EXPECT_TRUE(back.remote);
  EXPECT_EQ(back.data[1], 2);

  f = Frame(0x7FF, {9, 8, 7, 6, 5, 4, 3, 2});
  ASSERT_TRUE(can_frame_to_socketcan(f, wire));
  EXPECT_EQ(wire.can_id, 0x7FFu);
  f.dlc = 9;
  EXPECT_FALSE(can_frame_to_socketcan(f, wire));

  struct can_frame in;
  std::memset(&in, 0, sizeof in);
  in.can_id = 0x181;
  in.can_dlc = 1;
  in.data[5] = 0x55;  // beyond the length, still as received
  ASSERT_TRUE(can_frame_from_socketcan(in, back));
  EXPECT_EQ(back.id, 0x181u);
  EXPECT_FALSE(back.extended);
  EXPECT_EQ(back.data[5], 0x55);
  in.can_dlc = 9;
  EXPECT_FALSE(can_frame_from_socketcan(in, back));
  in.can_dlc = 8;
  in.can_id = CAN_ERR_FLAG | 0x4;
  EXPECT_FALSE(can_frame_from_socketcan(in, back));
}

TEST(SocketCan, AMissingInterfaceDoesNotOpen) {
  CPlatform platform;
  std::unique_ptr<CCanLink> link = platform.Can_Link();
  qv::NetError err;
  EXPECT_FALSE(link->Open("qvnocan9", &err));
  EXPECT_FALSE(link->IsOpen());
  // Without CAN in the kernel the socket fails, with it the interface.
  EXPECT_TRUE(std::string(err.call) == "socket" || std::string(err.call) == "SIOCGIFINDEX") << err.call;
  CanFrame got;
  EXPECT_EQ(link->Receive(got, 0), -1);
  EXPECT_EQ(link->Send(Frame(0x100, {1})), 0);
}

// ------------------------------------------------------------ service manager

TEST(ServiceNotify, SocketNamesGiveTheirAddress) {
  const std::string longest(sizeof(sockaddr_un::sun_path) - 1, 'p');
  const struct {
    std::string name;
    bool ok;
    std::string path;  // the address's bytes, an abstract name's NUL first
    std::size_t size;  // what follows the family
  } cases[] = {
      {"/run/systemd/notify", true, "/run/systemd/notify", 20},
      {"@/org/systemd/notify", true, std::string("\0/org/systemd/notify", 20), 20},
      {"/" + longest.substr(1), true, "/" + longest.substr(1), longest.size() + 1},
      {"/" + longest, false, "", 0},  // no room for its NUL
      {"@" + longest, true, std::string(1, '\0') + longest, longest.size() + 1},
      {"run/notify", false, "", 0},  // relative
      {"/", false, "", 0},
      {"@", false, "", 0},
      {"", false, "", 0},
      {std::string("/run/\0x", 7), false, "", 0},
  };
  for (const auto& c : cases) {
    sockaddr_un addr{};
    socklen_t size = 0;
    ASSERT_EQ(notify_socket_address(c.name, addr, size), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(addr.sun_family, AF_UNIX);
    EXPECT_EQ(size, offsetof(sockaddr_un, sun_path) + c.size) << c.name;
    EXPECT_EQ(std::string(addr.sun_path, c.path.size()), c.path) << c.name;
  }
}

// READY=1 arrives in one datagram at a path or an abstract name; without a
// socket nothing is sent, and a socket nobody listens on is said in a line.
TEST(ServiceNotify, TheStateGoesOutInOneDatagram) {
  TempDir dir("qv_notify_");
  const std::string abstract = "@qv_notify_test_" + std::to_string(::getpid());
  for (const std::string& name : {dir.file("notify"), abstract}) {
    SCOPED_TRACE(name);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    socklen_t size = 0;
    ASSERT_TRUE(notify_socket_address(name, addr, size));
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), size), 0);
    CPlatform p;
    p.notify_socket = name;
    EXPECT_EQ(p.Notify_Service_Manager("READY=1"), 1);
    char got[64] = {};
    EXPECT_EQ(::recv(fd, got, sizeof got, MSG_DONTWAIT), 7);
    EXPECT_STREQ(got, "READY=1");
    ::close(fd);
  }

  LogCapture log;
  CPlatform p;
  p.notify_socket = "";
  EXPECT_EQ(p.Notify_Service_Manager("READY=1"), 0);
  EXPECT_TRUE(log.Lines().empty());
  p.notify_socket = dir.file("nobody");
  EXPECT_EQ(p.Notify_Service_Manager("READY=1"), 0);
  EXPECT_TRUE(log.Contains("PLATFORM::cannot tell the service manager READY=1 on " + dir.file("nobody") +
                           ": No such file or directory"));
  p.notify_socket = "notify";
  EXPECT_EQ(p.Notify_Service_Manager("READY=1"), 0);
  EXPECT_TRUE(log.Contains("NOTIFY_SOCKET notify is no socket address"));
}

// ------------------------------------------------------------ serial number

TEST(BoardSerial, FileContents) {
  struct Case {
    std::string text;
    uint32_t serial;  // 0: refused
  } cases[] = {
      {std::string("00000000a1b2c3d4\0", 17), 0xA1B2C3D4u},  // device tree, NUL-terminated
      {"100000001234abcd\n", 0x1234ABCDu},                   // 64-bit: the low word
      {"0x00C0FFEE", 0x00C0FFEEu},
      {"DEADBEEF", 0xDEADBEEFu},
      {"  123456789 \n", 123456789u},
      {"4294967295", 4294967295u},
      {"4294967296", 0},          // beyond 32 bits
      {"12345678901", 0},         // too many decimal digits
      {"00112233445566778", 0},   // too many hex digits
      {"", 0},
      {" \n", 0},
      {"0x", 0},
      {"12 34", 0},
      {"serial", 0},
      {"-5", 0},
  };
  char tmpl[] = "/tmp/qv_serial_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  CPlatform p;
  p.serial_number_path = dir + "/serial-number";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    {
      std::ofstream out(p.serial_number_path, std::ios::binary | std::ios::trunc);
      out << c.text;
    }
    LogCapture log;
    EXPECT_EQ(p.Board_Serial_Number(), c.serial);
    EXPECT_EQ(log.Lines().size(), c.serial == 0 ? 1u : 0u);
    if (c.serial == 0) {
      EXPECT_TRUE(log.Contains("PLATFORM::serial number: no number in " + p.serial_number_path));
    }
  }
  {
    std::ofstream out(p.serial_number_path, std::ios::binary | std::ios::trunc);
    out << std::string(200, '1');  // no serial number is that long
  }
  EXPECT_EQ(p.Board_Serial_Number(), 0u);

  LogCapture log;
  p.serial_number_path = dir + "/missing";
  EXPECT_EQ(p.Board_Serial_Number(), 0u);
  EXPECT_TRUE(log.Contains("PLATFORM::serial number: cannot read " + dir + "/missing: No such file or directory\n"));
  p.serial_number_path = dir;  // a directory cannot be read
  EXPECT_EQ(p.Board_Serial_Number(), 0u);
  EXPECT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
