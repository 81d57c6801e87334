// Sun position, sunrise and sunset, and the day/night value.
#include "logic/building/sun_block.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "foundation/release.h"
#include "foundation/saturate.h"
#include "logic/engine/logic_block_list.h"

namespace {

// Angles are carried in radians inside this file, and kRad converts degrees to radians; the
// results are turned back into degrees only at the end of Sun_Compute.
constexpr double kPi = 3.1415926536;
constexpr double kRad = kPi / 180.0;
constexpr double kSunriseAltitude = -0.8333333333333334 * kRad;  // -50 arc minutes
constexpr double kPressure = 1013.25;                              // hPa
constexpr double kKelvin = 15.0 + 273.0;                          // air at 15 degrees Celsius
// The last minute of the day, with half a minute to spare for rounding.
constexpr double kEndOfDay = 24.0 - 0.5 / 60.0;

// Any NaN or infinite configuration value becomes 0 here, so the outputs stay free of NaN even
// when a parameter is bad.
double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// Refraction in radians at the true elevation e (radians).
double refraction(double e) {
  // The formula depends on the true elevation in degrees. From 15 degrees up, refraction falls off
  // with the tangent; between -1 and 15 degrees a rational expression in a is used; below -1
  // degree no refraction is added.
  const double a = e / kRad;
  if (a >= 15.0) return kRad * 0.00452 * kPressure / std::tan(e) / kKelvin;
  if (a > -1.0) {
    return kRad * kPressure * (0.1594 + 0.0196 * a + 0.00002 * a * a) / (kKelvin * (1.0 + 0.505 * a + 0.0845 * a * a));
  }
  return 0.0;
}

}  // namespace

SunPosition Sun_Compute(const SunInput& in) {
  SunPosition out;
  const double lon = finite_or_zero(in.longitude);
  // NaN is zeroed before the clamp, and a configured 95 is then taken as 90, so the trigonometry
  // below never sees a latitude beyond the poles.
  const double lat = std::clamp(finite_or_zero(in.latitude), -90.0, 90.0);
  const double tz = finite_or_zero(in.utc_offset);
  // T counts the day of the year from 1, so a tm_yday of 0 (1 January) gives T = 1.
  const double T = in.yday + 1.0;
  // Decimal hours; the divisor is 0.6 in single precision.
  const double t = in.hour + (in.minute / 0.6000000238418579) / 100.0;
  const double B = lat * kRad;

  const double decl = 0.409526325277017 * std::sin(0.0169060504029192 * (T - 80.0856919827619));
  const double eq = -0.170869921174742 * std::sin(0.0336997028793971 * T + 0.465419984181394) -
                    0.129890681040717 * std::sin(0.0178674832556871 * T - 0.167936777524864);

  // This is the local time of the sun's highest point in hours. For example, longitude 15,
  // utc_offset 1 and eq 0 give 12 - 0 - 1 + 1 = 12.0.
  out.noon = 12.0 - eq - lon / 15.0 + tz;
  // cos(h) at sunrise; beyond -1..1 the sun stays above or below the
  // horizon all day. At a pole the denominator vanishes and the sign of the
  // numerator alone tells.
  const double num = std::sin(kSunriseAltitude) - std::sin(B) * std::sin(decl);
  const double den = std::cos(B) * std::cos(decl);
  // cos(90 degrees) in double is about 6e-17, not 0, so this tolerance catches a pole before num /
  // den could become huge or infinite.
  if (std::fabs(std::cos(B)) < 1e-9) {
    out.day = num < 0.0 ? SunDay::kPolarDay : SunDay::kPolarNight;
  } else if (num / den <= -1.0) {
    out.day = SunDay::kPolarDay;
  } else if (num / den >= 1.0) {
    out.day = SunDay::kPolarNight;
  }
  switch (out.day) {
    case SunDay::kNormal: {
      // acos gives the hour angle at sunrise in radians, and 12 / pi turns it into hours. At the
      // equator near an equinox, num is about -0.0145 and den about 1, so half_day is about 6.06
      // hours.
      const double half_day = 12.0 * std::acos(num / den) / kPi;
      out.sunrise = out.noon - half_day;
      out.sunset = out.noon + half_day;
      break;
    }
    case SunDay::kPolarDay:
      out.sunrise = 0.0;
      out.sunset = kEndOfDay;
      break;
    case SunDay::kPolarNight:
      // Both times sit at noon, so the day/night test in DoVKE is not used for this case.
      out.sunrise = out.sunset = out.noon;
      break;
  }

  const double tau = (lon / 15.0 + t - tz - 12.0 + eq) * 1.000000049212868 * 15.0 * kRad;
  double azimuth = std::atan2(-std::cos(decl) * std::sin(tau),
                              std::sin(decl) * std::cos(B) - std::cos(decl) * std::cos(tau) * std::sin(B));
  // atan2 returns -pi..pi; adding 2 pi brings the azimuth into 0..360 degrees, measured clockwise
  // from north.
  if (azimuth < 0.0) azimuth += 2.0 * kPi;
  out.azimuth = azimuth / kRad;

  const double sin_e = std::sin(decl) * std::sin(B) + std::cos(decl) * std::cos(tau) * std::cos(B);
  // Rounding can push sin_e a hair past 1 near the zenith, and the clamp keeps asin from returning
  // NaN.
  const double e = std::asin(std::clamp(sin_e, -1.0, 1.0));
  out.elevation = (e + refraction(e)) / kRad;
  return out;
}

