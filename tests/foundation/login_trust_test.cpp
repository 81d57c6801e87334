// The trusted addresses kept across a restart: which lines of the state
// file are read, that it is written rarely (a new address within a
// minute, a new order within an hour, everything at a close), privately and
// whole, and that a file that cannot be read, or is no regular file, costs a
// line and leaves the rest, never the server's start.
#include "foundation/login_trust.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

uint32_t trust_address(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

TEST(LoginTrust, ALineThatIsNoAddressAndTargetIsLeftOut) {
  const std::string long_name(CTargetBudget::kMaxTargetSize + 1, 'x');
  struct Case {
    const char* what;
    std::string text;
    std::size_t kept;
    std::size_t skipped;
  } cases[] = {
      {"one line", "127.0.0.2 the server password\n", 1, 0},
      {"no end of line, CR LF", "127.0.0.2 user root\r\n10.0.0.7 user tom", 2, 0},
      {"comments and blank lines", "# kept\n\n127.0.0.2 user root\n#\n", 1, 0},
      {"no target", "127.0.0.2\n127.0.0.2 \n", 0, 2},
      {"no address", " user root\nuser root\n", 0, 2},
      {"not an address", "127.0.0.256 user root\n1.2.3 user root\n0x7f.0.0.1 user root\n::1 user root\n", 0, 4},
      {"a control character in the name", std::string("127.0.0.2 user\troot\n127.0.0.2 a\0b\n", 32), 0, 2},
      {"a name too long", "127.0.0.2 " + long_name + "\n", 0, 1},
      {"binary garbage", std::string("\x01\xff\x7f\n\n\xfe", 6), 0, 2},
  };
  for (const Case& c : cases) {
    std::size_t skipped = 99;
    const auto kept = parse_login_trust(c.text.data(), c.text.size(), 10, skipped);
    EXPECT_EQ(kept.size(), c.kept) << c.what;
    EXPECT_EQ(skipped, c.skipped) << c.what;
  }
  std::size_t skipped = 0;
  const std::string three = "127.0.0.2 a\n127.0.0.3 b\n127.0.0.4 c\n";
  const auto two = parse_login_trust(three.data(), three.size(), 2, skipped);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(skipped, 1u);
  EXPECT_EQ(two[1].source, trust_address("127.0.0.3"));
  EXPECT_EQ(two[1].target, "b");
  // Written and read again, the same; a name no file could hold is left out.
  const std::vector<CTargetBudget::Trusted> out = {{trust_address("192.168.1.20"), "user root"},
                                                   {trust_address("127.0.0.2"), "the PIN of 2/0/1 for user tom"},
                                                   {trust_address("127.0.0.3"), "user\nroot"}};
  const std::string text = login_trust_text(out);
  const auto back = parse_login_trust(text.data(), text.size(), 10, skipped);
  EXPECT_EQ(skipped, 0u);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].source, out[0].source);
  EXPECT_EQ(back[1].target, out[1].target);
  EXPECT_NE(text.find("192.168.1.20 user root\n"), std::string::npos);
}

// The server's throttle proves a target from an address.
void trust_prove(CLoginThrottle& t, const char* dotted, const std::string& target, int64_t now) {
  ASSERT_EQ(t.Take_Turn(trust_address(dotted), target, CLoginThrottle::Kind::kReal, now).verdict,
            CLoginThrottle::Verdict::kGo);
  t.Report(trust_address(dotted), target, true, now);
}

