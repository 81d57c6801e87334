// Scheme block: the speed-controlled pump (scheme 3) and the ramped
// temperature program (scheme 4); see scheme_block.h.
#include <algorithm>

#include "foundation/saturate.h"
#include "logic/building/scheme_block.h"

// Scheme 3: E1 actual value and E4 + P1 setpoint of the speed controller,
// E3 request, E5 / E6 stop inputs. P2 run-on, P3 / P4 interval on / off,
// P5..P7 gains. A0 speed (or a switch), A1 pump on. S0 run-on left, S1
// interval phase left.
void CLogic_GUI_Control_SCHEMA::Scheme3() {
  const double run_on = std::max(P[2], 1.0);

  Pid[0].kp = P[5] < 1.0 ? 10.0 : P[5];
  Pid[0].ki = P[6];
  Pid[0].kd = P[7];
  PidStep(0, 255, Pid[0], 4, E[1], E[4] + P[1]);
  const double y = Pid[0].output;
  if (SwitchingOutput(0)) {
    if (y >= 3.0) {
      A[0] = 1.0;
    } else if (y <= 0.0) {
      A[0] = 0.0;
    }
  } else {
    A[0] = std::max(y, 20.0);
  }

  if (E[3] != 0.0) {
    S[0] = run_on;
    A[1] = 1.0;
  } else if (S[0] > 0.0) {
    S[0] -= 1.0;
    if (S[0] <= 0.0) A[1] = 0.0;
  }

  if (E[3] == 0.0 && S[0] <= 0.0 && P[3] > 0.0 && P[4] > 0.0) {
    if (S[1] > 0.0) S[1] -= 1.0;
    if (S[1] <= 0.0) {
      if (A[1] != 0.0) {
        A[1] = 0.0;
        S[1] = P[4];
      } else {
        A[1] = 1.0;
        S[1] = P[3];
      }
    }
  }

  if (E[5] != 0.0) A[1] = 0.0;
  if (E[6] != 0.0) {
    A[1] = 0.0;
    A[0] = 0.0;
  }
}

// Scheme 4: E0 lowest value, E1 step, E2 top, E3 end of the ramp down, E4
// step and E5 hold durations in units of P0 seconds, E6 reset. A0 value, A1
// seconds left, A2 phase (0 up, 1 hold, 2 down, 3 finished).
void CLogic_GUI_Control_SCHEMA::Scheme4() {
  const double unit = m_rec.Param[0] <= 0.0 ? 3600.0 : m_rec.Param[0];

  if (E[6] != 0.0) A[0] = A[1] = A[2] = 0.0;

  // The phase may come from the bus: anything that is not a phase rests.
  switch (qv::saturate_cast<int>(A[2])) {
    case 0:
      if (A[1] > 0.0) A[1] -= 1.0;
      if (A[1] <= 0.0) {
        A[0] += E[1];
        if (A[0] >= E[2]) {
          A[1] = E[5] * unit;
          A[0] = E[2];
          A[2] = 1.0;
          return;
        }
        A[1] = E[4] * unit;
      }
      if (E[0] > A[0]) A[0] = E[0];
      break;
    case 1:
      A[0] = E[2];
      if (A[1] > 0.0) A[1] -= 1.0;
      if (A[1] <= 0.0) A[2] = 2.0;
      if (E[0] > A[0]) A[0] = E[0];
      break;
    case 2:
      if (A[1] > 0.0) A[1] -= 1.0;
      if (A[1] <= 0.0) {
        A[0] -= E[1];
        A[1] = E[4] * unit;
        if (A[0] < E[3]) {
          A[0] = 0.0;
          A[1] = 0.0;
          A[2] = 3.0;
        }
      }
      if (E[3] > A[0]) A[0] = E[3];
      break;
    case 3:
      A[0] = 0.0;
      A[1] = 0.0;
      return;
    default:
      return;
  }
  if (A[0] > E[2]) A[0] = E[2];
}
