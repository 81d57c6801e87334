// The SocketCAN link and the in-process loopback bus; see can_link.h.
#include "foundation/can_link.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#ifdef __linux__
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

namespace {

// Without a wake descriptor (none was left) a receive waits in steps of
// this length at most, so a close or a stop is still seen.
constexpr int kNoWakeWaitMs = 100;

// Records the failing call and its code in err when err is given, and always returns false, so an
// Open path can end with a single return fail(...).
bool fail(qv::NetError* err, const char* call, int code) {
  if (err) {
    err->call = call;
    err->code = code;
  }
  return false;
}

// Records the failure as fail does but returns the caller's own result, so Send and Receive report
// 0 or -1 with the error in one statement.
int fail_with(int result, qv::NetError* err, const char* call, int code) {
  fail(err, call, code);
  return result;
}

}  // namespace

// The mask doubles as the largest allowed identifier: id 0x800 is rejected for a standard frame
// but accepted with extended set, where the limit is 0x1FFFFFFF.
bool can_frame_valid(const CanFrame& frame) {
  if (frame.dlc > kCanMaxDlc) return false;
  return frame.id <= (frame.extended ? kCanExtendedIdMask : kCanStandardIdMask);
}

CCanLink::~CCanLink() = default;

#ifdef __linux__

// Validating first keeps the identifier from reaching the flag bits ORed in above it. The whole
// struct is zeroed so unused fields go out as zero. All eight data bytes are copied whatever dlc
// says.
bool can_frame_to_socketcan(const CanFrame& frame, struct can_frame& out) {
  if (!can_frame_valid(frame)) return false;
  memset(&out, 0, sizeof out);
  out.can_id = frame.id;
  if (frame.extended) out.can_id |= CAN_EFF_FLAG;
  if (frame.remote) out.can_id |= CAN_RTR_FLAG;
  out.can_dlc = frame.dlc;
  memcpy(out.data, frame.data, sizeof out.data);
  return true;
}

// Error frames are refused rather than translated, leaving out untouched. Masking to 11 or 29 bits
// keeps the EFF and RTR flag bits out of out.id.
bool can_frame_from_socketcan(const struct can_frame& in, CanFrame& out) {
  if ((in.can_id & CAN_ERR_FLAG) != 0 || in.can_dlc > kCanMaxDlc) return false;
  out.extended = (in.can_id & CAN_EFF_FLAG) != 0;
  out.remote = (in.can_id & CAN_RTR_FLAG) != 0;
  out.id = in.can_id & (out.extended ? CAN_EFF_MASK : CAN_SFF_MASK);
  out.dlc = in.can_dlc;
  memcpy(out.data, in.data, sizeof out.data);
  return true;
}

CSocketCanLink::~CSocketCanLink() { Close(); }

bool CSocketCanLink::IsOpen() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_fd >= 0;
}

// m_fd is set only after bind succeeds, under the lock. On each earlier failure the new socket is
// closed first. A name that does not fit ifr_name with its terminating NUL is refused rather than
// cut short.
bool CSocketCanLink::Open(const char* interface, qv::NetError* err) {
  Close();
  const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
  if (fd < 0) return fail(err, "socket", errno);
  ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  const char* name = interface ? interface : "";
  if (strlen(name) >= sizeof ifr.ifr_name) {
    ::close(fd);
    return fail(err, "SIOCGIFINDEX", ENAMETOOLONG);
  }
  strncpy(ifr.ifr_name, name, sizeof ifr.ifr_name - 1);
  if (::ioctl(fd, SIOCGIFINDEX, &ifr) != 0) {
    // errno is saved before close, which may overwrite it.
    const int code = errno;
    ::close(fd);
    return fail(err, "SIOCGIFINDEX", code);
  }
  sockaddr_can addr;
  memset(&addr, 0, sizeof addr);
  addr.can_family = AF_CAN;
  addr.can_ifindex = ifr.ifr_ifindex;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(err, "bind", code);
  }
  std::lock_guard<std::mutex> lock(m_lock);
  m_fd = fd;
  return true;
}

