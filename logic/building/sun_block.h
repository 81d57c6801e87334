// The sun position block, SUN (17): from the configured longitude and
// latitude and the server's local time, the sun's azimuth and elevation,
// today's sunrise and sunset as KNX time values, and a day/night value.
//
// Where the sun does not rise or set on a day the block reports polar day
// (day all day, sunrise 00:00, sunset 23:59) or polar night (night all day,
// sunrise and sunset both at the sun's highest point); offsets do not apply
// then. No output is ever NaN.
#pragma once

#include <cstdint>

#include "logic/engine/logic_control.h"

enum class SunDay { kNormal, kPolarDay, kPolarNight };

struct SunInput {
  double longitude = 0.0;  // degrees, east positive
  double latitude = 0.0;   // degrees, north positive
  double utc_offset = 0.0; // hours of local time ahead of UTC
  int yday = 0;            // day of the year from 0
  int hour = 0, minute = 0;
};

struct SunPosition {
  double azimuth = 0.0;    // degrees from north, clockwise, 0..360
  double elevation = 0.0;  // degrees, corrected for refraction
  SunDay day = SunDay::kNormal;
  double sunrise = 0.0;    // hours of local time, before offsets
  double sunset = 0.0;
  double noon = 0.0;       // the sun's highest point, hours of local time
};

// Pure: the same input gives the same position, on any thread.
SunPosition Sun_Compute(const SunInput& in);

// Hours into [0, 24) (NaN gives 0), then the KNX time value hour x 65536 +
// minute x 256 and the seconds of the day of that minute.
uint32_t Sun_TimeValue(double hours, int32_t* seconds_of_day);

class CLogic_GUI_Control_SUN : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnPostCreate() override;
  void OnTimer_1s() override;
  void DoVKE() override;

 private:
  int m_ticks = 0;  // 1 s ticks since configuration, up to 61
};
