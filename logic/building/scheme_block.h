// The scheme block (type 15): one block that holds the built-in plant
// schemes of a heating installation and runs the one its TypLogic selects,
// once a second:
//   1, 2, 5      heat sources (boiler with storage charging, a source with a
//                run-time limit, a boiler with a second heat supply)
//   3, 4         a speed-controlled pump with run-on and interval operation,
//                and a ramped temperature program
//   11 .. 18     solar and distribution schemes: sources charging one or
//                more stores, and a source handed to the first of five
//                consumers
// Every other TypLogic computes nothing. E<i>, A<i> and P<i> in the comments
// are in<i>, out<i> and Param_<i>; S<i> is the block's own state. Values a
// scheme counts down by 1 a pass are seconds. Nothing is persisted: the
// state lives in the block and starts at zero when the engine builds it.
#pragma once

#include <cstdint>

#include "logic/building/heating_control.h"
#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_SCHEMA : public CLogic_GUI_Control {
 public:
  CLogic_GUI_Control_SCHEMA();
  // Gains kp 2, ki 1, kd 0 in all four controllers; the state S stays.
  void LoadConfig(const LogicBlockRecord& rec) override;
  // Schemes 3, 4 and 5 react to telegrams before the base handles them.
  bool OnNetvar(TelegramRecord t) override;
  // Sends the outputs that changed.
  void DoVKE() override;
  // Cyclic resend, the selected scheme, then the changed outputs.
  void OnTimer_1s() override;

  // For tests and the debug view.
  double State(int i) const { return S[i]; }
  const PidState& Controller(int c) const { return Pid[c]; }

 private:
  // Heat sources. Scheme 5 runs from the tick and, for telegrams to in5,
  // from its hook; a hook pass counts no time down.
  void Scheme1();
  void Scheme2();
  void Scheme5(bool tick);
  // Steps shared by schemes 1 and 5: storage charging S1 while the store E1
  // is below `charge_below` until it reaches its setpoint E3 (none while the
  // storage lock input is set), and the demand: E3 + P4 while charging,
  // else E2 + P0, but 0 without E2 or with the heating lock input set.
  double ChargeAndDemand(int storage_lock, double charge_below, int heating_lock);
  // Steps shared by schemes 1 and 5: the source request for the demand h
  // with minimum run and pause times (counted down only when `tick`), and
  // A0. Returns h raised to the lowest demand temperature.
  double SourceRequest(double h, bool tick);
  // Pump and ramp.
  void Scheme3();
  void Scheme4();
  // Solar and distribution.
  void Scheme11();
  void Scheme12();
  void Scheme13();
  void Scheme14();
  void Scheme15();
  void Scheme16();
  void Scheme17();
  void Scheme18();

  // The telegram steps of schemes 3, 4 and 5; each begins with the base's
  // handling of the telegram.
  void Hook3(const TelegramRecord& t);
  void Hook4(const TelegramRecord& t);
  void Hook5(const TelegramRecord& t);

  // Output k of a pump with request s: the request itself for a switching
  // unit (EIS type 1), 0 without a request, else the speed of controller c
  // (30..255) after a step with actual x and setpoint w. True when the
  // controller was stepped.
  bool PumpOutput(int k, double s, int c, int16_t n, double x, double w);
  bool SwitchingOutput(int k) const;
  // A parameter (or input) that is exactly 0 counts as its default, for the
  // pass only.
  static double OrDefault(double v, double def) { return v == 0.0 ? def : v; }
  // The on- and off-differences of a pump request: on from its parameter
  // (0 counts as 10), off from its own (0 counts as `share` of on).
  struct Differences {
    double on, off;
  };
  static Differences PumpDifferences(double on_param, double off_param, double share = 0.4) {
    const double on = OrDefault(on_param, 10.0);
    return {on, OrDefault(off_param, share * on)};
  }
  // A pump request: above the on-difference it is 1 when `allowed` (else 0),
  // below the off-difference 0, in between it keeps its value.
  static void Request(double& s, bool above_on, bool allowed, bool below_off) {
    if (above_on) {
      s = allowed ? 1.0 : 0.0;
    } else if (below_off) {
      s = 0.0;
    }
  }

  // The record's inputs, parameters and outputs under the schemes' names.
  const double* const E = m_rec.ValueIn;
  const double* const P = m_rec.Param;
  double* const A = m_rec.ValueOut;
  PidState Pid[4];
  double S[32] = {};
};
