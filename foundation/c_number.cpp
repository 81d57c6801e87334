// Locale-independent number conversions (see c_number.h). strtod_l with a
// private "C" locale object keeps strtod's exact grammar; std::to_chars is
// specified as printf in the "C" locale.
#include "foundation/c_number.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace qv {
namespace {

locale_t c_locale() {
  // Created once and never freed: it lives as long as the process.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

long long c_strtoll_saturating(const char* text) {
  if (text == nullptr) return 0;
  // strtoll saturates at LLONG_MIN/LLONG_MAX by itself, without undefined behaviour.
  return std::strtoll(text, nullptr, 10);
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// True when nothing but blanks follows p.
bool only_blanks(const char* p) {
  while (blank(*p)) ++p;
  return *p == '\0';
}

}  // namespace

bool c_integer_text(const char* text, long long lo, long long hi) {
  if (text == nullptr) return false;
  const char* p = text;
  while (blank(*p)) ++p;
  if (*p == '+' || *p == '-') ++p;
  if (*p < '0' || *p > '9') return false;
  errno = 0;
  char* stop = nullptr;
  const long long v = std::strtoll(text, &stop, 10);
  if (errno == ERANGE || !only_blanks(stop)) return false;
  return v >= lo && v <= hi;
}

bool c_number_text(const char* text, double lo, double hi) {
  if (text == nullptr) return false;
  const char* stop = nullptr;
  const double v = c_strtod(text, &stop);
  if (stop == text || !only_blanks(stop) || !std::isfinite(v)) return false;
  return v >= lo && v <= hi;
}

double c_strtod(const char* text, const char** end) {
  if (text == nullptr) {
    if (end) *end = text;
    return 0.0;
  }
  char* stop = nullptr;
  const locale_t loc = c_locale();
  const double v = loc ? strtod_l(text, &stop, loc) : std::strtod(text, &stop);
  if (end) *end = stop;
  return v;
}

int c_atoi(const char* text) {
  const long long v = c_strtoll_saturating(text);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

long c_atol(const char* text) {
  const long long v = c_strtoll_saturating(text);
  if (v > LONG_MAX) return LONG_MAX;
  if (v < LONG_MIN) return LONG_MIN;
  return static_cast<long>(v);
}

std::string c_format_double(double value) {
  // "%f" of the largest double has 309 integer digits.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
  if (res.ec != std::errc()) return "0.000000";
  return std::string(buf, res.ptr);
}

}  // namespace qv
