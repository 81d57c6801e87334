// Writes that did not reach their device: the first of a unit said at once
// with its details, the next ones counted and said once a minute, and what
// is still unsaid at the close.
#include "bus/modbus/lost_writes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"

namespace {

TEST(LostWrites, TheFirstIsSaidAtOnceTheRestOnceAMinuteWithTheirCount) {
  RecordingHost host;
  LogCapture log;
  CLostWrites lost("MODBUS_MASTER", host);
  // The lines without their time stamp.
  const auto said = [&] {
    std::vector<std::string> out;
    for (const std::string& l : log.Lines()) out.push_back(l.substr(l.find("MODBUS_MASTER::")));
    return out;
  };
  lost.Reset(2);
  const uint8_t a[3] = {7, 0, 1}, b[3] = {7, 0, 2};
  for (int i = 0; i < 15; ++i) lost.Lost(0, "unit_0 (SP)", "the slave 10.0.0.7", a, "not connected");
  lost.Lost(1, "unit_1", "the slave 10.0.0.8", b, "no answer");
  EXPECT_EQ(said(), (std::vector<std::string>{
                        "MODBUS_MASTER::unit_0 (SP): the value written to 7/0/1 did not reach the slave 10.0.0.7: "
                        "not connected\n",
                        "MODBUS_MASTER::unit_1: the value written to 7/0/2 did not reach the slave 10.0.0.8: "
                        "no answer\n"}));
  log.Clear();
  lost.Report(false);  // within the minute: nothing
  EXPECT_TRUE(log.Lines().empty());
  host.clock.Advance(CLostWrites::kIntervalMs);
  lost.Report(false);
  EXPECT_EQ(said(), (std::vector<std::string>{"MODBUS_MASTER::unit_0 (SP): 14 more values written did not "
                                              "reach the slave 10.0.0.7 since the last line\n"}));
  log.Clear();
  lost.Lost(0, "unit_0 (SP)", "the slave 10.0.0.7", a, "not connected");
  lost.Report(true);  // the close
  EXPECT_EQ(said(), (std::vector<std::string>{"MODBUS_MASTER::unit_0 (SP): 1 more values written did not "
                                              "reach the slave 10.0.0.7 since the last line\n"}));
}

}  // namespace
