// A log line's priority by its words, and the test of JOURNAL_STREAM against
// the file standard output is open on.
#include "foundation/log_priority.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

using qv::LogPriority;

// Each case pairs a message with the priority log_priority_of must give it: words such as error or
// failed give kError, refused or dropped input and settings give kWarning, and traced peer lines,
// starting with "<-" or "->" or carrying DEBUG, stay kInfo whatever words they hold.
TEST(LogPriority, TheWordsOfALineGiveItsPriority) {
  const struct {
    std::string message;
    LogPriority priority;
  } cases[] = {
      // Errors: something failed.
      {"NETWORK_SVR::ERROR BIND TO PORT: 19001: Address already in use\n", LogPriority::kError},
      {"WEBAPP::error bind to port: 17001: Address already in use\n", LogPriority::kError},
      {"main - shutdown: data of a module lost, exit status 1\n", LogPriority::kError},
      {"LOGD::close - 3 records not written to the database\n", LogPriority::kError},
      {"CMyIniFileMem::error save file: quorvan.ini: No space left on device\n", LogPriority::kError},
      {"SCENED::CallScene - cannot start scene 3: Resource temporarily unavailable\n", LogPriority::kError},
      {"MAILD::Error: 535 authentication failed\n", LogPriority::kError},
      {"ABI::err hdr size: 3\n", LogPriority::kError},
      // Warnings: input or a setting refused, dropped or not what it should be.
      {"CMyIniFileMem::read /b/config_default/quorvan_webapp.ini:8: m_str_pasword is not a key of [unit_0], "
       "ignored\n",
       LogPriority::kWarning},
      {"CMyIniFileMem::read /b/config_default/quorvan_api.ini:9: m_port is not a whole number, 18 taken\n",
       LogPriority::kWarning},
      {"NETWORK_SVR::start - PW_Server is empty: every client is served without log-in\n", LogPriority::kWarning},
      {"WEBAPP::warning - user root has no password: every app may log in\n", LogPriority::kWarning},
      {"CSettings::Read_Main - no quorvan.ini in /b/, every key takes its default\n", LogPriority::kWarning},
      {"EIBD_UART WRONG CONTROL BYTE: 0x3\n", LogPriority::kWarning},
      {"API::datagram from 10.0.0.9:5000 refused: not in m_peers\n", LogPriority::kWarning},
      {"KnxNetIp(1)::connect - no answer from 192.168.1.30:3671, trying again every 18 s\n", LogPriority::kWarning},
      {"MODBUS_SLAVE::start - m_use_it=1 but no register in quorvan_modbus_slave.ini (no [unit_0] with "
       "register_addr): not listening on port 502\n",
       LogPriority::kWarning},
      {"SendNetvar_Intern - buffer overflow, 12 telegrams of LOGIC dropped\n", LogPriority::kWarning},
      // Information; "no" and "not" are whole words only.
      {"NETWORK_SVR::listening on 0.0.0.0:19001 (TCP: panels and configuration tools)\n", LogPriority::kInfo},
      {"LOGD::Open Database - OK\n", LogPriority::kInfo},
      {"INTER_SVR::link to node 5 now up, notice\n", LogPriority::kInfo},
      {"main - quorvan4 5.403, built 2024-05-01, starts\n", LogPriority::kInfo},
      {"", LogPriority::kInfo},
      // Traces carry a peer's words: information whatever they say.
      {"<-API: cmd_knx_write:1/1/1=error\n", LogPriority::kInfo},
      {"->WEBAPP: failed\n", LogPriority::kInfo},
      {"LOGIC DEBUG block 4: input lost\n", LogPriority::kInfo},
      // Only the head of a message is read.
      {"SVR::" + std::string(600, 'a') + " error\n", LogPriority::kInfo},
  };
  // The message is streamed into the failure output because the loop has no index to name the
  // failing case.
  for (const auto& c : cases) {
    EXPECT_EQ(qv::log_priority_of(c.message.c_str()), c.priority) << c.message;
  }
  // A null message gives kInfo, the same as the empty string, instead of being read.
  EXPECT_EQ(qv::log_priority_of(nullptr), LogPriority::kInfo);
}

// A value is expected to match only when it is exactly "<device>:<inode>", both in decimal, for
// the file that fd is open on.
TEST(JournalStream, OnlyTheDeviceAndInodeOfTheFileMatch) {
  TempDir dir("qv_journal_");
  // A second file on the same device has another inode, which yields a value that parses but names
  // the wrong file.
  dir.write("out", "");
  dir.write("other", "");
  const int fd = ::open(dir.file("out").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {
  }, other{};
  // fstat on the open descriptor gives the pair that must match, while stat on the second file
  // gives a pair that must not.
  ASSERT_EQ(::fstat(fd, &st), 0);
  ASSERT_EQ(::stat(dir.file("other").c_str(), &other), 0);
  // to_string writes plain decimal; for example, st_dev 2049 and st_ino 131 make the accepted
  // value "2049:131".
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);

  EXPECT_TRUE(qv::journal_stream_matches((dev + ":" + ino).c_str(), fd));
  // Each refused value breaks the form in one way: another file, an extra digit (2049:1310 in the
  // example), a missing half, a trailing space, no colon, empty or non-numeric text, a minus sign,
  // or a device number beyond the 64-bit range.
  const std::string refused[] = {std::to_string(other.st_dev) + ":" + std::to_string(other.st_ino),
                                 dev + ":" + ino + "0",
                                 dev + ":",
                                 ":" + ino,
                                 dev + ":" + ino + " ",
                                 dev + ino,
                                 "",
                                 "journal",
                                 dev + ":-" + ino,
                                 "99999999999999999999:" + ino};
  for (const std::string& value : refused) {
    EXPECT_FALSE(qv::journal_stream_matches(value.c_str(), fd)) << value;
  }
  EXPECT_FALSE(qv::journal_stream_matches(nullptr, fd));
  ::close(fd);
  // Once the descriptor is closed, fstat on it fails, so even the correct pair is refused.
  EXPECT_FALSE(qv::journal_stream_matches((dev + ":" + ino).c_str(), fd));  // closed
}

}  // namespace