uint32_t Sun_TimeValue(double hours, int32_t* seconds_of_day) {
  // Negative hours wrap into the day: -1 gives fmod -1, then +24, which is 23:00.
  double x = std::isfinite(hours) ? std::fmod(hours, 24.0) : 0.0;
  if (x < 0.0) x += 24.0;
  if (x >= 24.0) x = 0.0;  // -tiny + 24 rounds to 24
  const int h = qv::saturate_cast<int>(x);
  // The min with 59 keeps a fraction such as 0.99999 from producing minute 60. For example, 6.5
  // hours gives h 6, m 30, 23400 seconds and a value of 6 x 65536 + 30 x 256 = 400896.
  const int m = std::min(59, qv::saturate_cast<int>(std::fmod(x, 1.0) * 60.0));
  if (seconds_of_day != nullptr) *seconds_of_day = h * 3600 + m * 60;
  return static_cast<uint32_t>(h) * 65536u + static_cast<uint32_t>(m) * 256u;
}

void CLogic_GUI_Control_SUN::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  // Resetting the tick count restarts the quiet minute of OnTimer_1s after every new
  // configuration, while DoVKE still sets the outputs at once.
  m_ticks = 0;
  DoVKE();
}

void CLogic_GUI_Control_SUN::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}

void CLogic_GUI_Control_SUN::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  // Quiet for the first minute after configuration, then every second.
  if (m_ticks > 60) {
    DoVKE();
  } else {
    ++m_ticks;
  }
}

void CLogic_GUI_Control_SUN::DoVKE() {
  std::tm tm{};
  // Without a block list the time stays all zero, which is treated as 1 January at midnight.
  if (List() != nullptr) List()->Host().Clock().LocalNow(tm);
  const double* p = m_rec.Param;

  SunInput in;
  in.longitude = p[0];
  in.latitude = p[1];
  in.utc_offset = finite_or_zero(p[4]);
  // When qv::kRelease5308 is false and the clock reports no daylight saving, the configured offset
  // is lowered by one hour.
  if (!qv::kRelease5308 && tm.tm_isdst == 0) in.utc_offset -= 1.0;
  in.yday = tm.tm_yday;
  in.hour = tm.tm_hour;
  in.minute = tm.tm_min;
  const SunPosition sun = Sun_Compute(in);

  double sunrise = sun.sunrise;
  double sunset = sun.sunset;
  // The minute offsets (p[2] for sunrise, p[3] for sunset) move only a normal day's times.
  if (sun.day == SunDay::kNormal) {
    sunrise += finite_or_zero(p[2]) / 60.0;
    sunset += finite_or_zero(p[3]) / 60.0;
  }
  int32_t rise_s = 0;
  int32_t set_s = 0;
  const uint32_t rise_value = Sun_TimeValue(sunrise, &rise_s);
  const uint32_t set_value = Sun_TimeValue(sunset, &set_s);
  const int32_t now = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;

  bool day;
  if (sun.day != SunDay::kNormal) {
    day = sun.day == SunDay::kPolarDay;
  } else if (set_s < rise_s) {
    day = !(set_s <= now && now <= rise_s);
  } else {
    day = rise_s <= now && now <= set_s;
  }
  // A non-zero input 0 forces night whatever the sun's position.
  if (Input(0) != 0.0) day = false;

  m_rec.ValueOut[0] = finite_or_zero(day ? p[5] : p[6]);
  const uint8_t flag = day ? 1 : 0;
  // The flag is compared with the stored StateByte before it is saved, so SendOutputs(true) is
  // called only when day and night change.
  if (flag != m_rec.StateByte) SendOutputs(true);
  m_rec.StateByte = flag;

  m_rec.ValueOut[1] = sun.azimuth;
  m_rec.ValueOut[2] = sun.elevation;
  m_rec.ValueOut[3] = rise_value;
  m_rec.ValueOut[4] = set_value;
  SendOutputs(false);
}
