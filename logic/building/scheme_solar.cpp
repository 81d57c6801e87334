// Scheme block: the solar and distribution schemes 11 to 18; see
// scheme_block.h. A pump request switches on above an on-difference and off
// below a smaller off-difference and keeps its value in between; a pump
// output is the request for a switching unit, else a speed of 30..255 from
// the scheme's controller while the request is on.
#include "logic/building/scheme_block.h"

// Scheme 11: source E0 charging the first store E1 or the second store E2
// through the valve A1, with first-store priority (P6) and, while the
// second store is charged, a check interval P7 that holds the pump off in
// turns. S0 request, S1 store temperature taken at the choice, S3 check
// pause, S4 priority latch.
void CLogic_GUI_Control_SCHEMA::Scheme11() {
  const auto [on, off] = PumpDifferences(P[3], P[5]);
  const double kp = OrDefault(P[4], 10.0);

  if (P[6] != 0.0 && E[1] < P[1] - 1.0) {
    S[4] = 1.0;
  } else if (E[1] > P[1] || P[6] == 0.0) {
    S[4] = 0.0;
  }

  if (S[4] != 0.0 || (E[0] - on > E[1] && E[1] < P[1])) {
    S[1] = E[1];
    A[1] = 1.0;
  } else if (E[0] - off < E[1] || E[1] > P[1]) {
    if (E[0] - on > E[2]) {
      A[1] = 0.0;
      S[1] = E[2];
    } else if (E[0] - off < E[2]) {
      S[1] = 0.0;
    }
    if (E[2] >= P[2]) S[1] = 0.0;
  }
  if (E[0] > P[0]) S[1] = 0.0;

  if (E[0] - on > S[1] && S[1] > 0.0) {
    if (E[0] < P[0] - 2.0) {
      S[0] = 1.0;
    } else if (E[0] > P[0]) {
      S[0] = 0.0;
    }
  } else if (E[0] - off < S[1] || S[1] == 0.0) {
    S[0] = 0.0;
  }

  if (P[7] > 0.0 && A[1] == 0.0 && S[0] != 0.0 && E[1] < P[1]) {
    if (A[2] > 0.0) A[2] -= 1.0;
    if (A[2] <= 0.0) {
      A[2] = P[7];
      S[3] = S[3] != 0.0 ? 0.0 : 1.0;
    }
  } else {
    A[2] = P[7];
    S[3] = 0.0;
  }

  Pid[0].kp = kp;
  if (PumpOutput(0, S[0], 0, 5, S[1], E[0] + on) && E[0] - S[1] > 25.0) A[0] = 255.0;
  if (S[3] != 0.0) A[0] = 0.0;
}

// Scheme 12: source E0 for the first consumer E1 (maximum E6) and the
// second consumer E3 (maximum E5, lock E7), which has precedence. S0 / S1
// requests of the second / first consumer.
void CLogic_GUI_Control_SCHEMA::Scheme12() {
  const auto [on1, off1] = PumpDifferences(P[5], P[8]);
  const auto [on2, off2] = PumpDifferences(P[6], P[9], 0.3);
  const double kp = OrDefault(P[7], 10.0);
  const double max2 = OrDefault(E[5], 75.0);
  const double max1 = OrDefault(E[6], 85.0);

  if (E[0] > P[4] || m_rec.Active == 0) {
    A[0] = A[1] = S[0] = S[1] = 0.0;
    return;
  }

  if (E[0] - on2 > E[3] && E[7] == 0.0) {
    if (E[3] < max2) {
      S[0] = 1.0;
      S[1] = 0.0;
    } else {
      S[0] = 0.0;
    }
  } else if (E[0] - off2 < E[3] || E[7] != 0.0) {
    S[0] = 0.0;
  }

  if (S[0] != 0.0) {
    S[1] = 0.0;
  } else {
    Request(S[1], E[0] - on1 > E[1], E[1] < max1, E[0] - off1 < E[1]);
  }

  Pid[0].kp = kp;
  Pid[1].kp = kp;
  PumpOutput(0, S[1], 0, 5, E[1], E[0] + on1);
  PumpOutput(1, S[0], 1, 5, E[3], E[0] + on2);
}

