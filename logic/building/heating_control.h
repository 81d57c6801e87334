// The two numeric primitives of every temperature-control block: one step of
// a discrete PI(D) controller and the weather-compensated flow-temperature
// curve. The room controllers, the PID block, the mixing valves and the
// heating and solar schemes embed PidState records and call these from their
// tick handlers. Both are plain functions on numbers: they log nothing,
// allocate nothing, take no lock and cannot fail. Their arithmetic (the
// truncations to whole numbers, the clamp order, the single-precision
// constants) shows on the bus through the blocks' outputs, so it is kept
// exactly; wherever a result is cut to 16 bits it saturates at the int16
// range instead of wrapping, so a large demand never turns into a negative
// one.
#pragma once

#include <cstdint>

// The state of one controller, owned by value by the block that embeds it.
// The block writes the gains (usually before each step) and reads `output`;
// where its own rules say so it may also reset `output` or `integral`.
struct PidState {
  double integral;       // sum of the control errors, clamped to -2000..2000
  double prev_error;     // error of the previous step (derivative term)
  double kp;             // proportional gain
  double ki;             // integral gain
  double kd;             // derivative gain
  double sample_factor;  // sample time factor T of the I and D terms
  double output;         // last output: a whole number within the caller's limits
  int16_t countdown;     // calls left until the next step
};

// The 0.01 of the sample factor, as single precision widened to double.
inline constexpr double kPidSampleFactor = static_cast<double>(0.01f);
// The temperature marker "no value": an input that is exactly 1000.
inline constexpr double kNoTemperature = 1000.0;

// Every field 0, then sample_factor := kPidSampleFactor.
void PidState_Init(PidState& s);

// One controller step every n calls (n <= 0 counts as 1; the first call
// after PidState_Init steps): error = setpoint - actual, the integral summed
// and clamped to -2000..2000 (and to 0 from below when min >= 0), the output
// kp*e + ki*T*integral + (kd/T)*(e - prev_error) truncated to a whole number
// saturated to int16, then raised to min and lowered to max (min > max gives
// max). A step whose error is not a finite number (a NaN or infinite
// temperature from the bus) changes nothing but the countdown, so one bad
// telegram cannot poison the integral for good.
void PidStep(int16_t min, int16_t max, PidState& s, int16_t n, double actual, double setpoint);

// The flow-temperature setpoint for an outdoor temperature: through
// room_setpoint when outdoor equals it and through max_flow at
// design_outdoor; between them the rise follows
// ((setpoint - outdoor) / (setpoint - design))^(100 / curvature) in whole
// degrees; a room correction adds (setpoint - room_actual) * room_gain / 100
// whole degrees times (1 + m); the result is raised to min_flow, then
// lowered to max_flow. Returns kNoTemperature when outdoor or room_setpoint
// is kNoTemperature. room_actual outside -100..100 counts as 0.
double HeatingCurve(double room_actual, double outdoor, double room_setpoint, double max_flow, double min_flow,
                    double design_outdoor, double curvature, double room_gain);
