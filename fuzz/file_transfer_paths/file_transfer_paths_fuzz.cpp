// A client's file message (60, 62) through the parser of its two name
// fields and the text checks of the path, and the same bytes as the text of
// a deletion (76) or a configuration switch (65). A name the checks let
// through is a relative path that cannot climb out of the base directory
// (checked here on its own components), never the key file and, for a
// write, never the program or a temporary file of the atomic writer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/cipher_keys.h"
#include "server/config_transfer.h"
#include "foundation/safe_path.h"

namespace {

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!part.empty() && part != ".") parts.push_back(part);
      part.clear();
    } else {
      part += path[i];
    }
  }
  return parts;
}

void check(const std::string& dir, const std::string& name) {
  const std::string joined = dir + name;
  const ClientPath read = client_path_check(dir, name);
  const ClientPath write = client_write_check(dir, name, "quorvan4.arm");
  if (write == ClientPath::kAllowed && read != ClientPath::kAllowed) __builtin_trap();
  if (read != ClientPath::kAllowed) return;
  if (!joined.empty() && joined[0] == '/') __builtin_trap();
  for (char c : joined) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) __builtin_trap();
  }
  const std::vector<std::string> parts = components(joined);
  for (const std::string& p : parts) {
    if (p == "..") __builtin_trap();
  }
  if (parts.size() == 1 && parts[0] == kCipherKeyFileName) __builtin_trap();
  if (write != ClientPath::kAllowed) return;
  if (parts.empty()) __builtin_trap();
  const std::string& last = parts.back();
  if (last == "quorvan4" || last.rfind("quorvan4.", 0) == 0) __builtin_trap();
  const std::size_t tmp = last.rfind(".tmp");
  if (tmp != std::string::npos && last.size() - tmp == 10) {
    bool alnum = true;
    for (std::size_t i = tmp + 4; i < last.size(); ++i) {
      const char c = last[i];
      alnum = alnum && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    }
    if (alnum) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FileMessage message;
  const FileMessageParse parsed = parse_file_message(data, size, message);
  if (parsed == FileMessageParse::kOk) {
    if (message.dir.size() > 63 || message.name.size() > 63) __builtin_trap();
    if (message.content != data + 128 || message.content_size != size - 128) __builtin_trap();
    if (message.dir.find('\0') != std::string::npos || message.name.find('\0') != std::string::npos) __builtin_trap();
    check(message.dir, message.name);
  } else if (size >= 128 && parsed == FileMessageParse::kTooShort) {
    __builtin_trap();
  }
  // The text payload of 65 and 76: up to its first zero.
  const void* end = std::memchr(data, 0, size);
  const std::string text(reinterpret_cast<const char*>(data),
                         end ? static_cast<const uint8_t*>(end) - data : static_cast<std::ptrdiff_t>(size));
  check(text, "");
  check("config_default/", text);
  return 0;
}
