// Atomic file replacement (see atomic_file.h).

#include "foundation/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {
namespace {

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
    m_mode = (::stat(path.c_str(), &st) == 0) ? static_cast<int>(st.st_mode & 07777) : 0644;
  }
  std::string tmpl = path + ".tmpXXXXXX";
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

}  // namespace qv
