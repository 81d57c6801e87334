// Number conversions that never depend on the process locale. Configuration
// and state files are written with "." as decimal point and read back the
// same way on every board, whatever `Locale` the installer chose, so every
// text <-> number step of the settings goes through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

// strtod as in the "C" locale: leading blanks, optional sign, the longest
// number prefix; no number gives 0. `end` (optional) gets the first unread
// character.
double c_strtod(const char* text, const char** end = nullptr);

// atoi / atol without their undefined overflow: leading blanks, optional
// sign, decimal digits; values beyond the range give the range's end.
int c_atoi(const char* text);
long c_atol(const char* text);

// Whether the whole text reads as a number of its kind, so that the
// conversions above took it as it stands: blanks around it are allowed,
// nothing else. c_integer_text: a decimal integer (optional sign) within
// lo..hi. c_number_text: a finite number that strtod reads whole, within
// lo..hi.
bool c_integer_text(const char* text, long long lo, long long hi);
bool c_number_text(const char* text, double lo, double hi);

// "%f" (six decimals) in the "C" locale.
std::string c_format_double(double value);

}  // namespace qv
