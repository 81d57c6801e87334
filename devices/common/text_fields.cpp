// Text helpers of the device protocols; see text_fields.h.
#include "devices/common/text_fields.h"

#include <cstring>

#include "foundation/c_number.h"

namespace qv {

namespace {

constexpr std::size_t kNumberText = 128;

// A terminated copy of the first kNumberText - 1 characters.
void terminated(std::string_view piece, char (&out)[kNumberText]) {
  // Example: a 200-character piece copies 127 characters and out[127] becomes the NUL.
  const std::size_t n = piece.size() < kNumberText - 1 ? piece.size() : kNumberText - 1;
  if (n > 0) std::memcpy(out, piece.data(), n);
  out[n] = '\0';
}

}  // namespace

bool TextPieces::Next(std::string_view& piece) {
  while (m_pos < m_text.size() && m_separators.find(m_text[m_pos]) != std::string_view::npos) ++m_pos;
  // When only separators remain, false is returned and no piece is given.
  if (m_pos >= m_text.size()) return false;
  const std::size_t start = m_pos;
  while (m_pos < m_text.size() && m_separators.find(m_text[m_pos]) == std::string_view::npos) ++m_pos;
  piece = m_text.substr(start, m_pos - start);
  // The ending separator is consumed here, so Rest() starts after it.
  if (m_pos < m_text.size()) ++m_pos;  // the separator that ended it
  return true;
}

std::string_view text_until_nul(const char* data, std::size_t size) {
  if (data == nullptr) return {};
  // memchr is bounded by size, so a buffer without a NUL is never read past its end.
  const void* nul = std::memchr(data, '\0', size);
  return std::string_view(data, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - data) : size);
}

double piece_atof(std::string_view piece) {
  char text[kNumberText];
  // The piece is not terminated, so it is copied into a terminated buffer before the C conversion
  // reads it.
  terminated(piece, text);
  return c_strtod(text);
}

long piece_atol(std::string_view piece) {
  char text[kNumberText];
  terminated(piece, text);
  return c_atol(text);
}

}  // namespace qv
