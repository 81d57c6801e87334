// The join with a deadline; see thread_end.h.
#include "foundation/thread_end.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "foundation/sleep.h"

namespace qv {

namespace {
// Without a descriptor the end cannot be waited for: a wait naps this long
// at a time and looks at the count.
constexpr int kJoinNapMs = 10;

void post_end(int fd) {
  const uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}
}  // namespace

ThreadEnd::ThreadEnd() : m_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (m_fd >= 0) post_end(m_fd);  // nothing runs yet
}

ThreadEnd::~ThreadEnd() {
  if (m_fd >= 0) ::close(m_fd);
}

void ThreadEnd::Begin() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_count.fetch_add(1) == 0 && m_fd >= 0) {
    uint64_t count = 0;
    while (::read(m_fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }
}

void ThreadEnd::Leave() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_count.fetch_sub(1) == 1 && m_fd >= 0) post_end(m_fd);
}

bool ThreadEnd::Join(int max_ms) const {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (m_count.load() <= 0) {
      // The last Leave may not have let go of the lock yet: once it has, no
      // counted thread touches this object again, and the waiter may free it.
      std::lock_guard<std::mutex> lock(m_lock);
      return true;
    }
    int left = -1;
    if (max_ms >= 0) {
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      if (waited >= max_ms) return false;
      left = max_ms - static_cast<int>(waited);
    }
    if (m_fd < 0) {
      sleep_ms(left < 0 || left > kJoinNapMs ? kJoinNapMs : left);
      continue;
    }
    pollfd p{m_fd, POLLIN, 0};
    // Readable or not, the count says; a signal or a time-out goes round.
    ::poll(&p, 1, left);
  }
}

}  // namespace qv
