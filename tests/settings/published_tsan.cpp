// A module file reloaded while other threads read the module's settings, as
// the change check does on the tick thread while routing, the scene daemon
// and the time switches read the KNX record: every reader sees one whole
// record, the old or the new one, never a mix. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/settings/settings_fixture.h"

namespace {

std::string eibd_file(int n) {
  // The three sender address bytes and the scene address all carry n, so a
  // torn record would show different values.
  const std::string v = std::to_string(n);
  return "[EIBAddr]\nAddr_Sender_0=" + v + "\nAddr_Sender_1=" + v + "\nAddr_Sender_2=" + v +
         "\nAddr_Scene_0=" + v + "\nAddr_Scene_1=" + v + "\nAddr_Scene_2=" + v + "\n";
}

TEST(PublishedSettings, AReloadNeverTearsARecordReadOnOtherThreads) {
  SettingsDir dir;
  auto s = dir.settings();
  dir.write_config("quorvan_eibd.ini", eibd_file(1));
  s->Read_Eibd();

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto c = s->m_eibd_config.Get();
        const uint8_t v = c->Addr_Sender[0];
        if (c->Addr_Sender[1] != v || c->Addr_Sender[2] != v || c->Addr_Scene[0] != v || c->Addr_Scene[2] != v)
          torn.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  for (int n = 2; n < 60; ++n) {
    dir.write_config("quorvan_eibd.ini", eibd_file(n));
    s->Read_Eibd();
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(s->m_eibd_config.Get()->Addr_Sender[0], 59);
}

}  // namespace
