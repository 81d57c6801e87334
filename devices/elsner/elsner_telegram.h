// The weather station's telegrams: a run of ASCII characters that starts
// with 'W' or 'G' and ends with ETX (0x03), with fixed-width fields and a
// decimal checksum in four characters. The station sends them unasked.
//
// Layout W (first character 'W'): characters 1 .. 34 hold 16 fields of the
// widths 5, 2, 2, 2, 1, 3, 4, 1, 1, 2, 2, 2, 2, 2, 2, 1 (units 0 .. 15); the
// last four characters hold the checksum over all characters before them.
// Layout G (any other first character): the same 16 fields, then fields of
// 5 (35 .. 39), 5 (40 .. 44), 5 (46 .. 50) and 4 (52 .. 55) characters for
// units 16 .. 19; characters 56 .. 59 hold the checksum over 0 .. 55. The
// last field ends where the checksum begins.
//
// A telegram shorter than its layout (39 characters for W, 60 for G) is
// refused: its missing fields would otherwise read as 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr int kElsnerUnitCount = 20;
inline constexpr int kElsnerFieldsW = 16;
inline constexpr std::size_t kElsnerMinSizeW = 39;
inline constexpr std::size_t kElsnerMinSizeG = 60;
// More received bytes than this without an ETX: a runaway telegram.
inline constexpr std::size_t kElsnerMaxReceived = 4094;
// A telegram needs more stored characters than this to be taken at all.
inline constexpr std::size_t kElsnerMinStored = 9;
inline constexpr uint8_t kElsnerEtx = 0x03;

// Gathers one telegram from the received bytes: bytes before the first 'W'
// or 'G' are received but not kept; ETX ends the telegram.
class ElsnerReceiver {
 public:
  enum class Event {
    kMore,
    kTelegram,  // Stored() holds the telegram (without its ETX)
    kTooShort,  // ETX after kElsnerMinStored stored characters or fewer
    kRunaway,   // more than kElsnerMaxReceived bytes without an ETX
  };
  Event Push(uint8_t b);
  void Reset();
  const uint8_t* Stored() const { return m_buffer; }
  std::size_t StoredSize() const { return m_stored; }
  // Bytes received since the reset (the one just pushed included).
  std::size_t Received() const { return m_received; }

 private:
  uint8_t m_buffer[kElsnerMaxReceived + 2] = {};
  std::size_t m_stored = 0;
  std::size_t m_received = 0;
  bool m_storing = false;
};

enum class ElsnerLayout { kW, kG };

enum class ElsnerParse {
  kOk,
  kTooShort,     // fewer characters than the layout has
  kBadChecksum,  // the sum differs from the checksum characters
};
const char* elsner_parse_text(ElsnerParse result);

struct ElsnerTelegram {
  ElsnerLayout layout = ElsnerLayout::kW;
  int count = 0;  // fields: 16 (W) or 20 (G)
  std::string_view fields[kElsnerUnitCount];
  unsigned long sum = 0;       // of the covered characters
  unsigned long checksum = 0;  // as the telegram gives it
};

// The layout a telegram's first character selects.
ElsnerLayout elsner_layout(const uint8_t* data, std::size_t size);

// One stored telegram (from its 'W' or 'G', without the ETX).
ElsnerParse parse_elsner_telegram(const uint8_t* data, std::size_t size, ElsnerTelegram& out);

// The value of a field: false for a field that carries none (its first
// character is '?'); "J" gives 1 and "N" gives 0 (by the first character);
// any other field is read like atof.
bool elsner_field_value(std::string_view field, double& value);
