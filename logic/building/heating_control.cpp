// PI step and heating curve; see heating_control.h.
#include "logic/building/heating_control.h"

#include <cmath>

#include "foundation/saturate.h"

namespace {

// A result cut to 16 bits: truncated toward zero and held at the int16 range.
int16_t to_int16(double v) { return qv::saturate_cast<int16_t>(v); }

}  // namespace

void PidState_Init(PidState& s) {
  s.integral = 0.0;
  s.prev_error = 0.0;
  s.kp = 0.0;
  s.ki = 0.0;
  s.kd = 0.0;
  s.sample_factor = kPidSampleFactor;
  s.output = 0.0;
  s.countdown = 0;
}

void PidStep(int16_t min, int16_t max, PidState& s, int16_t n, double actual, double setpoint) {
  // A zero sample factor would divide the derivative term by zero, so it is restored. With n = 3,
  // steps fall on calls 1, 4, 7 and so on after init.
  if (s.sample_factor == 0.0) s.sample_factor = kPidSampleFactor;
  if (n <= 0) n = 1;
  if (s.countdown > 0) --s.countdown;
  if (s.countdown > 0) return;
  s.countdown = n;

  const double e = setpoint - actual;
  if (!std::isfinite(e)) return;

  s.integral += e;
  if (s.integral < -2000.0) s.integral = -2000.0;
  if (s.integral > 2000.0) s.integral = 2000.0;
  // With a lower limit of 0 or more, the integral cannot go negative.
  if (min >= 0 && s.integral < 0.0) s.integral = 0.0;

  const double raw = s.kp * e + s.ki * s.sample_factor * s.integral + (s.kd / s.sample_factor) * (e - s.prev_error);
  double out = to_int16(raw);
  s.prev_error = e;
  if (out < min) out = min;
  if (out > max) out = max;
  s.output = out;
}

double HeatingCurve(double room_actual, double outdoor, double room_setpoint, double max_flow, double min_flow,
                    double design_outdoor, double curvature, double room_gain) {
  if (outdoor == kNoTemperature || room_setpoint == kNoTemperature) return kNoTemperature;

  double q = curvature / 100.0;
  // A curvature of 10 or less, or NaN, gives exponent 10. Example: curvature 50 gives exponent 2.
  if (!(q > 0.1)) q = static_cast<double>(0.1f);
  const double k = 1.0 / q;

  double span = room_setpoint - design_outdoor;
  if (span == 0.0) span = static_cast<double>(0.001f);

  const double m = std::pow(std::fabs((max_flow - room_setpoint) / span), k);
  const double r = (room_actual > -100.0 && room_actual < 100.0) ? room_actual : 0.0;
  // Example: setpoint 21, room 20, gain 100 give 1 degree, while gain 50 gives 0.5, which
  // truncates to 0.
  const int16_t shift = to_int16(((room_setpoint - r) * room_gain * 10.0) / 1000.0);

  double t = std::pow((room_setpoint - outdoor) / span, k) * 1000.0;
  if (std::isnan(t)) t = 0.0;  // a negative base with a broken exponent has no real power
  // Example: max 60, setpoint 20, outdoor 0, design -20, curvature 100 give t = 500 and c = 20, so
  // the flow is 40 plus shift * 2.
  const int32_t c = qv::saturate_cast<int32_t>((max_flow - room_setpoint) * t) / 1000;

  double flow = c + room_setpoint + shift * (m + 1.0);
  // Min is applied before max, so when min_flow > max_flow the result is max_flow.
  if (flow < min_flow) flow = min_flow;
  if (flow > max_flow) flow = max_flow;
  return flow;
}