TEST(LoginTrust, TheFileIsWrittenRarelyAndReadBackAfterARestart) {
  TempDir dir;
  const std::string path = dir.file("quorvan_network_trust.txt");
  CLoginThrottle t;
  CLoginTrustFile file(t);
  const CLoginTrustFile::Loaded none = file.Load(path);
  EXPECT_FALSE(none.found);
  EXPECT_EQ(file.Load_Text(none), "");
  EXPECT_EQ(file.Save_If_Due(0), CLoginTrustFile::Saved::kNothing);
  // The first panel is written at once, the next within a minute.
  trust_prove(t, "127.0.0.10", "the server password", 0);
  EXPECT_EQ(file.Save_If_Due(0), CLoginTrustFile::Saved::kWritten);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  trust_prove(t, "127.0.0.11", "the server password", 1000);
  EXPECT_EQ(file.Save_If_Due(1000), CLoginTrustFile::Saved::kNothing);
  EXPECT_EQ(file.Save_If_Due(CLoginTrustFile::kSaveMs - 1), CLoginTrustFile::Saved::kNothing);
  EXPECT_EQ(file.Save_If_Due(CLoginTrustFile::kSaveMs), CLoginTrustFile::Saved::kWritten);
  EXPECT_NE(dir.read("quorvan_network_trust.txt").find("127.0.0.11 the server password\n"), std::string::npos);
  // A panel that logs in again changes only the order: within the hour.
  int64_t now = CLoginTrustFile::kSaveMs;
  trust_prove(t, "127.0.0.10", "the server password", now + 1);
  EXPECT_EQ(file.Save_If_Due(now + CLoginTrustFile::kSaveMs), CLoginTrustFile::Saved::kNothing);
  EXPECT_EQ(file.Save_If_Due(now + CLoginTrustFile::kMoveSaveMs), CLoginTrustFile::Saved::kWritten);
  // A close writes whatever changed, and only then.
  now += CLoginTrustFile::kMoveSaveMs;
  EXPECT_EQ(file.Save(now), CLoginTrustFile::Saved::kNothing);
  trust_prove(t, "127.0.0.12", "user root", now + 1);
  EXPECT_EQ(file.Save(now + 2), CLoginTrustFile::Saved::kWritten);

  // The next start puts them back, in their order, once: a restart of the
  // server in the same run keeps what it has.
  CLoginThrottle restarted;
  CLoginTrustFile again(restarted);
  const CLoginTrustFile::Loaded loaded = again.Load(path);
  EXPECT_TRUE(loaded.found);
  EXPECT_EQ(loaded.trusted, 3u);
  EXPECT_EQ(again.Load_Text(loaded), "3 trusted addresses read from " + path + "\n");
  const std::vector<CTargetBudget::Trusted> back = restarted.Trusted_Sources();
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].source, trust_address("127.0.0.11"));
  EXPECT_EQ(back[1].source, trust_address("127.0.0.10"));
  EXPECT_EQ(back[2].target, "user root");
  EXPECT_EQ(again.Save(0), CLoginTrustFile::Saved::kNothing);
  dir.write("quorvan_network_trust.txt", "");
  EXPECT_FALSE(again.Load(path).found);
  EXPECT_EQ(restarted.Trusted_Sources().size(), 3u);
  // The panel gets its own budget however the others guess.
  for (int i = 0; i < 3 * CTargetBudget::kFreeFailures; ++i) {
    const uint32_t guesser = 0x0000A8C0u + static_cast<uint32_t>(i);
    if (restarted.Take_Turn(guesser, "the server password", CLoginThrottle::Kind::kReal, 10).verdict ==
        CLoginThrottle::Verdict::kGo)
      restarted.Report(guesser, "the server password", false, 10);
  }
  EXPECT_EQ(
      restarted.Take_Turn(trust_address("127.0.0.10"), "the server password", CLoginThrottle::Kind::kReal, 11).verdict,
      CLoginThrottle::Verdict::kGo);
}

