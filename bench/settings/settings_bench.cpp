// Reading the whole configuration of a large installation (6000 units with
// saved values) and the unit lookups that every telegram and every
// configuration reader does.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>

#include "foundation/log.h"
#include "settings/settings.h"

namespace {

// Also the number of units written to the temporary configuration and the per-iteration item count
// of the whole-file benchmarks.
constexpr int kUnits = 6000;

// Splits a unit index into main:middle:sub, with 2048 = 256 × 8 units per main group. For example,
// i = 300 gives 1:1:44. BM_UpdateByAddress rebuilds exactly the write addresses the ini file got.
uint8_t addr_part(int i, int which) {
  const int a[3] = {1 + i / (256 * 8), (i / 256) % 8, i % 256};
  return static_cast<uint8_t>(a[which]);
}

// Creates a unique temporary directory with mkdtemp and writes a config_default folder into it
// holding kUnits unit sections and one [Value] section. Unit i listens on 30:0:(i % 200), so each
// of those 200 addresses is shared by 6000 / 200 = 30 units. Its saved value is (i % 400) / 10.0,
// e.g. i = 1234 gives 3.4.
class BenchDir {
 public:
  BenchDir() {
    std::string t = (std::filesystem::temp_directory_path() / "qv_bench_XXXXXX").string();
    base_ = mkdtemp(&t[0]);
    base_ += "/";
    std::filesystem::create_directory(base_ + "config_default");
    std::ofstream units(base_ + "config_default/quorvan_eib_units.ini");
    std::ofstream values(base_ + "config_default/quorvan_debit_values.ini");
    values << "[Value]\n";
    for (int i = 0; i < kUnits; ++i) {
      units << "[unit_" << i << "]\nEis_Typ=5\nSigned=0\nSceneSelection=1\nRead=0\nAddr_Write="
            << int(addr_part(i, 0)) << ":" << int(addr_part(i, 1)) << ":" << int(addr_part(i, 2))
            << "\nComment=bench unit\nAddr_Listen_0=30:0:" << (i % 200) << "\nAddr_Listen_1=0:0:0\n"
            << "Addr_Listen_2=0:0:0\nAddr_Listen_3=0:0:0\n\n";
      values << "unit_" << i << "=" << (i % 400) / 10.0 << "\n";
    }
  }
  // Removes the whole tree, files included.
  ~BenchDir() { std::filesystem::remove_all(base_); }
  const std::string& base() const { return base_; }

 private:
  std::string base_;
};

// A function-local static: the directory is written on first use only and removed when the program
// exits.
BenchDir& dir() {
  static BenchDir d;
  return d;
}

// One CSettings, read from the bench directory on the first call and then shared by every
// benchmark that uses it, so their timed loops contain no file reading.
CSettings& loaded() {
  static CSettings* s = [] {
    auto* p = new CSettings();
    p->Read_Main_In(dir().base());
    p->Read_Eib_Units();
    return p;
  }();
  return *s;
}

// Uses its own CSettings, so only Read_All is timed; Read_Main_In runs once before the loop to
// point it at the bench directory.
void BM_ReadAll6000Units(benchmark::State& state) {
  CSettings s;
  s.Read_Main_In(dir().base());
  for (auto _ : state) {
    s.Read_All();
    benchmark::DoNotOptimize(s.m_eib_units.size());
  }
  state.SetItemsProcessed(state.iterations() * kUnits);
}
BENCHMARK(BM_ReadAll6000Units)->Unit(benchmark::kMillisecond);

// Runs Save_Debit_Values against the shared settings, with all 6000 units loaded.
void BM_SaveDebitValues6000Units(benchmark::State& state) {
  CSettings& s = loaded();
  for (auto _ : state) benchmark::DoNotOptimize(s.Save_Debit_Values());
  state.SetItemsProcessed(state.iterations() * kUnits);
}
BENCHMARK(BM_SaveDebitValues6000Units)->Unit(benchmark::kMillisecond);

// Looks up 64 names spread kUnits / 64 = 93 apart (unit_0, unit_93 … unit_5859). i++ & 63 cycles
// through them without a division.
void BM_GetEibUnitByName(benchmark::State& state) {
  CSettings& s = loaded();
  std::string names[64];
  for (int i = 0; i < 64; ++i) names[i] = "unit_" + std::to_string(i * (kUnits / 64));
  EibUnit u{};
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Get_Eib_Unit(names[i++ & 63].c_str(), u));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetEibUnitByName);

// What routing does for every telegram: all units of the address, values
// stored in place under the lock.
void BM_UpdateByAddress(benchmark::State& state) {
  // Uses the same 64 spread units as the name lookup, this time by write address.
  CSettings& s = loaded();
  uint8_t addrs[64][3];
  for (int i = 0; i < 64; ++i) {
    const int n = i * (kUnits / 64);
    for (int k = 0; k < 3; ++k) addrs[i][k] = addr_part(n, k);
  }
  // A 14-byte value with only its first two bytes set and the rest zero, copied into every unit
  // that matches.
  const uint8_t data[14] = {0x0C, 0x33};
  int i = 0;
  for (auto _ : state) {
    // The callback writes straight into the stored unit; the match kind is ignored.
    s.m_eib_units.Update_By_Address(addrs[i++ & 63], [&](EibUnit& u, EibUnitAddressMatch) {
      std::memcpy(u.Value, data, sizeof data);
      u.Valid = 1;
    });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateByAddress);

// A listen address shared by 30 units.
void BM_ReadByListenAddress(benchmark::State& state) {
  CSettings& s = loaded();
  // Matches the listen address of every unit with i % 200 == 7, i.e. 30 units per iteration.
  const uint8_t a[3] = {30, 0, 7};
  for (auto _ : state) {
    int n = 0;
    s.m_eib_units.For_Each_By_Address(a, [&](const EibUnit&) { ++n; });
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadByListenAddress);

}  // namespace
