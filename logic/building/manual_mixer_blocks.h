// Relay blocks of the mixing-valve family that work without a controller:
//   MISCHER_MAN (64):     positions a motor valve to a percentage by running
//                         time, with run-on at the end stops, reference runs
//                         to the closed stop and manual open / close buttons;
//                         a state machine on the 10 ms tick
//   MISCHER_JAL_AKT (42): open and close commands to a blind actuator's move
//                         and stop commands
// Nothing is persisted: the position estimate starts at 0 after every load.
#pragma once

#include <cstdint>

#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_MISCHER_MAN : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnCreate() override;
  void OnPostCreate() override;
  bool OnNetvar(TelegramRecord t) override;
  void DoVKE() override;
  void OnTimer_1s() override;
  void OnTimer_10ms() override;

 private:
  enum State { kIdle = 0, kSettling = 1, kDirection = 2, kRunning = 3, kRunOn = 4, kPause = 5 };

  // E0 as a position: limited to 0..100 (NaN gives 0), so every target the
  // machine drives to can be reached.
  double Setpoint() const;
  void Machine();
  void Integrate(double full_ms);
  void RelayStarts();

  int State = kIdle;
  int Ticks = 0;          // 10 ms ticks left of the current wait
  double Target = 0.0;    // position being driven to
  double RunTimeMs = 0.0; // integrated relay time, 0..full running time
  int64_t LastStamp = 0;  // monotonic ms of the last integration
  bool Stamped = false;   // LastStamp holds a time (a relay is on)
  double PositionPct = 0.0;
  uint8_t RefPending = 0;
  uint8_t GoOpen = 0;
  uint8_t GoClose = 0;
  uint8_t StopWanted = 0;
  int StartStep = 0;      // two-step relay start: 0 switch off, 1 switch on
  int RefCount = 0;       // seconds to the next automatic reference run
  double LastRunTime = 0.0;
  double PrevOpen = 0.0;
  double PrevClose = 0.0;
  double PrevEnable = 0.0;
};

class CLogic_GUI_Control_MISCHER_JAL_AKT : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnCreate() override;
  void OnPostCreate() override;
  bool OnNetvar(TelegramRecord t) override;
  void DoVKE() override;
  void OnTimer_1s() override;

 private:
  double PrevOpen = 0.0;
  double PrevClose = 0.0;
};
