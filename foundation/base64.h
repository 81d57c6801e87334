// Base64 with the standard alphabet and "=" padding (RFC 4648), no line
// breaks. Used by the websocket handshake and the SMTP client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

std::string base64_encode(const uint8_t* data, size_t length);
// Decodes up to the first "=" or the first character outside the alphabet;
// a final group of two or three characters gives one or two bytes, a single
// trailing character gives nothing.
std::string base64_decode(const std::string& text);
// True for an ASCII letter or digit, '+' and '/'.
bool is_base64(unsigned char c);
