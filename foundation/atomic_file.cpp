// Atomic file replacement (see atomic_file.h).

#include "foundation/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/log.h"

namespace qv {
namespace {

// mkostemp replaces the six X by letters and digits.
constexpr char kTempSuffix[] = ".tmp";
constexpr std::size_t kTempRandom = 6;

std::string dir_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The rename itself lives in the directory; without this a power cut right
// after the rename may still bring back the old name.
void sync_dir(const std::string& path) {
  const int fd = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// The process's file-creation mask, as the kernel reports it. Reading it
// with umask() would change it for a moment under the other threads.
mode_t process_umask() {
  static const mode_t mask = [] {
    mode_t m = 022;
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
      char line[128];
      while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned v = 0;
        if (std::sscanf(line, "Umask: %o", &v) == 1) {
          m = static_cast<mode_t>(v & 0777);
          break;
        }
      }
      std::fclose(f);
    }
    return m;
  }();
  return mask;
}

}  // namespace

AtomicFile::~AtomicFile() { Abort(); }

bool AtomicFile::Open(const std::string& path, int mode) {
  Abort();
  if (path.empty()) {
    errno = EINVAL;
    return false;
  }
  m_path = path;
  m_mode = mode;
  m_failed = false;
  if (m_mode == kKeepMode) {
    struct stat st;
    // A new file is made as open() would make it: 0644 less the file-creation
    // mask, so a service run with UMask=0027 writes nothing world-readable.
    m_mode = (::stat(path.c_str(), &st) == 0) ? static_cast<int>(st.st_mode & 07777)
                                              : static_cast<int>(0644 & ~process_umask());
  }
  std::string tmpl = path + kTempSuffix + "XXXXXX";
  const int fd = ::mkostemp(&tmpl[0], O_CLOEXEC);
  if (fd < 0) return false;
  // mkostemp creates 0600; the final mode is set before any byte is written.
  if (::fchmod(fd, static_cast<mode_t>(m_mode)) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    errno = err;
    return false;
  }
  m_file = ::fdopen(fd, "wb");
  if (m_file == nullptr) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    errno = err;
    return false;
  }
  m_temp = tmpl;
  return true;
}

bool AtomicFile::Write(const void* data, std::size_t size) {
  if (m_file == nullptr) return false;
  if (size > 0 && std::fwrite(data, 1, size, m_file) != size) m_failed = true;
  return !m_failed;
}

bool AtomicFile::Commit() {
  if (m_file == nullptr) return false;
  bool ok = !m_failed && std::ferror(m_file) == 0;
  ok = (std::fflush(m_file) == 0) && ok;
  ok = (::fsync(::fileno(m_file)) == 0) && ok;
  ok = (std::fclose(m_file) == 0) && ok;
  m_file = nullptr;
  if (ok) ok = ::rename(m_temp.c_str(), m_path.c_str()) == 0;
  if (!ok) {
    const int err = errno;
    ::unlink(m_temp.c_str());
    errno = err;
  } else {
    sync_dir(m_path);
  }
  m_temp.clear();
  return ok;
}

void AtomicFile::Abort() {
  if (m_file != nullptr) {
    std::fclose(m_file);
    m_file = nullptr;
  }
  if (!m_temp.empty()) {
    ::unlink(m_temp.c_str());
    m_temp.clear();
  }
}

bool atomic_write_file(const std::string& path, const void* data, std::size_t size, int mode) {
  AtomicFile f;
  if (!f.Open(path, mode)) return false;
  f.Write(data, size);
  return f.Commit();
}

bool is_temp_file_name(const std::string& name) {
  const std::size_t suffix = sizeof kTempSuffix - 1;
  if (name.size() <= suffix + kTempRandom) return false;  // "<name>" must not be empty
  const std::size_t at = name.size() - kTempRandom - suffix;
  if (name.compare(at, suffix, kTempSuffix) != 0) return false;
  for (std::size_t i = at + suffix; i < name.size(); ++i) {
    const char c = name[i];  // ASCII only, whatever the locale
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

int remove_temp_leftovers(const std::string& dir, const char* log_prefix) {
  const std::string base = dir.empty() ? "./" : (dir.back() == '/' ? dir : dir + "/");
  DIR* d = ::opendir(base.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> found;
  while (const dirent* e = ::readdir(d)) {
    if (is_temp_file_name(e->d_name)) found.emplace_back(e->d_name);
  }
  ::closedir(d);

  int removed = 0;
  for (const std::string& name : found) {
    const std::string path = base + name;
    struct stat st;
    // Never follows a link, never touches a directory or a device.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) {
      log_printf("%sremoved left-over temporary file %s\n", log_prefix, path.c_str());
      ++removed;
    } else {
      log_printf("%scannot remove left-over temporary file %s: %s\n", log_prefix, path.c_str(), std::strerror(errno));
    }
  }
  return removed;
}

}  // namespace qv
