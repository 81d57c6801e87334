// Mixing-valve blocks of a heating circuit. A three-point valve has an
// "open" and a "close" relay (A0, A1):
//   MISCHER_SOLL (107):  flow setpoint from a fixed heating curve, no valve
//   MISCHER_STAND (11):  valve on a given setpoint and actual value
//   MISCHER_VL (12):     heating circuit: mode, own heating curve, frost,
//                        summer and room cut-offs, valve on the flow
//                        temperature, pulse output from the position estimate
//   MISCHER_RL (33):     as MISCHER_VL with a return-temperature limit and a
//                        forced mode, without the pulse output
// The valve blocks share one engine: a PI step every n seconds, valve pulses
// whose length follows the controller output, a pause after every pulse, a
// run that closes the valve fully when the circuit is switched off, an
// estimated position, and a relay interlock that switches both relays off
// for two 100 ms ticks before any relay change. Nothing is persisted; after
// a start the valve is idle with both relays off and the position at 0.
#pragma once

#include <cstdint>

#include "logic/building/heating_control.h"
#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_MISCHER_SOLL : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnCreate() override;
  void OnPostCreate() override;
  void DoVKE() override;
};

// The valve engine's state and the relay interlock, shared by the three
// valve blocks.
class CMixerValve : public CLogic_GUI_Control {
 public:
  CMixerValve();
  void OnCreate() override;
  void OnPostCreate() override;
  bool OnNetvar(TelegramRecord t) override;
  void DoVKE() override;
  // Cyclic resend, the block's evaluation, then the interlock.
  void OnTimer_1s() override;
  // Applies the wanted relay states two ticks after an interlock.
  void OnTimer_100ms() override;

 protected:
  enum Move { kIdle = 0, kOpening = 1, kClosing = 2, kClosingFully = 3 };

  virtual void Evaluate() = 0;
  // The relay states the interlock drives A0 and A1 towards.
  virtual double WantedOpen() const { return OpenCmd; }
  virtual double WantedClose() const { return CloseCmd; }

  // PulseTime and PauseTime for a pulse period and the controller output y.
  void PulsePause(double period, double y);
  // The engine's step while the circuit is released, with PhaseCount 0: a
  // pulse is followed by its pause, otherwise |y| >= 2 starts a pulse. The
  // position moves by |y| / 2.55 (at least 1) in `open_sign` for an opening
  // pulse and against it for a closing one; with `limit` it stays in 0..100.
  void StartMove(double y, double open_sign, bool limit);
  // While a pulse or run is under way: a pulse against the controller's
  // direction, or a closing-fully run, ends; `wait` seconds follow.
  void EndMove(double y, int wait);
  // The circuit is switched off: the position estimate goes to 0 and the
  // close relay runs for 2 x run_time seconds, then both relays are off.
  void CloseFully(double run_time);
  void SetRelays(double open, double close) {
    OpenCmd = open;
    CloseCmd = close;
  }

  PidState Pid{};
  int MoveState = kIdle;
  int PhaseCount = 0;  // seconds left in the current pulse, pause or run
  int16_t PulseTime = 0;
  int16_t PauseTime = 0;
  double Position = 0.0;  // estimated valve opening in percent
  double OpenCmd = 0.0;
  double CloseCmd = 0.0;
  double AppliedOpen = 0.0;
  double AppliedClose = 0.0;
  int InterlockCount = 0;  // 100 ms ticks until the wanted states are sent
};

class CLogic_GUI_Control_MISCHER_STAND : public CMixerValve {
 protected:
  void Evaluate() override;
  double WantedOpen() const override { return OutOpen; }
  double WantedClose() const override { return OutClose; }

 private:
  int Released = 0;
  double OutOpen = 0.0;  // the relays after the direction swap of E3
  double OutClose = 0.0;
};

// The heating-circuit valves: MISCHER_VL and, with its own parameter numbers
// and differences, MISCHER_RL. Both take the room setpoint of the mode, the
// cut-offs, a flow setpoint from their own heating curve and the valve
// engine on the flow temperature; the hooks hold what differs.
class CMixerCircuit : public CMixerValve {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;

 protected:
  // Where a circuit keeps its settings (parameter numbers, the input of the
  // curve shift) and its engine's correction: a flow more than `too_hot`
  // above the setpoint turns a positive output into -3, one more than 1
  // below it a negative output into `kick`.
  struct Layout {
    int run_time, kp, ki, step, design, gain, curvature, summer, overheat, offset;
    int curve_shift;
    double too_hot, kick;
  };
  explicit CMixerCircuit(const Layout& layout) : m_layout(layout) {}

  void Evaluate() override;
  // The flow setpoint of the curve, changed by the mode (protection) and,
  // for MISCHER_RL, the forced mode; before the offset is added.
  virtual void AdjustFlow(int mode, double min_flow, double& flow, int& status) = 0;
  // The corrected controller output before the valve uses it.
  virtual double LimitOutput(double y, int& /*status*/) { return y; }
  // The outputs after the engine's step.
  virtual void Finish(double run_time, int status) = 0;

  int HeatOn = 1;
  int Released = 1;
  int SummerOff = 0;
  int RoomHot = 0;

 private:
  // Engine steps 1 to 7 with actual x and setpoint w; `correct` adjusts the
  // controller output before it is used.
  template <class Correct>
  void Engine(double x, double w, int16_t n, double kp, double ki, double period, double run_time, Correct correct);
  // The room setpoint of the mode and the cut-offs that switch the circuit
  // off: protection below `protect` (mode 4), the lock E7, the summer
  // cut-off above `summer` and the room overheat margin `overheat`. Sets
  // HeatOn, Released and the status bits 1, 2, 4 and 8.
  double RoomSetpoint(int mode, double protect, double summer, double overheat, int& status);

  const Layout m_layout;
};

class CLogic_GUI_Control_MISCHER_VL : public CMixerCircuit {
 public:
  CLogic_GUI_Control_MISCHER_VL();

 protected:
  void AdjustFlow(int mode, double min_flow, double& flow, int& status) override;
  void Finish(double run_time, int status) override;

 private:
  uint16_t PosPwmCount = 0;
  double PosPwmOut = 0.0;
};

class CLogic_GUI_Control_MISCHER_RL : public CMixerCircuit {
 public:
  CLogic_GUI_Control_MISCHER_RL();

 protected:
  void AdjustFlow(int mode, double min_flow, double& flow, int& status) override;
  double LimitOutput(double y, int& status) override;
  void Finish(double run_time, int status) override;

 private:
  bool m_forced = false;  // E9 > 0 on this tick
};
