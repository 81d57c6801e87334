// A pseudo-terminal pair for tests of serial drivers: the driver opens
// Name(), and a thread of the test reads what the driver writes on the
// other side and hands every read to the test's handler, which may answer
// through the descriptor it is given. Link with util (openpty).
#pragma once

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

class PtyPair {
 public:
  using Handler = std::function<void(int fd, const uint8_t* data, std::size_t size)>;

  explicit PtyPair(Handler handler) : m_handler(std::move(handler)) {
    char name[64];
    if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) return;
    m_name = name;
    termios t{};
    tcgetattr(m_master, &t);
    cfmakeraw(&t);
    tcsetattr(m_master, TCSANOW, &t);
    m_thread = std::thread([this] { Run(); });
  }
  ~PtyPair() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_master >= 0) ::close(m_master);
    if (m_slave >= 0) ::close(m_slave);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  // The device the driver opens; empty when no pair could be made.
  const char* Name() const { return m_name.c_str(); }

  // Bytes from the device's side, for a device that talks on its own.
  bool Send(const void* data, std::size_t size) {
    return m_master >= 0 && ::write(m_master, data, size) == static_cast<ssize_t>(size);
  }

 private:
  void Run() {
    while (!m_stop) {
      pollfd p{m_master, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      uint8_t buf[256];
      const ssize_t n = ::read(m_master, buf, sizeof buf);
      if (n > 0) m_handler(m_master, buf, static_cast<std::size_t>(n));
    }
  }

  Handler m_handler;
  int m_master = -1;
  int m_slave = -1;
  std::string m_name;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};
