// The heat pump's frames, both directions: 02 FD D0 53 00 00, the text
// length n, n ASCII bytes and a checksum over everything before it (each
// byte b adds b XOR (b << 1) by XOR). The text carries a command ("~LIN;",
// "~MP,NR=12;", ...) or the controller's answer, whose value follows
// "VAL="; an answer that begins with "~ERR" is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::size_t kHelioHeaderSize = 7;
inline constexpr std::size_t kHelioMaxText = 255;
inline constexpr std::size_t kHelioMaxFrame = kHelioHeaderSize + kHelioMaxText + 1;

uint8_t helio_checksum(const uint8_t* data, std::size_t size);

// The frame of a text of at most kHelioMaxText characters; returns its size.
std::size_t HelioFrame_ToBytes(std::string_view text, uint8_t (&out)[kHelioMaxFrame]);

enum class HelioParse {
  kOk,
  kTooShort,     // fewer bytes than the header or its length announce
  kBadChecksum,
  kError,        // a valid answer that begins with "~ERR"
};
const char* helio_parse_text(HelioParse result);

struct HelioReply {
  std::string_view text;  // inside the parsed bytes
  std::size_t size = 0;   // bytes of the frame; a second frame may follow
};

// The first frame of the bytes.
HelioParse parse_helio_frame(const uint8_t* data, std::size_t size, HelioReply& out);

// The number after "VAL=" (up to the next "," or ";", at most 64
// characters); 0 when the text has no "VAL=".
double helio_reply_value(std::string_view text);

// The trace line of a frame: the direction, the text in double quotes with
// CR and LF shown as "\r" and "\n", padded to 40 characters; with `hex`
// each byte as "%02X "; a wrong checksum adds "\tERROR CRC!!". At most
// 1023 characters.
std::string helio_trace_line(const char* direction, const uint8_t* frame, std::size_t size, bool hex);