// The descriptor is closed and set to -1 under the lock, so no Send or Receive holding the lock
// uses a freed number. The wake is signalled after the lock is released, so a Receive still
// blocked in poll on the old descriptor returns. Closing a closed link returns without waking.
void CSocketCanLink::Close() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_fd < 0) return;
    ::close(m_fd);
    m_fd = -1;
  }
  m_wake.Wake();
}

void CSocketCanLink::Wake() { m_wake.Wake(); }

// A closed link gives 0 and leaves err untouched. MSG_DONTWAIT makes a full socket buffer fail at
// once with EAGAIN instead of blocking while the lock is held. A short write is reported as
// EMSGSIZE.
int CSocketCanLink::Send(const CanFrame& frame, qv::NetError* err) {
  struct can_frame wire;
  if (!can_frame_to_socketcan(frame, wire)) return fail_with(0, err, "send", EINVAL);
  ssize_t n;
  int code = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_fd < 0) return 0;
    n = ::send(m_fd, &wire, sizeof wire, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) code = errno;
  }
  if (n == static_cast<ssize_t>(sizeof wire)) return 1;
  return fail_with(-1, err, "send", n < 0 ? code : EMSGSIZE);
}

int CSocketCanLink::Receive(CanFrame& frame, int timeout_ms, qv::NetError* err) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    fd = m_fd;
  }
  if (fd < 0) return -1;
  // Waits outside the lock; the receive itself is non-blocking and made
  // only while the socket is still the one polled. A close or a wake ends
  // the wait.
  if (m_wake.Fd() < 0 && (timeout_ms < 0 || timeout_ms > kNoWakeWaitMs)) timeout_ms = kNoWakeWaitMs;
  // When there is no wake descriptor its entry is -1, which poll ignores, and the wait is capped.
  // For example, a request of 5000 ms or -1 polls for 100 ms and returns 0, so the caller loops
  // and sees a close.
  pollfd p[2] = {{fd, POLLIN, 0}, {m_wake.Fd(), POLLIN, 0}};
  const int ready = ::poll(p, 2, timeout_ms < 0 ? -1 : timeout_ms);
  // EINTR counts as "nothing came" (0); any other poll failure is -1.
  if (ready < 0 && errno != EINTR) return fail_with(-1, err, "poll", errno);
  if (ready <= 0) return 0;
  // A wake takes precedence over a readable socket. The wake is consumed and 0 returned, and any
  // pending frame is left for the next call.
  if (p[1].revents != 0) {
    m_wake.Consume();
    return 0;
  }
  struct can_frame wire;
  ssize_t n;
  int code = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // If Close ran during the poll, m_fd no longer equals fd, and the call returns -1 instead of
    // reading a descriptor number that may have been reused.
    if (m_fd != fd) return -1;
    n = ::recv(fd, &wire, sizeof wire, MSG_DONTWAIT);
    if (n < 0) code = errno;
  }
  // Readiness that vanished before the recv gives 0, not an error.
  if (n < 0 && (code == EAGAIN || code == EWOULDBLOCK || code == EINTR)) return 0;
  if (n != static_cast<ssize_t>(sizeof wire)) return fail_with(-1, err, "recv", n < 0 ? code : EMSGSIZE);
  return can_frame_from_socketcan(wire, frame) ? 1 : 0;
}

#else  // no SocketCAN: the link never opens

// Without SocketCAN the link behaves as permanently closed. Open fails with EAFNOSUPPORT, and
// Receive's -1 ends a reader loop.
bool can_frame_to_socketcan(const CanFrame&, struct can_frame&) { return false; }
bool can_frame_from_socketcan(const struct can_frame&, CanFrame&) { return false; }
CSocketCanLink::~CSocketCanLink() = default;
bool CSocketCanLink::IsOpen() const { return false; }
bool CSocketCanLink::Open(const char*, qv::NetError* err) { return fail(err, "socket", EAFNOSUPPORT); }
void CSocketCanLink::Close() {}
int CSocketCanLink::Send(const CanFrame&, qv::NetError*) { return 0; }
int CSocketCanLink::Receive(CanFrame&, int, qv::NetError*) { return -1; }
void CSocketCanLink::Wake() {}

