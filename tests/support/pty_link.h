// A device on a serial line for tests of serial drivers: the master side of
// a pseudo-terminal that the driver reaches through a symbolic link. It
// records every byte the driver writes and injects bytes of its own; it can
// hang up and come back on a new terminal behind the same link, and it can
// stay away meanwhile (the link then leads nowhere), as an unplugged
// adapter does.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class PtyLink {
 public:
  PtyLink() {
    char dir[] = "/tmp/qv_pty_XXXXXX";
    m_dir = mkdtemp(dir);
    link = m_dir + "/tty";
    Open();
    m_thread = std::thread([this] { Run(); });
  }
  ~PtyLink() {
    m_stop = true;
    m_thread.join();
    ::unlink(link.c_str());
    CloseTerminal();
    ::rmdir(m_dir.c_str());
  }
  PtyLink(const PtyLink&) = delete;
  PtyLink& operator=(const PtyLink&) = delete;

  void Inject(const std::vector<uint8_t>& b) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_master >= 0) (void)!::write(m_master, b.data(), b.size());
  }
  // The line goes away; a new terminal takes its place behind the link.
  void Reopen() {
    std::lock_guard<std::mutex> lock(m_lock);
    ::unlink(link.c_str());
    CloseTerminal();
    Open();
  }
  // The adapter is pulled: the link goes, then the line, and the link
  // leads nowhere until Back. The link goes first: the closed terminal's
  // number goes to the next program that asks for one, and the driver must
  // never reach that program's terminal through it.
  void HangUp() {
    std::lock_guard<std::mutex> lock(m_lock);
    ::unlink(link.c_str());
    CloseTerminal();
  }
  void Back() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_master < 0) Open();
  }
  // Everything the driver wrote, across terminals.
  std::vector<uint8_t> Bytes() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_bytes;
  }

  std::string link;

 private:
  void Open() {
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(m_master);
    unlockpt(m_master);
    const std::string path = ptsname(m_master);
    // Held open, so the driver's close does not hang the line up.
    m_keep = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    ::unlink(link.c_str());
    (void)!::symlink(path.c_str(), link.c_str());
  }
  void CloseTerminal() {
    if (m_keep >= 0) ::close(m_keep);
    if (m_master >= 0) ::close(m_master);
    m_keep = m_master = -1;
  }
  void Run() {
    while (!m_stop) {
      {
        std::lock_guard<std::mutex> lock(m_lock);
        pollfd p{m_master, POLLIN, 0};
        if (m_master >= 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
          uint8_t chunk[256];
          const ssize_t n = ::read(m_master, chunk, sizeof chunk);
          if (n > 0) m_bytes.insert(m_bytes.end(), chunk, chunk + n);
          continue;
        }
      }
      // The pace of looking while nothing comes; the lock is free meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string m_dir;
  int m_master = -1;
  int m_keep = -1;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_lock;
  std::vector<uint8_t> m_bytes;
  std::thread m_thread;
};
