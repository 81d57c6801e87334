// Paths below the base directory; see base_path.h.
#include "foundation/base_path.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace qv {
namespace {

// Empty on failure, with realpath's errno left for path_resolve to test.
std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::string();
  return buf;
}

// A plain string test on paths already resolved. The trailing '/' keeps "/data" from counting
// "/database" as inside, and an empty side, such as a failed resolve, is never inside.
bool below(const std::string& base, const std::string& path) {
  if (base.empty() || path.empty()) return false;
  if (path == base) return true;
  const std::string prefix = base.back() == '/' ? base : base + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool path_is_plain_relative(const std::string& path) {
  if (!path.empty() && path[0] == '/') return false;
  std::string part;
  // The loop runs to i == size so the last component is tested too: "a/.." fails, "a/..b" passes.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (part == "..") return false;
      part.clear();
      continue;
    }
    const unsigned char u = static_cast<unsigned char>(path[i]);
    if (u < 0x20 || u == 0x7f) return false;
    part += path[i];
  }
  return true;
}

std::string path_resolve(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::string();
  // Walk up to the longest part that exists, resolve it, and put back what
  // is still to be created.
  std::string head = path;
  while (head.size() > 1 && head.back() == '/') head.pop_back();
  // Missing components, last one first: for "/srv/new/x" with only /srv existing, tail is {"x",
  // "new"}, appended in reverse.
  std::vector<std::string> tail;
  for (;;) {
    const std::string real = real_path(head);
    if (!real.empty()) {
      std::string out = real;
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
        if (*it == "..") return std::string();  // cannot be resolved without the link it may cross
        if (it->empty() || *it == ".") continue;
        if (out.back() != '/') out += '/';
        out += *it;
      }
      return out;
    }
    // Any error other than a missing component, such as EACCES, gives up with an empty result.
    if (errno != ENOENT && errno != ENOTDIR) return std::string();
    const std::size_t slash = head.find_last_of('/');
    if (slash == std::string::npos || head.size() <= 1) return std::string();
    tail.push_back(head.substr(slash + 1));
    // Dropping the last component of "/srv" leaves "/", not an empty head.
    head = slash == 0 ? std::string("/") : head.substr(0, slash);
  }
}

bool path_inside(const std::string& base, const std::string& path) {
  const std::string b = real_path(base.empty() ? std::string(".") : base);
  return below(b, path_resolve(path));
}

int open_inside(const std::string& base, const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return -1;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  std::string opened;
  if (n > 0) {
    opened.assign(buf, static_cast<std::size_t>(n));
  } else {
    opened = path_resolve(path);  // no /proc: the path as it stands now
  }
  // The opened file is judged by the path the kernel reports for the descriptor, so a link swapped
  // in before the open is seen. An empty base stands for the working directory.
  if (!below(real_path(base.empty() ? std::string(".") : base), opened)) {
    ::close(fd);
    // Set after close so that close cannot overwrite it.
    errno = EXDEV;
    return -1;
  }
  return fd;
}

}  // namespace qv
