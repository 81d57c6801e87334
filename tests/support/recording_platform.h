// A platform that records every board operation instead of doing it, for
// tests of the watchdog, clock, reboot and command paths.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/platform.h"

namespace qvtest {

// Records every board operation; opening the watchdog gives handle 7.
class RecordingPlatform : public CPlatform {
 public:
  int Watchdog_Open() override {
    calls.push_back("open");
    return open_result;
  }
  int Watchdog_Get_Timeout(int, int& s) override {
    calls.push_back("get_timeout");
    s = timeout;
    return get_timeout_ok;
  }
  int Watchdog_Get_Boot_Status(int, int& st) override {
    calls.push_back("boot_status");
    st = boot_status;
    return 1;
  }
  int Watchdog_Set_Timeout(int, int s) override {
    calls.push_back("set_timeout " + std::to_string(s));
    timeout = s;
    return 1;
  }
  int Watchdog_Write(int, char byte) override {
    calls.push_back(std::string("write ") + byte);
    return write_ok;
  }
  void Watchdog_Close(int) override { calls.push_back("close"); }
  void Sync_Fs() override { calls.push_back("sync"); }
  void Exit_Process(int code) override { calls.push_back("exit " + std::to_string(code)); }
  int Run(const std::vector<std::string>& argv, bool) override {
    std::string c = "run";
    for (const auto& a : argv) c += " " + a;
    calls.push_back(c);
    return 0;
  }

  bool Called(const std::string& call) const { return std::find(calls.begin(), calls.end(), call) != calls.end(); }

  std::vector<std::string> calls;
  int open_result = 7;
  int timeout = 60;
  int get_timeout_ok = 1;
  int boot_status = 0;
  int write_ok = 1;
};

}  // namespace qvtest
