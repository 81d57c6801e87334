// The text of a fixed-width field: a char array of a settings or wire
// record that holds its text terminated by a NUL when it is shorter than
// the field, and may fill the field without one.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace qv {

// The field's text, read up to its first NUL and never past its width.
inline std::string field_text(const char* field, std::size_t width) {
  return std::string(field, strnlen(field, width));
}

template <std::size_t N>
std::string field_text(const char (&field)[N]) {
  return field_text(field, N);
}

}  // namespace qv