#endif

// ---------------------------------------------------------------- loopback

struct CCanLoopbackBus::Shared {
  // This one mutex guards the endpoint list and every Link's fields, so Send can fill another
  // endpoint's queue safely.
  std::mutex lock;
  // Holds raw pointers: a Link removes itself in Close, and its destructor calls Close.
  std::vector<Link*> open;  // endpoints that receive
};

class CCanLoopbackBus::Link : public CCanLink {
 public:
  // Each Link shares ownership of Shared, so an endpoint may outlive the bus that made it.
  explicit Link(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
  ~Link() override { Close(); }

  // Reopening an open endpoint does not list it twice but empties its queue.
  bool Open(const char*, qv::NetError*) override {
    std::lock_guard<std::mutex> lock(m_shared->lock);
    if (!m_open) m_shared->open.push_back(this);
    m_open = true;
    m_queue.clear();
    return true;
  }
  // notify_all wakes a waiting Receive, whose predicate sees !m_open and returns -1.
  void Close() override {
    std::lock_guard<std::mutex> lock(m_shared->lock);
    if (!m_open) return;
    m_open = false;
    auto& v = m_shared->open;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
    m_queue.clear();
    m_ready.notify_all();
  }
  // m_woken persists until a Receive takes it, so a Wake before the Receive still ends that
  // Receive with 0.
  void Wake() override {
    std::lock_guard<std::mutex> lock(m_shared->lock);
    m_woken = true;
    m_ready.notify_all();
  }
  bool IsOpen() const override {
    std::lock_guard<std::mutex> lock(m_shared->lock);
    return m_open;
  }
  // The sender never gets its own frame. A receiver whose queue already holds kQueueFrames frames
  // is skipped silently, and Send still returns 1.
  int Send(const CanFrame& frame, qv::NetError* err) override {
    if (!can_frame_valid(frame)) return fail_with(0, err, "send", EINVAL);
    std::lock_guard<std::mutex> lock(m_shared->lock);
    if (!m_open) return 0;
    for (Link* other : m_shared->open) {
      if (other == this || other->m_queue.size() >= kQueueFrames) continue;
      other->m_queue.push_back(frame);
      other->m_ready.notify_all();
    }
    return 1;
  }
  // The wait ends on close, a queued frame or a wake. A timeout leaves the predicate false and
  // gives 0. m_woken is cleared in every case, so a wake that arrives with a frame is spent while
  // the frame is returned.
  int Receive(CanFrame& frame, int timeout_ms, qv::NetError*) override {
    std::unique_lock<std::mutex> lock(m_shared->lock);
    const auto ready = [this] { return !m_open || !m_queue.empty() || m_woken; };
    if (timeout_ms < 0) {
      m_ready.wait(lock, ready);
    } else {
      m_ready.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
    }
    m_woken = false;
    if (!m_open) return -1;
    if (m_queue.empty()) return 0;
    frame = m_queue.front();
    m_queue.pop_front();
    return 1;
  }

 private:
  std::shared_ptr<Shared> m_shared;
  // Guarded by m_shared->lock.
  bool m_open = false;
  bool m_woken = false;  // a Wake not yet taken by a Receive
  std::deque<CanFrame> m_queue;
  // Each endpoint has its own condition variable, always waited on with the shared mutex.
  std::condition_variable m_ready;
};

CCanLoopbackBus::CCanLoopbackBus() : m_shared(std::make_shared<Shared>()) {}
CCanLoopbackBus::~CCanLoopbackBus() = default;

std::unique_ptr<CCanLink> CCanLoopbackBus::Endpoint() { return std::make_unique<Link>(m_shared); }
