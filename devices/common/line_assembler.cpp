// Line assembly of the device drivers; see line_assembler.h.
#include "devices/common/line_assembler.h"

#include "devices/common/text_fields.h"

// One byte beyond max_chars leaves room for the terminating NUL that a full line gets at index
// max_chars.
LineAssembler::LineAssembler(const Options& options) : m_options(options), m_buffer(options.max_chars + 1, '\0') {}

void LineAssembler::Reset() {
  m_size = 0;
  m_has_line = false;
}

LineAssembler::Event LineAssembler::Push(uint8_t b) {
  // A complete line stays readable until the next byte arrives, which starts a new line over it.
  if (m_has_line) Reset();
  const bool ends = b == '\n' || (b == '\r' && m_options.cr_ends_line);
  if (ends) {
    // The ending byte is not stored; the NUL keeps the line terminated in the buffer.
    m_buffer[m_size] = '\0';
    m_line_size = m_size;
    m_has_line = true;
    return Event::kLine;
  }
  // A CR that does not end the line becomes NUL, so Line() stops there.
  m_buffer[m_size++] = b == '\r' ? '\0' : static_cast<char>(b);
  // Example: with max_chars 4, the fourth stored byte makes m_size 4 and the line is full.
  if (m_size < m_options.max_chars) return Event::kMore;
  if (m_options.full_is_line) {
    m_buffer[m_size] = '\0';
    m_line_size = m_size;
    m_has_line = true;
    return Event::kLine;
  }
  Reset();
  return Event::kOverflow;
}

std::string_view LineAssembler::Line() const {
  if (!m_has_line) return {};
  return qv::text_until_nul(m_buffer.data(), m_line_size);
}
