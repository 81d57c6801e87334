// Names from the client protocol are joined to the base directory; an
// absolute path or a ".." would reach the whole file system of a daemon
// that runs as root, so they are refused here in one place.
#include "server/safe_path.h"

#include <vector>

#include "foundation/cipher_keys.h"
#include "foundation/log.h"

namespace {

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '/') {
      if (!part.empty() && part != ".") parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty() && part != ".") parts.push_back(part);
  return parts;
}

// The refused text goes into the log; a control character there could
// forge log lines, so it is shown as '?'.
std::string Masked(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

}  // namespace

int Safe_Relative_Path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return 0;
  for (char c : path) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return 0;
  }
  for (const std::string& part : Components(path)) {
    if (part == "..") return 0;
  }
  return 1;
}

int Is_Key_File(const std::string& dir, const std::string& name) {
  const std::vector<std::string> parts = Components(dir + name);
  return parts.size() == 1 && parts[0] == kCipherKeyFileName ? 1 : 0;
}

int Client_Path_Allowed(const char* who, const std::string& dir, const std::string& name) {
  // A directory part without its trailing "/" would glue onto the name, so
  // both are checked on their own and joined as the caller joins them.
  if (Safe_Relative_Path(dir) && Safe_Relative_Path(name) && Safe_Relative_Path(dir + name) &&
      !Is_Key_File(dir, name)) {
    return 1;
  }
  log_printf("%s - refused path: %s%s\n", who, Masked(dir).c_str(), Masked(name).c_str());
  return 0;
}
