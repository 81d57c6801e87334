// The requests a Kostal inverter answers over TCP, and its fixed-size
// replies. A request is eight bytes:
//
//   0x62, id, 0x03, id, 0x00, command, checksum, 0x00
//
// where the checksum makes the 8-bit sum of the first seven bytes 0. Each
// command has a reply of its own length; the values are little-endian and
// go to the inverter's units by number (0 to 25):
//
//   0x45 (11 bytes)  u32 at 5 -> unit 0
//   0x9D (11 bytes)  u32 at 5 -> unit 1
//   0x57 (15 bytes)  state byte 5 -> unit 2 (its text -> unit 3), error flag
//                    byte 6 -> unit 4, u16 at 7 -> unit 5 (0 without error)
//   0x43 (73 bytes)  three DC inputs of 10 bytes from 5 (u16 a, b, c) -> units
//                    6..14, three phases of 8 bytes from 35 (u16 d, e, f) ->
//                    units 15..23, the sum of the c values -> 24 and of the
//                    f values -> 25
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kKostalRequestSize = 8;
// The requests of one poll, in order.
inline constexpr uint8_t kKostalCommands[4] = {0x45, 0x9D, 0x57, 0x43};
inline constexpr std::size_t kKostalLongestReply = 73;
// The unit that shows the state as text.
inline constexpr int kKostalStateTextUnit = 3;

void kostal_request(int32_t id, uint8_t command, uint8_t (&out)[kKostalRequestSize]);
// The reply length of a command; 0 for a command we do not send.
std::size_t kostal_reply_size(uint8_t command);

// The values of one reply.
struct KostalValues {
  int count = 0;
  int unit[20] = {};
  double value[20] = {};
  bool has_state = false;  // 0x57: the state for the text unit
  int state = 0;
};

enum class KostalReply { kOk, kUnknownCommand, kTooShort, kTooLong };

KostalReply parse_kostal_reply(uint8_t command, const uint8_t* data, std::size_t size, KostalValues& out);

// "Aus", "Leerlauf", "Anfahren", "Einsp. MPP", "Abg.Einsp.", "Einspeisen" for
// the states 0 to 5, "------" for any other.
const char* kostal_state_text(int state);
