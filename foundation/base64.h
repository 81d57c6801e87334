// Base64 with the standard alphabet and "=" padding (RFC 4648), no line
// breaks: the encoder of the websocket handshake and the SMTP client, and
// the alphabet the key file's pad is checked against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

std::string base64_encode(const uint8_t* data, size_t length);
// True for an ASCII letter or digit, '+' and '/'.
bool is_base64(unsigned char c);
