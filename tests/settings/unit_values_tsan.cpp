// Saves of the unit values while the unit file is read again and again,
// good and then unreadable: a save that meets the reading of a unit file
// that cannot be read never writes its empty table over the saved values.
// Built and run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "settings_fixture.h"
#include "tests/support/wait_for.h"

namespace {

TEST(UnitValuesThreads, ASaveDuringAFailedReadingNeverWritesItsEmptyTable) {
  SettingsDir d;
  const std::string units = d.config("quorvan_eib_units.ini");
  const std::string values = d.config("quorvan_debit_values.ini");
  const std::string good = "[Setpoint]\nEis_Typ=9\nAddr_Write=16:0:1\n[Mode]\nEis_Typ=9\nAddr_Write=1:0:1\n";
  d.write_config("quorvan_eib_units.ini", good);
  d.write_config("quorvan_debit_values.ini", "[Value]\nSetpoint=21\nMode=22\n");
  auto s = d.settings();
  s->Read_Eib_Units();

  std::atomic<bool> done{false};
  std::atomic<int> saves{0};
  std::thread saver([&] {
    while (!done) {
      s->Save_Debit_Values();
      ++saves;
    }
  });
  // Stopped and joined on every way out, a failed wait's as well.
  struct StopSaver {
    std::atomic<bool>& done;
    std::thread& saver;
    ~StopSaver() {
      done = true;
      saver.join();
    }
  } stop_saver{done, saver};
  // The file is in the saved form once the saver has run: until then it
  // holds the text written above, which the check below does not read.
  ASSERT_TRUE(WaitFor([&] { return saves.load() > 0; }));
  int wiped = 0;
  for (int round = 0; round < 20 && wiped == 0; ++round) {
    std::filesystem::remove_all(units);
    d.write_config("quorvan_eib_units.ini", good);
    s->Read_Eib_Units();
    std::filesystem::remove(units);
    std::filesystem::create_directory(units);
    s->Read_Eib_Units();
    // A save that began after the failed reading ended has met its empty
    // table: the one counted second from here, as the saver saves in turn.
    const int before = saves.load();
    ASSERT_TRUE(WaitFor([&] { return saves.load() >= before + 2; }));
    if (d.read_file(values).find("Setpoint=21.000000\nMode=22.000000\n") == std::string::npos) ++wiped;
  }
  EXPECT_EQ(wiped, 0) << d.read_file(values);
  EXPECT_GT(saves.load(), 0);
}

}  // namespace