// Scheme 13: sources E0 and E1 charging one store with the sensors E4 and
// E5, and a third pump for E2. The colder sensor decides; A3 chooses the
// sensor the controllers see. S0 / S1 / S2 requests, S3 seconds until A3
// returns to E4.
void CLogic_GUI_Control_SCHEMA::Scheme13() {
  const auto [on, off] = PumpDifferences(P[3], P[5]);
  const double kp = OrDefault(P[4], 10.0);
  const double t = E[5] < E[4] ? E[5] : E[4];

  Request(S[0], E[0] - on > t, E[0] < P[2] && t < P[1], E[0] - off < t);
  if (E[0] > P[2] || t > P[1]) S[0] = 0.0;
  Request(S[1], E[1] - on > t, E[1] < P[2] && t < P[1], E[1] - off < t - 2.0);
  if (E[1] > P[2] || t > P[1]) S[1] = 0.0;

  S[2] = (S[0] != 0.0 || S[1] != 0.0) ? 1.0 : 0.0;

  if (E[2] - on > E[5]) {
    A[3] = 0.0;
  } else {
    if (S[3] > 0.0) S[3] -= 1.0;
    if (S[3] <= 0.0) {
      A[3] = 1.0;
      S[3] = 15.0;
    }
  }
  const double u = A[3] != 0.0 ? E[4] : E[5];

  Pid[0].kp = Pid[1].kp = Pid[2].kp = kp;
  PumpOutput(0, S[0], 0, 1, u, E[0] + on);
  PumpOutput(1, S[1], 1, 1, u, E[1] + on);
  if (PumpOutput(2, S[2], 2, 1, u, E[2] + on)) {
    if (A[0] > 200.0 || A[1] > 200.0) A[2] = 255.0;
    if ((E[2] + on) - u > 40.0) A[2] = 255.0;
  }
}

// Scheme 14: sources E0 and E1 (reference E2) charging the store E3; the
// second pump runs only with the first. S0 / S1 requests.
void CLogic_GUI_Control_SCHEMA::Scheme14() {
  const auto [on, off] = PumpDifferences(P[3], P[5]);
  const double kp = OrDefault(P[4], 10.0);

  Request(S[0], E[0] - on > E[3], E[0] < P[2] && E[3] < P[1], E[0] - off < E[3] - 2.0 || E[3] > P[1]);
  Request(S[1], E[1] - on > E[3], true, E[1] - off < E[3] - 2.0);
  if (E[1] > E[2] + 10.0) S[1] = 1.0;
  if (S[0] == 0.0) S[1] = 0.0;

  Pid[0].kp = Pid[1].kp = kp;
  PumpOutput(0, S[0], 0, 1, E[3], E[0] + on);
  if (PumpOutput(1, S[1], 1, 1, E[3], E[1] + on)) {
    if (A[0] > 200.0) A[1] = 255.0;
    if ((E[1] + on) - E[3] > 20.0) A[1] = 255.0;
  }
}

// Scheme 15: source E0 charging the first store E1 or the second store E2
// behind the switching valve A1. S0 request, S1 valve state (0 first store).
void CLogic_GUI_Control_SCHEMA::Scheme15() {
  const auto [on, off] = PumpDifferences(P[3], P[6]);
  const double kp = OrDefault(P[5], 10.0);

  Request(S[0], E[0] - on > E[2], E[0] < P[2] && E[1] < P[1], E[0] - off < E[2] || E[1] > P[1]);

  if (S[0] == 0.0) {
    S[1] = 0.0;
  } else if (E[0] - on > E[1]) {
    S[1] = 0.0;
  } else if (E[0] - off < E[1]) {
    S[1] = 1.0;
  }

  Pid[0].kp = kp;
  PumpOutput(0, S[0], 0, 5, S[1] == 0.0 ? E[1] : E[2], E[0] + on);
  // P4 inverts the valve output for a valve wired the other way round; the
  // valve state itself stays as chosen above.
  A[1] = P[4] == 0.0 ? S[1] : (S[1] == 0.0 ? 1.0 : 0.0);
}

