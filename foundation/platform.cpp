// The real board operations behind CPlatform.
#include "foundation/platform.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "foundation/atomic_file.h"
#include "foundation/log.h"

// Implements CPlatform's board operations with POSIX calls: watchdog ioctls, sync, posix_spawn of
// external programs, reading the serial-number file, and one datagram to the service manager's
// socket. Platform() returns the instance installed by Set_Platform, or else a lazily built real
// one, and every call made through it, including the CFsSync worker's flush, reaches that
// instance. Set_Clock, Write_Hwclock and Reboot only build argument lists and pass them to Run,
// the one path to other programs. CFsSync keeps m_wanted, m_running, m_stop and m_done under
// m_lock, shared by callers and a worker thread started by the first Request. environ is passed to
// each spawned program, so it inherits this process's environment.
extern char** environ;

namespace {

// A function-local static, built on first use, so its constructor reads NOTIFY_SOCKET only then.
CPlatform& real_platform() {
  static CPlatform p;
  return p;
}
CPlatform* g_platform = nullptr;

}  // namespace

CPlatform& Platform() { return g_platform ? *g_platform : real_platform(); }
void Set_Platform(CPlatform* platform) { g_platform = platform; }

CPlatform::CPlatform() {
  // Read once here; later changes to the environment are not seen.
  if (const char* name = std::getenv("NOTIFY_SOCKET")) notify_socket = name;
}
CPlatform::~CPlatform() = default;

// O_CLOEXEC keeps the watchdog descriptor out of programs that Run starts.
int CPlatform::Watchdog_Open() { return ::open(watchdog_path.c_str(), O_RDWR | O_CLOEXEC); }

int CPlatform::Watchdog_Get_Timeout(int fd, int& seconds) {
  int v = 0;
  // On failure `seconds` is left as the caller had it.
  if (::ioctl(fd, WDIOC_GETTIMEOUT, &v) != 0) return 0;
  seconds = v;
  return 1;
}

int CPlatform::Watchdog_Get_Boot_Status(int fd, int& status) {
  int v = 0;
  if (::ioctl(fd, WDIOC_GETBOOTSTATUS, &v) != 0) return 0;
  status = v;
  return 1;
}

int CPlatform::Watchdog_Set_Timeout(int fd, int seconds) {
  // Passed through a copy because the driver may write back the timeout it actually set, which is
  // discarded here.
  int v = seconds;
  return ::ioctl(fd, WDIOC_SETTIMEOUT, &v) == 0 ? 1 : 0;
}

// A short or interrupted write counts as failure; nothing is retried.
int CPlatform::Watchdog_Write(int fd, char byte) { return ::write(fd, &byte, 1) == 1 ? 1 : 0; }

void CPlatform::Watchdog_Close(int fd) {
  // A -1 handle from a failed open is ignored, so callers may close without checking.
  if (fd >= 0) ::close(fd);
}

void CPlatform::Sync_Fs() { ::sync(); }

CFsSync::~CFsSync() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Set under the lock so run() sees it in its wait predicate and cannot miss the notify that
    // follows.
    m_stop = true;
  }
  m_changed.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void CFsSync::Request() {
  // Because m_wanted is a single flag, several requests made while a flush runs become one further
  // flush: three requests during a flush give exactly one more.
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_stop) return;
  if (!m_thread.joinable()) {
    try {
      m_thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to spare: flush here rather than not at all.
      lock.unlock();
      Platform().Sync_Fs();
      lock.lock();
      // The inline flush is counted like one made on the thread, so Done still advances.
      ++m_done;
      return;
    }
  }
  // run() clears m_wanted before it flushes, so a request made during a flush sets it again and
  // gets a flush of its own after that one.
  m_wanted = true;
  lock.unlock();
  // Notified after unlocking, so the woken worker does not block at once on the mutex.
  m_changed.notify_all();
}

uint64_t CFsSync::Done() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_done;
}

bool CFsSync::Wait_Idle(int ms) {
  std::unique_lock<std::mutex> lock(m_lock);
  // False on timeout; true at once when no thread ever started, since both flags are still false.
  return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !m_wanted && !m_running; });
}

