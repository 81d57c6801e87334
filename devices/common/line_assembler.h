// Assembles the lines a device prints on its own, one received byte at a
// time. The devices differ in how a line ends and what an over-long line
// means, which the options say; the drivers feed the bytes their reads give
// and take each complete line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class LineAssembler {
 public:
  struct Options {
    std::size_t max_chars;  // the line's room; reaching it ends the line (see full_is_line)
    bool cr_ends_line;      // CR ends the line like LF; otherwise CR is kept as a NUL byte
    bool full_is_line;      // a full line counts as complete; otherwise it is refused
  };
  enum class Event { kMore, kLine, kOverflow };

  explicit LineAssembler(const Options& options);

  // Takes one byte. kLine: Line() holds the complete line (until the next
  // Push); kOverflow: the line filled its room and was dropped.
  Event Push(uint8_t b);
  // The last complete line up to its first NUL byte, without its end.
  std::string_view Line() const;
  // Starts a new line.
  void Reset();

 private:
  Options m_options;
  std::vector<char> m_buffer;
  std::size_t m_size = 0;
  std::size_t m_line_size = 0;
  bool m_has_line = false;
};