// Scheme 16: source E0 charging the store E1. S0 request.
void CLogic_GUI_Control_SCHEMA::Scheme16() {
  const auto [on, off] = PumpDifferences(P[2], P[4]);
  const double kp = OrDefault(P[3], 10.0);

  Request(S[0], E[0] - on > E[1], E[0] < P[1] && E[1] < P[0], E[0] - off < E[1] || E[1] > P[0]);

  Pid[0].kp = kp;
  PumpOutput(0, S[0], 0, 5, E[1], E[0] + on);
}

// Scheme 17: the source E0 goes to the first consumer E1 .. E5 that is more
// than P0 colder and whose output has a unit; decided every 30 s.
void CLogic_GUI_Control_SCHEMA::Scheme17() {
  S[0] -= 1.0;
  if (S[0] > 0.0) return;
  S[0] = 30.0;
  for (int k = 0; k <= 5; ++k) A[k] = 0.0;
  for (int k = 1; k <= 5; ++k) {
    if (E[0] > E[k] + m_rec.Param[0] && m_rec.EibUnitOut[k - 1].Eis_Typ != 0) {
      A[k - 1] = 1.0;
      return;
    }
  }
}

// Scheme 18: source E0 charging three stores E1, E2, E3 in order through
// the valves A1 (first or later) and A2 (second or third); a switched pump
// is pulsed every P3 s while a later store is charged and the first is
// below its maximum. S0 request, S1 store temperature taken at the choice,
// S3 pulsing, S4 pulse phase left.
void CLogic_GUI_Control_SCHEMA::Scheme18() {
  const auto [on, off] = PumpDifferences(P[4], P[5]);

  if (E[0] - on > E[1] + 1.0 && E[1] < P[1] - 1.0) {
    S[1] = E[1];
    A[1] = 0.0;
  } else if (E[0] - off < E[1] || E[1] > P[1]) {
    A[1] = 1.0;
    if (E[0] - on > E[2] + 1.0 && E[2] < P[2] - 1.0) {
      S[1] = E[2];
      A[2] = 0.0;
    } else if (E[0] - on > E[3] + 1.0 && E[3] < E[4] - 1.0) {
      S[1] = E[3];
      A[2] = 1.0;
    } else if (E[1] >= P[1] || E[2] >= P[2] || E[3] >= E[4]) {
      S[1] = 0.0;
    }
  }

  if (E[0] - on > S[1] + 1.0 && S[1] > 0.0) {
    if (E[0] < P[0] - 2.0) {
      S[0] = 1.0;
    } else if (E[0] > P[0]) {
      S[0] = 0.0;
    }
  } else if (E[0] - off < S[1] - 1.0 || S[1] == 0.0) {
    S[0] = 0.0;
  }

  S[3] = (A[1] != 0.0 && E[1] < P[1] && S[0] != 0.0 && P[3] > 0.0) ? 1.0 : 0.0;

  if (SwitchingOutput(0)) {
    if (S[3] == 0.0) {
      A[0] = S[0];
    } else {
      if (S[4] > 0.0) S[4] -= 1.0;
      if (S[4] <= 0.0) {
        A[0] = A[0] != 0.0 ? 0.0 : 1.0;
        S[4] = P[3];
      }
    }
  } else if (S[0] == 0.0) {
    A[0] = 0.0;
  } else {
    // No gain of its own: the controller runs with the gains of the load.
    PidStep(30, 255, Pid[0], 5, S[1], E[0] + on);
    A[0] = Pid[0].output;
  }
}