void CFsSync::run() {
  std::unique_lock<std::mutex> lock(m_lock);
  for (;;) {
    m_changed.wait(lock, [this] { return m_wanted || m_stop; });
    // Stop is checked first, so a request still pending when stop is set gets no flush.
    if (m_stop) return;
    m_wanted = false;
    m_running = true;
    // The lock is released during the flush so Request, Done and Wait_Idle do not wait for the
    // disk.
    lock.unlock();
    Platform().Sync_Fs();
    lock.lock();
    m_running = false;
    ++m_done;
    // Wakes Wait_Idle callers that wait for m_running to drop.
    m_changed.notify_all();
  }
}

CFsSync& Fs_Sync() {
  static CFsSync* s = new CFsSync;
  return *s;
}

void CPlatform::Exit_Process(int code) {
  // _exit skips stdio's flushing, so buffered output is written here first.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

int CPlatform::Run(const std::vector<std::string>& argv, bool wait) {
  // An empty list or an empty program name gives kRunNotRun without spawning anything.
  if (argv.empty() || argv[0].empty()) return kRunNotRun;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow argv's storage; posix_spawnp takes non-const pointers but does not write
  // through them.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // posix_spawnp requires a null-terminated argument list.
  args.push_back(nullptr);

  // The server blocks the signals its signal thread waits for and ignores
  // SIGPIPE; a program it starts gets the default state, so a service
  // manager's SIGTERM ends it and pipes in a shell line behave as usual.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, reset;
  sigemptyset(&none);
  sigemptyset(&reset);
  for (int sig : {SIGPIPE, SIGINT, SIGTTIN, SIGTERM, SIGHUP, SIGCHLD, SIGIO}) sigaddset(&reset, sig);
  // An empty mask: the child starts with no signal blocked.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &reset);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // A null file-actions argument means the child inherits every descriptor not marked
  // close-on-exec.
  const int spawned = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp reports failure by its return value, not by errno.
  if (spawned != 0) return kRunNotRun;
  if (!wait) {
    // Reaped in the background, so no zombie is left behind.
    std::thread([pid] {
      int status = 0;
      // Only EINTR retries; the exit status is thrown away.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return 0;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // Any other waitpid error, such as ECHILD, gives kRunNoEnd.
    if (errno != EINTR) return kRunNoEnd;
  }
  // 127: the child found nothing to execute.
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 127 ? kRunNotRun : WEXITSTATUS(status);
  // Without WUNTRACED, waitpid only returns for an ended child, so this is the death-by-signal
  // case; a program that really exits 127 is also reported as kRunNotRun.
  return kRunNoEnd;
}

int CPlatform::Set_Clock(const std::string& date_argument) {
  // A leading "-" would be taken by date as an option. Bytes from 0x80 upward pass, so UTF-8 text
  // is accepted; only control characters and DEL are refused.
  if (date_argument.empty() || date_argument.size() > 250 || date_argument[0] == '-') return 0;
  for (unsigned char c : date_argument) {
    if (c < 0x20 || c == 0x7f) return 0;
  }
  std::vector<std::string> argv = date_command;
  argv.push_back(date_argument);
  // Only exit status 0 gives 1; kRunNotRun and kRunNoEnd give 0.
  return Run(argv, true) == 0 ? 1 : 0;
}

void CPlatform::Write_Hwclock() {
  // All commands start even when an earlier one works, and their results are ignored.
  for (const auto& cmd : hwclock_commands) Run(cmd, false);
}

int CPlatform::Reboot() {
  int status = kRunNotRun;
  // Each status overwrites the one before, so only the last command's status is returned; an empty
  // list gives kRunNotRun.
  for (const auto& cmd : reboot_commands) status = Run(cmd, true);
  return status;
}

std::unique_ptr<CCanLink> CPlatform::Can_Link() {
  if (can_loopback) return can_loopback->Endpoint();
  return std::make_unique<CSocketCanLink>();
}

bool board_serial_parse(const char* text, std::size_t size, uint32_t& out) {
  if (text == nullptr) return false;
  auto blank = [](char c) { return c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  // The size is given explicitly, so the text need not be NUL-terminated.
  std::size_t begin = 0, end = size;
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  if (begin == end) return false;

  bool hex = false;
  // "> 2" needs a digit after "0x"; a bare "0x" falls to the leading-zero branch and then fails on
  // the 'x'.
  if (end - begin > 2 && text[begin] == '0' && (text[begin + 1] == 'x' || text[begin + 1] == 'X')) {
    hex = true;
    begin += 2;
  } else if (end - begin > 1 && text[begin] == '0') {
    // A single "0" stays decimal and parses to 0; "0123" is read as hex 0x123 (291).
    hex = true;
  }
  for (std::size_t i = begin; i < end; ++i) {
    const char c = text[i];
    // A letter anywhere switches to hex: "12ab" gives 0x12ab.
    if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) hex = true;
  }
  const std::size_t digits = end - begin;
  // The digit limits keep the uint64_t accumulator from overflowing: 16 hex digits fill 64 bits,
  // and 10 decimal digits stay below 10^10.
  if (digits > (hex ? 16u : 10u)) return false;
  uint64_t value = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const char c = text[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      // Any other character, such as a sign, an inner blank or an 'x' not at the start, rejects
      // the whole text.
      return false;
    }
    value = value * (hex ? 16u : 10u) + static_cast<uint64_t>(d);
  }
  // "4294967296" passes the digit limit but fails here.
  if (!hex && value > UINT32_MAX) return false;
  // Hex keeps only the low 32 bits: "0x1122334455667788" gives 0x55667788.
  out = static_cast<uint32_t>(value);
  return true;
}

uint32_t CPlatform::Board_Serial_Number() {
  const int fd = ::open(serial_number_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log_printf("PLATFORM::serial number: cannot read %s: %s\n", serial_number_path.c_str(), std::strerror(errno));
    return 0;
  }
  // A serial number is a few dozen bytes; a larger file is not one.
  char text[65];
  std::size_t got = 0;
  int read_error = 0;
  // Reads up to the buffer's 65 bytes; reaching 65 means the file holds at least that many, and
  // that is rejected below, so at most 64 bytes are accepted.
  while (got < sizeof text) {
    const ssize_t n = ::read(fd, text + got, sizeof text - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_error = errno;
    // n == 0 is end of file.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (read_error != 0) {
    log_printf("PLATFORM::serial number: cannot read %s: %s\n", serial_number_path.c_str(), std::strerror(read_error));
    return 0;
  }
  uint32_t serial = 0;
  // got == sizeof text is the too-large case described above.
  if (got == sizeof text || !board_serial_parse(text, got, serial)) {
    log_printf("PLATFORM::serial number: no number in %s\n", serial_number_path.c_str());
    return 0;
  }
  return serial;
}

int CPlatform::Write_System_File(const std::string& path, const std::string& content) {
  return qv::atomic_write_file(path, content) ? 1 : 0;
}

bool notify_socket_address(const std::string& name, sockaddr_un& addr, socklen_t& size) {
  // Zeroing first supplies the NUL that ends a path name.
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  // A path is given with its terminating NUL; an abstract name is the bytes
  // after the NUL that stands for its "@", without one.
  const bool abstract = !name.empty() && name[0] == '@';
  // Names of fewer than 2 bytes, a bare "/" or "@", are refused. A path needs room for its NUL
  // within sun_path; an abstract name does not.
  if (name.size() < 2 || (name[0] != '/' && !abstract) || name.size() + (abstract ? 0 : 1) > sizeof addr.sun_path ||
      name.find('\0') != std::string::npos) {
    return false;
  }
  std::memcpy(addr.sun_path, name.data(), name.size());
  // A leading NUL in sun_path marks the Linux abstract namespace: "@foo" becomes "\0foo", and the
  // size below counts 4 bytes after the offset.
  if (abstract) addr.sun_path[0] = '\0';
  size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  return true;
}

int CPlatform::Notify_Service_Manager(const char* state) {
  // No socket configured: 0 without a log line.
  if (notify_socket.empty()) return 0;
  sockaddr_un to{};
  socklen_t to_size = 0;
  if (!notify_socket_address(notify_socket, to, to_size)) {
    log_printf("PLATFORM::cannot tell the service manager %s: NOTIFY_SOCKET %s is no socket address\n", state,
               notify_socket.c_str());
    return 0;
  }
  // A new socket for each call, closed after the send.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const std::size_t len = std::strlen(state);
  // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE; a short send counts as failure.
  const bool sent = fd >= 0 && ::sendto(fd, state, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                                        to_size) == static_cast<ssize_t>(len);
  // Taken before close, which may change errno.
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (!sent) {
    log_printf("PLATFORM::cannot tell the service manager %s on %s: %s\n", state, notify_socket.c_str(),
               std::strerror(error));
  }
  return sent ? 1 : 0;
}
