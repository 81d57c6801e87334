// CSV logger blocks: each logger's file byte for byte for a fixed clock,
// the hold after load, deleting, the daily trim, rotation (also at
// midnight by a time switch), names that would leave the directory, and a
// disk that fills up under an append.
#include "logic/blocks/csv_blocks.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/eis_codec.h"
#include "tests/logic/support/block_harness.h"
#include "tests/support/full_disk.h"
#include "tests/support/log_capture.h"
#include "tests/support/release_level.h"

using namespace logic_test;

namespace {

constexpr int kTypEinfach = 46;
constexpr int kTypMehrfach = 65;
constexpr int kTypKombi = 85;
constexpr int kTypRotate = 106;
constexpr int kCsvTypUhr = 70;
const Ga kCsvTrig{1, 0, 1}, kValue{2, 3, 4}, kDelete{1, 0, 3}, kCsvA{1, 1, 1}, kCsvC{1, 1, 3};

const std::string kCsvDate = qvtest::kRelease5308 ? "07.03.2018" : "7.3.2018";

void Trigger(BlockHarness& h) {
  h.Write(kCsvTrig, 1, EIS_1);
  h.Write(kCsvTrig, 0, EIS_1);
}

// A harness at 7 March 2018, 14:05:09, past the loggers' five-second hold.
void StartAtFixedTime(BlockHarness& h) {
  h.SetTime(2018, 3, 7, 14, 5, 9);
  h.Start();
  h.Tick1s(5);
}

Rec Einfach(const char* name) {
  Rec r(kTypEinfach);
  r.Name(name).Logic(1).In(0, "trig", kCsvTrig, EIS_1).In(1, "temp", kValue, EIS_9).In(2, "delete", kDelete, EIS_1)
      .Param(9, 2).Param(10, 1).Param(11, 1);
  for (int p : {0, 1, 2, 3, 4, 5}) r.Param(p, 1);
  return r;
}

TEST(CsvEinfachBlock, AllColumnsByteForByte) {
  BlockHarness h;
  Rec r = Einfach("kitchen.csv");
  std::snprintf(r.Get().Comment, sizeof r.Get().Comment, "Kitchen");
  auto& b = h.Add(r);
  StartAtFixedTime(h);
  TelegramRecord t;
  const uint8_t dst[3] = {2, 3, 4}, src[3] = {1, 1, 12};
  Netvar_From_Value(t, CMD_WRITE, dst, src, 21.5, EIS_9);
  h.Send(t);
  Trigger(h);
  EXPECT_EQ(h.Dir().read("kitchen.csv"),
            "Name;Datum;Zeit;Quelle;Ziel;Wert;\nKitchen;" + kCsvDate + ";14:05:09;1.1.12;2/3/4;21,50;\n");
  EXPECT_EQ(b.Record().ValueOut[0], 1);
  EXPECT_EQ(b.Record().ValueOut[1], 21.5);
}

TEST(CsvEinfachBlock, OneDateTimeColumnUnitNameAndNoTelegramYet) {
  BlockHarness h;
  Rec r = Einfach("temp.csv");
  r.Param(6, 1).Param(10, 0).Param(9, 12).Logic(0);  // tab; decimals out of range: 3
  auto& b = h.Add(r);
  EXPECT_EQ(b.Record().Param[9], 3);
  StartAtFixedTime(h);
  Trigger(h);
  EXPECT_EQ(h.Dir().read("temp.csv"), "Name\tDatum Zeit\tQuelle\tZiel\tWert\t\ntemp\t" + kCsvDate +
                                          " 14:05:09\t0.0.0\t0/0/0\t0.000\t\n");
}

TEST(CsvEinfachBlock, HoldAfterLoadDeleteAndNewHeader) {
  BlockHarness h;
  auto& b = h.Add(Einfach("log.csv").Param(11, 1));
  h.SetTime(2018, 3, 7, 14, 5, 9);
  h.Start();
  h.Tick1s(4);
  Trigger(h);  // within five seconds of the load: lost
  EXPECT_FALSE(h.Dir().exists("log.csv"));
  h.Tick1s();
  Trigger(h);
  Trigger(h);
  EXPECT_EQ(b.Record().ValueOut[0], 2);
  h.Write(kDelete, 1, EIS_1);
  EXPECT_FALSE(h.Dir().exists("log.csv"));
  Trigger(h);
  const std::string text = h.Dir().read("log.csv");
  EXPECT_EQ(text.rfind("Name;", 0), 0u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(CsvMehrfachBlock, ValuesOfUsedInputsUnderFifteenNames) {
  BlockHarness h;
  auto& b = h.Add(Rec(kTypMehrfach).Name("multi.csv").In(0, "trig", kCsvTrig, EIS_1).In(1, "a", kCsvA, EIS_9)
                      .In(3, "c", kCsvC, EIS_9).Param(2, 12));
  EXPECT_EQ(b.Record().Param[2], 3);
  StartAtFixedTime(h);
  h.Write(kCsvA, 1, EIS_9);
  h.Write(kCsvC, 2.5, EIS_9);
  Trigger(h);
  EXPECT_EQ(h.Dir().read("multi.csv"), "Datum\tZeit\ta\t\tc\t" + std::string(12, '\t') + "\n" + kCsvDate +
                                           "\t14:05:09\t1.000\t2.500\t\n");
  EXPECT_EQ(b.Record().ValueOut[0], 1);
  EXPECT_EQ(b.Record().ValueOut[1], b.Record().Id);
}

TEST(CsvKombiBlock, MembersWriteOneCommonLine) {
  BlockHarness h;
  auto& m1 = h.Add(Rec(kTypMehrfach).Name("m1.csv").Logic(1).Param(2, 1).Param(10, 1).In(0, "trig", kCsvTrig, EIS_1)
                       .In(1, "a", kCsvA, EIS_9).Out(1, "id_m1"));
  auto& m2 = h.Add(Rec(kTypMehrfach).Name("m2.csv").Param(2, 0).Param(3, 1).In(0, "trig", kCsvTrig, EIS_1)
                       .In(2, "c", kCsvC, EIS_9));
  auto& k = h.AddAs<CLogic_GUI_Control_CSV_LOG_KOMBI>(
      Rec(kTypKombi).Name("all.csv").In(0, "trig", kCsvTrig, EIS_1).In(1, "id_m1").InConst(2, 1));
  StartAtFixedTime(h);
  ASSERT_EQ(k.Members().size(), 2u);
  EXPECT_EQ(k.Members()[0], &m1);
  EXPECT_EQ(k.Members()[1], &m2);
  h.Write(kCsvA, 1.26, EIS_9);
  h.Write(kCsvC, 7, EIS_9);
  Trigger(h);
  // The date and time by the KOMBI's rules with the first member's
  // separator; each member's part by its own.
  EXPECT_EQ(h.Dir().read("all.csv"), "Datum;Zeit;a;" + std::string(14, ';') + "\tc\t" + std::string(13, '\t') +
                                         "\n" + kCsvDate + ";14:05:09;1,3;7\t\n");
  EXPECT_FALSE(h.Dir().exists("m1.csv"));
  EXPECT_FALSE(h.Dir().exists("m2.csv"));
  EXPECT_EQ(k.Record().ValueOut[0], 1);
}

// Fifteen members of fifteen values with nine decimals of 1e300: a line of
// over 70,000 characters, far beyond any fixed line buffer.
TEST(CsvKombiBlock, LongLinesAreWrittenWhole) {
  BlockHarness h;
  std::vector<std::string> ids;
  for (int m = 0; m < 15; ++m) {
    Rec r(kTypMehrfach);
    r.Name(("m" + std::to_string(m) + ".csv").c_str()).Param(2, 9);
    for (int i = 1; i < 16; ++i) r.InConst(i, 1e300);
    ids.push_back("id" + std::to_string(m));
    r.Out(1, ids.back().c_str());
    h.Add(r);
  }
  Rec kombi(kTypKombi);
  kombi.Name("big.csv").In(0, "trig", kCsvTrig, EIS_1);
  for (int m = 0; m < 15; ++m) kombi.In(m + 1, ids[m].c_str());
  h.Add(kombi);
  StartAtFixedTime(h);
  Trigger(h);
  const std::string text = h.Dir().read("big.csv");
  char value[400];
  std::snprintf(value, sizeof value, "%.9f", 1e300);
  std::string line = kCsvDate + "\t14:05:09\t";
  for (int n = 0; n < 15 * 15; ++n) line += std::string(value) + "\t";
  ASSERT_GT(line.size(), 70000u);
  EXPECT_EQ(text.substr(text.find('\n') + 1), line + "\n");
}

TEST(CsvTrim, KeepsTheHeaderAndTheNewestWholeLines) {
  TempDir dir("qv_trim");
  std::string content = "header\n";
  const std::string long_tail(3000, 'x');  // longer than any old line buffer
  for (int i = 1; i < 2500; ++i) content += std::to_string(i) + long_tail + "\n";
  dir.write("t.csv", content);
  EXPECT_TRUE(csv_trim_file(dir.file("t.csv"), 1000, 100));  // drop 100: never trims
  EXPECT_EQ(dir.read("t.csv"), content);
  EXPECT_TRUE(csv_trim_file(dir.file("t.csv"), 2000, 200));
  std::string expected = "header\n";
  for (int i = 200; i < 2500; ++i) expected += std::to_string(i) + long_tail + "\n";
  EXPECT_EQ(dir.read("t.csv"), expected);  // 2,301 lines
  EXPECT_TRUE(csv_trim_file(dir.file("t.csv"), 2400, 240));  // fewer lines than the maximum
  EXPECT_EQ(dir.read("t.csv"), expected);
  EXPECT_EQ(dir.entries().size(), 1u);  // no temporary file left
  LogCapture log;
  EXPECT_FALSE(csv_trim_file(dir.file("missing.csv"), 2000, 200));
  EXPECT_TRUE(log.Contains("CSV_LOG_EINFACH::error open"));
}

TEST(CsvTrim, OncePerDayByTheLogger) {
  BlockHarness h;
  h.Add(Einfach("day.csv").Param(8, 1010));
  std::string content;
  for (int i = 0; i < 1010; ++i) content += "line" + std::to_string(i) + "\n";
  h.Dir().write("day.csv", content);
  h.Start();
  h.Tick1s(86401);
  EXPECT_EQ(h.Dir().read("day.csv"), content);
  h.Tick1s();  // the 86,402nd tick
  EXPECT_EQ(h.Dir().read("day.csv").rfind("line0\nline101\n", 0), 0u);
}

TEST(CsvRotateBlock, MovesCopiesUpAndTheFileToCopyZero) {
  BlockHarness h;
  auto& b = h.Add(Rec(kTypRotate).Name("temp.csv").In(0, "trig", kCsvTrig, EIS_1).InConst(1, 3));
  h.Dir().write("temp.csv", "now");
  h.Dir().write("0_temp.csv", "zero");
  h.Dir().write("1_temp.csv", "one");
  h.Dir().write("3_temp.csv", "three");
  h.Start();
  Trigger(h);
  EXPECT_EQ(b.Record().ValueOut[0], 3);
  EXPECT_FALSE(h.Dir().exists("temp.csv"));
  EXPECT_EQ(h.Dir().read("0_temp.csv"), "now");
  EXPECT_EQ(h.Dir().read("1_temp.csv"), "zero");
  EXPECT_EQ(h.Dir().read("2_temp.csv"), "one");
  EXPECT_FALSE(h.Dir().exists("3_temp.csv"));
  Trigger(h);  // nothing to rotate
  EXPECT_EQ(b.Record().ValueOut[0], 3);

  BlockHarness d;  // in1 of 0 keeps ten copies
  auto& ten = d.Add(Rec(kTypRotate).Name("x.csv").In(0, "trig", kCsvTrig, EIS_1).InConst(1, 0));
  d.Start();
  Trigger(d);
  EXPECT_EQ(ten.Record().ValueIn[1], 10);
}

TEST(CsvRotateBlock, ATimeSwitchRotatesAtMidnight) {
  BlockHarness h;
  h.SetTime(2018, 3, 7, 23, 59, 50);
  h.Add(Rec(kCsvTypUhr).OnOff(1, 0).InConst(0, 1).InConst(1, 0).InConst(2, 0).Out(0, "midnight"));
  for (int day = 0; day < 7; ++day) h.List().At(0)->Record().Param[day] = 1;
  h.Add(Rec(kTypRotate).Name("day.csv").In(0, "midnight").InConst(1, 7));
  h.Add(Rec(kTypMehrfach).Name("day.csv").In(0, "trig", kCsvTrig, EIS_1).In(1, "a", kCsvA, EIS_9));
  h.Start();
  h.Run(5000);
  Trigger(h);
  h.Run(5000);  // 00:00:00: the switch, forwarded on the next 100 ms pass
  h.Run(100);
  Trigger(h);
  const std::string header = "Datum\tZeit\ta\t" + std::string(14, '\t') + "\n";
  const std::string old_day = qvtest::kRelease5308 ? "07.03.2018" : "7.3.2018";
  const std::string new_day = qvtest::kRelease5308 ? "08.03.2018" : "8.3.2018";
  EXPECT_EQ(h.Dir().read("0_day.csv"), header + old_day + "\t23:59:55\t0\t\n");
  EXPECT_EQ(h.Dir().read("day.csv"), header + new_day + "\t00:00:00\t0\t\n");
}

TEST(CsvBlocks, NamesThatWouldLeaveTheDirectoryAreRefused) {
  LogCapture log;
  BlockHarness h;
  const std::string escape = "qv_escape_" + std::to_string(::getpid()) + ".csv";
  const std::string outside = h.Dir().path() + "../" + escape;
  auto& e = h.Add(Einfach(("../" + escape).c_str()));
  h.Add(Rec(kTypMehrfach).Name("sub/x.csv").In(0, "trig", kCsvTrig, EIS_1).In(1, "a", kCsvA, EIS_9));
  h.Add(Rec(kTypRotate).Name("..").In(0, "trig", kCsvTrig, EIS_1));
  EXPECT_STREQ(e.Record().Name, "");
  EXPECT_EQ(log.Count("name not usable as a file name, ignored"), 3);
  StartAtFixedTime(h);
  Trigger(h);
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_TRUE(log.Contains("CSV_LOG_EINFACH::error open"));
  EXPECT_TRUE(h.Dir().entries().empty());

  // A panel's block update cannot bring such a name in either.
  BlockHarness u;
  auto& ok = u.Add(Einfach("ok.csv"));
  Rec update = Einfach("../evil.csv");
  ok.ApplyBlockUpdate(update.Get());
  EXPECT_STREQ(ok.Record().Name, "ok.csv");
}

// The logger in a file system of a few pages whose last free bytes are
// fewer than a line: each append writes part of its line, then the disk is
// full. Returns what went wrong ("" when nothing did).
std::string AppendOnAFullDisk() {
  LogCapture log;
  BlockHarness h;
  FullDisk disk;
  if (!disk.Mount(h.Dir().path(), 64 * 1024)) return "no tmpfs mounted";
  Rec r(kTypEinfach);
  r.Name("full.csv").Logic(1).In(0, "trig", kCsvTrig, EIS_1).In(1, "temp", kValue, EIS_9).Param(5, 1).Param(9, 9);
  auto& b = h.Add(r);
  StartAtFixedTime(h);
  h.Write(kValue, 21.5, EIS_9);
  const std::string line = "21.500000000;\n";
  // Whole lines up to 10 bytes short of a page: the next line does not fit.
  std::string old;
  while (old.size() + line.size() <= 4096 - 10) old += line;
  old += std::string(4096 - 10 - old.size() - 1, 'x') + "\n";
  h.Dir().write("full.csv", old);
  if (!disk.Fill()) return "the disk did not fill";

  for (int i = 0; i < 3; ++i) Trigger(h);
  std::string problems;
  if (h.Dir().read("full.csv") != old) problems += "the file holds a torn line; ";
  if (b.Record().ValueOut[0] != 0) problems += "a line counted as written; ";
  if (log.Count("CSV_LOG_EINFACH::error write") != 1) {
    problems += "error lines: " + std::to_string(log.Count("CSV_LOG_EINFACH::error write")) + "; ";
  }

  disk.Free();
  Trigger(h);
  Trigger(h);
  if (h.Dir().read("full.csv") != old + line + line) problems += "no whole lines after the disk had room; ";
  if (log.Count("again, 3 lines not written") != 1) problems += "no single line about the 3 lines lost; ";
  if (b.Record().ValueOut[0] != 2) problems += "out0 is not 2; ";
  return problems;
}

// A line is whole or absent: an append that fills the disk is cut back, and
// the failures and the recovery cost one log line each.
TEST(CsvEinfachBlock, AnAppendThatFillsTheDiskLeavesNoTornLine) {
  if (!FullDisk::Available()) GTEST_SKIP() << "no private mount namespace (root only)";
  EXPECT_EXIT(FullDisk::ExitWith(AppendOnAFullDisk()), testing::ExitedWithCode(0), "");
}

}  // namespace
