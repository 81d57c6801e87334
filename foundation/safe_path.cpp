// Names from the client protocol are joined to the base directory; an
// absolute path, a ".." or a symbolic link would reach the whole file
// system of a daemon that runs as root, so they are refused here in one
// place.
#include "foundation/safe_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "foundation/base_path.h"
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

int Refused(const char* who, const std::string& dir, const std::string& name) {
  log_printf("%s - refused path: %s%s\n", who, Masked(dir).c_str(), Masked(name).c_str());
  return 0;
}

std::string Last_Component(const std::string& dir, const std::string& name) {
  const std::vector<std::string> parts = Components(dir + name);
  return parts.empty() ? std::string() : parts.back();
}

// The file name of the running program ("quorvan4", "quorvan4.arm", ...).
std::string Program_Name() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  std::string path(buf, static_cast<std::size_t>(n));
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The atomic writer's temporary files end in ".tmp" and six characters.
bool Temp_File_Name(const std::string& name) {
  const std::size_t at = name.rfind(".tmp");
  if (at == std::string::npos || name.size() - at != 10) return false;
  for (std::size_t i = at + 4; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

int Safe_Relative_Path(const std::string& path) { return qv::path_is_plain_relative(path) ? 1 : 0; }

int Is_Key_File(const std::string& dir, const std::string& name) {
  const std::vector<std::string> parts = Components(dir + name);
  return parts.size() == 1 && parts[0] == kCipherKeyFileName ? 1 : 0;
}

ClientPath client_path_check(const std::string& dir, const std::string& name) {
  // A directory part without its trailing "/" would glue onto the name, so
  // both are checked on their own and joined as the caller joins them.
  if (!Safe_Relative_Path(dir) || !Safe_Relative_Path(name) || !Safe_Relative_Path(dir + name)) {
    return ClientPath::kLeavesBase;
  }
  return Is_Key_File(dir, name) ? ClientPath::kKeyFile : ClientPath::kAllowed;
}

ClientPath client_write_check(const std::string& dir, const std::string& name, const std::string& program) {
  const ClientPath path = client_path_check(dir, name);
  if (path != ClientPath::kAllowed) return path;
  const std::string last = Last_Component(dir, name);
  if (last.empty()) return ClientPath::kNoFile;
  if (last == "quorvan4" || last.rfind("quorvan4.", 0) == 0 || (!program.empty() && last == program)) {
    return ClientPath::kProgram;
  }
  return Temp_File_Name(last) ? ClientPath::kTempFile : ClientPath::kAllowed;
}

int Client_Path_Allowed(const char* who, const std::string& dir, const std::string& name) {
  return client_path_check(dir, name) == ClientPath::kAllowed ? 1 : Refused(who, dir, name);
}

int Client_Path_Inside(const char* who, const std::string& base, const std::string& dir, const std::string& name) {
  if (qv::path_inside(base, base + dir + name)) return 1;
  return Refused(who, dir, name);
}

int Open_Client_File(const char* who, const std::string& base, const std::string& dir, const std::string& name,
                     int flags) {
  const int fd = qv::open_inside(base, base + dir + name, flags);
  if (fd < 0) {
    // With O_NOFOLLOW a link as the last component is refused, not missing.
    const bool link = errno == ELOOP && (flags & O_NOFOLLOW) != 0;
    if (errno != EXDEV && !link) return -1;
    Refused(who, dir, name);
    return -2;
  }
  // The key file under another name (a link to it) is still the key file.
  struct stat opened {}, key {};
  if (::fstat(fd, &opened) == 0 && ::stat((base + kCipherKeyFileName).c_str(), &key) == 0 &&
      opened.st_dev == key.st_dev && opened.st_ino == key.st_ino) {
    ::close(fd);
    Refused(who, dir, name);
    return -2;
  }
  return fd;
}

int Client_Write_Allowed(const char* who, const std::string& dir, const std::string& name) {
  static const std::string program = Program_Name();
  return client_write_check(dir, name, program) == ClientPath::kAllowed ? 1 : Refused(who, dir, name);
}
