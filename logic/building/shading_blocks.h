// Roller shutters and venetian blinds driven through two relays, with the
// position (and slat angle) estimated from the time the relays have been on,
// since the drives report nothing back:
//   ROLLO (22):     position setpoint, up, down, stop and step commands
//   RAFFSTOR (23):  the same plus a slat-angle setpoint and estimate
//   BESCHATTUNG_EINFACH (34), BESCHATTUNG_GEREGELT (35): shading blocks
//                   that only send what their record holds
// Positions and angles are percent: 0 fully up (open), 100 fully down
// (closed). out0 is the relay up, out1 the relay down. Both drives run a
// state machine on the 10 ms tick; the estimate is measured on the
// monotonic clock, so setting the date never moves a shutter's estimate.
#pragma once

#include <cstdint>

#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_ROLLO : public CLogic_GUI_Control {
 public:
  CLogic_GUI_Control_ROLLO();

  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnPostCreate() override;
  bool OnNetvar(TelegramRecord t) override;
  void DoVKE() override;
  void OnTimer_10ms() override;
  void OnTimer_1s() override;

 protected:
  // Where a drive class keeps its inputs and parameters; slat_setpoint and
  // slat_time are -1 for a drive without slats.
  struct Layout {
    int setpoint, slat_setpoint, up, down, stop, step, stop_input;
    int travel_time, slat_time, overrun;
  };
  explicit CLogic_GUI_Control_ROLLO(const Layout& layout);

 private:
  bool HasSlats() const { return m_layout.slat_setpoint >= 0; }
  bool RelayUp() const { return m_rec.ValueOut[0] != 0.0; }
  bool RelayDown() const { return m_rec.ValueOut[1] != 0.0; }
  void SetRelays(bool up, bool down);
  // Ends every movement and forgets pending setpoints and commands.
  void Stop();
  // Up (target 0) or down (target 100) as a toggle: starts a full travel
  // when the drive stands, stops it when it runs.
  void Command(double target);
  void PositionMachine();
  void SlatMachine();
  void Estimate();
  void RunGuard();
  double TravelMs() const;
  double SlatMs() const;
  int OverrunTicks() const;
  int GuardTicks() const;

  Layout m_layout;
  double m_pos_ms = 0.0;     // relay time from fully up
  double m_pos_pct = 0.0;
  double m_slat_ms = 0.0;    // relay time from slats fully open
  double m_slat_pct = 0.0;
  int m_state = 0;           // 0 idle, 1 settling, 2 start, 3 moving, 4 overrun, 5 pause
  int m_countdown = 0;       // 10 ms ticks
  int m_slat_state = 0;      // 0 idle, 1 settling, 2 start, 3 turning, 4 stop, 5 pause
  int m_slat_countdown = 0;
  int m_guard = 0;           // 10 ms ticks a relay may still stay on
  int m_startup = 5;         // seconds in which commands are ignored
  double m_prev_up = 0.0, m_prev_down = 0.0, m_prev_stop = 0.0;
  bool m_has_stamp = false;
  int64_t m_stamp_ms = 0;    // monotonic time of the last estimate
  double m_target = 0.0;
  double m_command = 0.0, m_prev_command = 0.0;
  double m_seen = 0.0;       // the setpoint the machine last took
  double m_slat_target = 0.0;
  double m_slat_seen = 0.0;
  bool m_to_open = false;    // towards 0
  bool m_to_closed = false;  // towards 100
};

class CLogic_GUI_Control_RAFFSTOR : public CLogic_GUI_Control_ROLLO {
 public:
  CLogic_GUI_Control_RAFFSTOR();
};

class CLogic_GUI_Control_BESCHATTUNG_EINFACH : public CLogic_GUI_Control {
 public:
  void OnPostCreate() override;
  void DoVKE() override;
  void OnTimer_10ms() override;
};

class CLogic_GUI_Control_BESCHATTUNG_GEREGELT : public CLogic_GUI_Control_BESCHATTUNG_EINFACH {};