TEST(LoginTrust, AFileThatCannotBeReadCostsALineAndLeavesTheRest) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string content;
    const char* said;  // after "N trusted addresses read from <path>"
    std::size_t trusted;
  } cases[] = {
      {"damaged lines", "127.0.0.2 user root\n\x01garbage\n127.0.0.3\n",
       ", 2 lines that are no address and target left out", 1},
      {"too large", "127.0.0.2 user root\n" + std::string(CLoginTrustFile::kMaxBytes, '#'),
       ", the first 262144 bytes only", 1},
  };
  for (const Case& c : cases) {
    dir.write("trust.txt", c.content);
    CLoginThrottle t;
    CLoginTrustFile file(t);
    const CLoginTrustFile::Loaded loaded = file.Load(dir.file("trust.txt"));
    EXPECT_EQ(loaded.trusted, c.trusted) << c.what;
    EXPECT_EQ(file.Load_Text(loaded),
              std::to_string(c.trusted) + " trusted addresses read from " + dir.file("trust.txt") + c.said + "\n")
        << c.what;
    // What could not be read is written over at the next chance.
    EXPECT_EQ(file.Save_If_Due(0), CLoginTrustFile::Saved::kWritten) << c.what;
    std::size_t skipped = 0;
    const std::string written = dir.read("trust.txt");
    EXPECT_EQ(parse_login_trust(written.data(), written.size(), 10, skipped).size(), c.trusted) << c.what;
    EXPECT_EQ(skipped, 0u) << c.what;
  }
  // What is no regular file is named and not opened: a FIFO without a
  // writer must not hold up the start (before, the read waited for one).
  ASSERT_EQ(::mkfifo(dir.file("trust.fifo").c_str(), 0600), 0);
  {
    CLoginThrottle t;
    CLoginTrustFile file(t);
    auto loading = std::async(std::launch::async, [&] { return file.Load(dir.file("trust.fifo")); });
    if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the load waits for a writer of the FIFO";
      ::close(::open(dir.file("trust.fifo").c_str(), O_WRONLY | O_NONBLOCK));
    }
    const CLoginTrustFile::Loaded loaded = loading.get();
    EXPECT_TRUE(loaded.Partial());
    EXPECT_EQ(file.Load_Text(loaded),
              "no trusted addresses read: " + dir.file("trust.fifo") + " is a FIFO, not a regular file\n");
  }
  // A directory where the file should be: nothing read, a line, no crash;
  // and no write can take its place.
  dir.write("trust.d/x", "");
  CLoginThrottle t;
  CLoginTrustFile file(t);
  const CLoginTrustFile::Loaded loaded = file.Load(dir.file("trust.d"));
  EXPECT_TRUE(loaded.found);
  EXPECT_TRUE(loaded.Partial());
  EXPECT_EQ(file.Load_Text(loaded),
            "no trusted addresses read: " + dir.file("trust.d") + " is a directory, not a regular file\n");
  // A file that could not be read is not written over with the nothing
  // read from it (a passing error at the start would lose every address),
  // neither when due nor at a close; only something new is written.
  EXPECT_EQ(file.Save_If_Due(0), CLoginTrustFile::Saved::kNothing);
  EXPECT_EQ(file.Save(0), CLoginTrustFile::Saved::kNothing);
  trust_prove(t, "127.0.0.2", "user root", 0);
  EXPECT_EQ(file.Save_If_Due(0), CLoginTrustFile::Saved::kFailed);
  EXPECT_NE(file.Failure_Text().find("trusted addresses not written to " + dir.file("trust.d")), std::string::npos);
  EXPECT_EQ(file.Save_If_Due(CLoginTrustFile::kSaveMs), CLoginTrustFile::Saved::kFailedAgain);
  // A server without a base directory keeps nothing.
  CLoginTrustFile nowhere(t);
  EXPECT_FALSE(nowhere.Load("").found);
  EXPECT_EQ(nowhere.Save(0), CLoginTrustFile::Saved::kNothing);
}

// Panels log in on their connections' threads while the server's own
// thread writes the file and a close writes it once more: nothing is torn,
// and the file ends with every panel.
TEST(LoginTrust, PanelsLogInWhileTheFileIsWritten) {
  TempDir dir;
  CLoginThrottle t;
  CLoginTrustFile file(t);
  file.Load(dir.file("trust.txt"));
  std::atomic<bool> done{false};
  std::vector<std::thread> panels;
  for (uint32_t p = 0; p < 4; ++p) {
    panels.emplace_back([&t, p] {
      for (uint32_t i = 0; i < 50; ++i) {
        const uint32_t source = 0x0000A8C0u + (p << 16) + (i << 24);
        if (t.Take_Turn(source, "the server password", CLoginThrottle::Kind::kReal, i).verdict ==
            CLoginThrottle::Verdict::kGo)
          t.Report(source, "the server password", true, i);
      }
    });
  }
  std::thread writer([&] {
    for (int64_t now = 0; !done.load(); now += CLoginTrustFile::kSaveMs) file.Save_If_Due(now);
  });
  for (std::thread& p : panels) p.join();
  done = true;
  writer.join();
  file.Save(0);
  const std::string text = dir.read("trust.txt");
  std::size_t skipped = 0;
  EXPECT_EQ(parse_login_trust(text.data(), text.size(), 1000, skipped).size(), 200u);
  EXPECT_EQ(skipped, 0u);
}

}  // namespace
