// The unit table while one thread rebuilds it again and again and others
// look units up and change their values: no reader may ever see a half-built
// table or a torn value. Built and run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "settings/unit_table.h"

namespace {

// Table g: units "u<i>" at address g/(i/256)/(i%256), all with EIS 11.
std::vector<EibUnit> make_table(int generation, int count) {
  std::vector<EibUnit> units(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    EibUnit& u = units[static_cast<std::size_t>(i)];
    EibUnit_Set_Name(u, ("u" + std::to_string(i)).c_str());
    u.Addr_Write[0] = static_cast<uint8_t>(generation);
    u.Addr_Write[1] = static_cast<uint8_t>(i / 256);
    u.Addr_Write[2] = static_cast<uint8_t>(i % 256);
    u.Eis_Typ = 11;
    EibUnit_Set_Value(u, generation * 100000.0 + i);
  }
  return units;
}

TEST(UnitTableThreads, RebuildsLookupsAndUpdatesDoNotRace) {
  constexpr int kUnits = 300;
  constexpr int kRebuilds = 200;
  EibUnitTable table;
  table.Replace(make_table(1, kUnits));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};

  std::thread rebuilder([&] {
    for (int r = 0; r < kRebuilds; ++r) {
      std::vector<EibUnit> units = make_table(1 + r % 2, kUnits - (r % 2));
      if (r % 4 < 2) {
        table.Replace(std::move(units));
      } else {
        // Row by row into the old table's room, as the unit file is read.
        table.Rebuild([&](EibUnitTable::Rebuilding& rows) {
          for (const EibUnit& u : units) rows.Add(u);
        });
      }
    }
    done = true;
  });
  std::thread by_name([&] {
    while (!done) {
      for (int i = 0; i < kUnits; i += 7) {
        EibUnit u{};
        const std::string name = "u" + std::to_string(i);
        if (table.Find_By_Name(name.c_str(), u) && std::strcmp(u.Name, name.c_str()) != 0) ++bad;
      }
    }
  });
  std::thread by_address([&] {
    while (!done) {
      for (int i = 0; i < kUnits; i += 5) {
        for (uint8_t g = 1; g <= 2; ++g) {
          const uint8_t a[3] = {g, static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256)};
          table.For_Each_By_Address(a, [&](const EibUnit& u, EibUnitAddressMatch how) {
            if (!how.write || std::memcmp(u.Addr_Write, a, 3) != 0) ++bad;
          });
        }
      }
    }
  });
  std::thread updater([&] {
    while (!done) {
      for (int i = 0; i < kUnits; i += 3) {
        const uint8_t a[3] = {1, static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256)};
        table.Update_By_Address(a, [&](EibUnit& u) { EibUnit_Set_Value(u, 100000.0 + i); });
      }
      table.Update_All([](EibUnit& u) {
        if (u.Response_Countdown > 0) --u.Response_Countdown;
      });
    }
  });
  std::thread reader([&] {
    while (!done) {
      // Every value belongs to the unit that holds it: never torn, never
      // from another table.
      table.For_Each([&](std::size_t pos, const EibUnit& u) {
        const double v = EibUnit_Get_Value(u);
        const double own = static_cast<double>(pos);
        if (v != own + 100000.0 && v != own + 200000.0) ++bad;
      });
      const std::size_t n = table.size();  // read once: a rebuild may land in between
      if (n != static_cast<std::size_t>(kUnits) && n != static_cast<std::size_t>(kUnits - 1)) ++bad;
    }
  });
  rebuilder.join();
  by_name.join();
  by_address.join();
  updater.join();
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
