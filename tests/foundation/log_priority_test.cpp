// A log format's priority by its words, and the test of JOURNAL_STREAM
// against the file a standard stream is open on.
#include "foundation/log_priority.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

using qv::LogPriority;

TEST(LogPriority, TheWordsOfAFormatGiveItsPriority) {
  const struct {
    std::string format;
    LogPriority priority;
  } cases[] = {
      // Errors: something failed.
      {"NETWORK_SVR::ERROR BIND TO PORT: %d: %s\n", LogPriority::kError},
      {"WEBAPP::error bind to port: %d: %s\n", LogPriority::kError},
      {"main - shutdown: data of a module lost, exit status 1\n", LogPriority::kError},
      {"LOGD::close - %llu records not written to the database\n", LogPriority::kError},
      {"SCENED::CallScene - cannot start scene %d: %s\n", LogPriority::kError},
      {"%sError: %s\n", LogPriority::kError},
      {"%serror - wrong IP:PORT\n", LogPriority::kError},
      {"ABI::err hdr size: %d\n", LogPriority::kError},
      // Warnings: input or a setting refused, dropped or not what it should be.
      {"CMyIniFileMem::read %s:%u: %.*s is %s [%.*s], ignored\n", LogPriority::kWarning},
      {"NETWORK_SVR::start - PW_Server is empty: every client is served without log-in\n", LogPriority::kWarning},
      {"API::datagram from %s refused: not in m_peers\n", LogPriority::kWarning},
      {"KnxNetIp(%d)::connect - no answer from %s:%d, trying again every %d s\n", LogPriority::kWarning},
      {"SendNetvar_Intern - buffer overflow, %d telegrams dropped\n", LogPriority::kWarning},
      {"%s - refused path: %s%s\n", LogPriority::kWarning},
      // Information; "no" and "not" are whole words only, and conversions
      // ("%s", "%-12.*s", "%llu", "%%") are no words: "%no" is no "no".
      {"NETWORK_SVR::listening on %s:%d (TCP: panels and configuration tools)\n", LogPriority::kInfo},
      {"INTER_SVR::link to node %d now up, notice\n", LogPriority::kInfo},
      {"LOGD::%d%% of the queue%no\n", LogPriority::kInfo},
      {"main - quorvan4 %s, built %s, starts\n", LogPriority::kInfo},
      {"", LogPriority::kInfo},
      // A format with no words of its own: whatever is put into it.
      {"%s", LogPriority::kInfo},
      {"%s\n", LogPriority::kInfo},
      {"%.*s\n", LogPriority::kInfo},
      // Traces: information whatever they carry.
      {"<-API: %s error\n", LogPriority::kInfo},
      {"->WEBAPP: failed %s\n", LogPriority::kInfo},
      {"LOGIC DEBUG block %d: input lost\n", LogPriority::kInfo},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::log_priority_of_format(c.format.c_str()), c.priority) << c.format;
  }
  EXPECT_EQ(qv::log_priority_of_format(nullptr), LogPriority::kInfo);
}

TEST(JournalStream, OnlyTheDeviceAndInodeOfTheFileMatch) {
  TempDir dir("qv_journal_");
  dir.write("out", "");
  dir.write("other", "");
  const int fd = ::open(dir.file("out").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {
  }, other{};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ASSERT_EQ(::stat(dir.file("other").c_str(), &other), 0);
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);

  EXPECT_TRUE(qv::journal_stream_matches((dev + ":" + ino).c_str(), fd));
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
  EXPECT_FALSE(qv::journal_stream_matches((dev + ":" + ino).c_str(), fd));  // closed
}

}  // namespace
