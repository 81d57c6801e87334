// Text helpers for the ASCII protocols of the serial devices: splitting a
// received line into pieces the way the devices' own firmware expects
// (runs of separators count as one, as strtok does) and reading numbers
// from pieces that are not terminated. Everything works on spans of the
// received bytes and never reads past them.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv {

// The pieces of a text between separators; empty pieces are skipped.
class TextPieces {
 public:
  TextPieces(std::string_view text, std::string_view separators) : m_text(text), m_separators(separators) {}
  // The next piece; false at the end.
  bool Next(std::string_view& piece);
  // What follows the piece Next gave last, its separator excluded (the
  // rest of the text, as strtok would hand it on).
  std::string_view Rest() const { return m_text.substr(m_pos < m_text.size() ? m_pos : m_text.size()); }

 private:
  std::string_view m_text;
  std::string_view m_separators;
  std::size_t m_pos = 0;
};

// The text up to its first NUL byte (a line whose CR was replaced by one
// ends there).
std::string_view text_until_nul(const char* data, std::size_t size);

// atof and atol of a piece, in the "C" locale: leading blanks, the longest
// number prefix, 0 when there is none. Pieces longer than a number can be
// are read from their first 127 characters.
double piece_atof(std::string_view piece);
long piece_atol(std::string_view piece);

// True when the text contains `word`.
inline bool text_contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

}  // namespace qv
