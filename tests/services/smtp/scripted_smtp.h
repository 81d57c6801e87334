// A small SMTP server of the tests' own that plays a fixed script on one
// loopback connection: it sends the greeting, then answers each command
// line with the next reply of the script, and records what it received. It
// can misbehave as a script asks: refuse, send malformed or multi-line
// replies, answer slowly, drip a reply that never ends, fall silent, or
// hang up.
//
//   ScriptedSmtp s({"220 hi", "250 ok", ...});   // one reply per command
//   CSmtp mail; mail.SetServer("127.0.0.1", s.Port(), false); ...
//   s.Commands()  // the command lines, without CR LF
//   s.Data()      // the bytes between "354" and the end-of-data line
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/sockets.h"

class ScriptedSmtp {
 public:
  // A reply is sent with "\r\n" appended (a reply of several lines holds
  // "\r\n" between them). Special replies: kSilence sends nothing and keeps
  // the connection open; kHangUp closes it; kDrip sends "250-" lines, one
  // every 20 ms, and never the last one.
  static constexpr const char* kSilence = "<silence>";
  static constexpr const char* kHangUp = "<hang up>";
  static constexpr const char* kDrip = "<drip>";

  // port 0: a free one. Every reply waits reply_delay_ms before it goes.
  // The script plays once per connection, for `connections` connections
  // one after the other.
  explicit ScriptedSmtp(std::vector<std::string> replies, int port = 0, int reply_delay_ms = 0, int connections = 1)
      : m_replies(std::move(replies)), m_delay_ms(reply_delay_ms), m_connections(connections) {
    m_listen = qv::net_tcp_listen(nullptr, "127.0.0.1", port, 4);
    m_port = qv::net_local_port(m_listen);
    m_thread = std::thread([this] { Serve(); });
  }
  ~ScriptedSmtp() {
    {
      std::lock_guard<std::mutex> lock(m_stop_lock);
      m_stop = true;
    }
    m_stop_cv.notify_all();
    ::shutdown(m_listen, SHUT_RDWR);
    m_thread.join();
    ::close(m_listen);
  }

  int Port() const { return m_port; }
  std::vector<std::string> Commands() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_commands;
  }
  std::string Data() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_data;
  }
  bool Connected() const { return m_connected.load(); }

 private:
  bool ReadLine(int fd, std::string& line) {
    while (!m_stop) {
      const std::size_t lf = m_buffer.find('\n');
      if (lf != std::string::npos) {
        line = m_buffer.substr(0, lf + 1);
        m_buffer.erase(0, lf + 1);
        return true;
      }
      if (qv::net_wait_readable(fd, 50) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return false;
  }

  // The server's own slowness (not a wait for an event); a stop ends it.
  void Pause(int ms) const {
    std::unique_lock<std::mutex> lock(m_stop_lock);
    m_stop_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop.load(); });
  }

  bool Reply(int fd, const std::string& reply) {
    if (m_delay_ms > 0) Pause(m_delay_ms);
    if (reply == kHangUp) return false;
    if (reply == kDrip) {
      while (!m_stop && qv::net_send_all(fd, "250-more\r\n", 10, 2000)) {
        Pause(20);
      }
      return false;
    }
    if (reply == kSilence) {
      // Takes whatever comes and answers nothing.
      char sink[4096];
      while (!m_stop) {
        if (qv::net_wait_readable(fd, 50) <= 0) continue;
        if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
      }
      return false;
    }
    const std::string text = reply + "\r\n";
    return qv::net_send_all(fd, text.data(), text.size(), 2000);
  }

  void Serve() {
    for (int n = 0; n < m_connections && !m_stop; ++n) ServeOne();
  }

  void ServeOne() {
    int fd = -1;
    while (!m_stop && fd < 0) {
      if (qv::net_wait_readable(m_listen, 50) <= 0) continue;
      fd = ::accept(m_listen, nullptr, nullptr);
    }
    if (fd < 0) return;
    m_connected = true;
    m_buffer.clear();
    std::size_t next = 0;
    bool in_data = false;
    std::string line;
    bool go_on = next < m_replies.size() && Reply(fd, m_replies[next++]);
    while (go_on && !m_stop && ReadLine(fd, line)) {
      if (in_data) {
        if (line != ".\r\n") {
          std::lock_guard<std::mutex> lock(m_lock);
          m_data += line;
          continue;
        }
        in_data = false;
      } else {
        std::string command = line.substr(0, line.find_last_not_of("\r\n") + 1);
        std::lock_guard<std::mutex> lock(m_lock);
        m_commands.push_back(command);
      }
      if (next >= m_replies.size()) break;
      const std::string& reply = m_replies[next++];
      if (reply.rfind("354", 0) == 0) in_data = true;
      go_on = Reply(fd, reply);
    }
    ::close(fd);
  }

  std::vector<std::string> m_replies;
  int m_delay_ms = 0;
  int m_connections = 1;
  int m_listen = -1;
  int m_port = 0;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  // Pause waits on these, so a stop ends a pause at once.
  mutable std::mutex m_stop_lock;
  mutable std::condition_variable m_stop_cv;
  std::atomic<bool> m_connected{false};
  mutable std::mutex m_lock;
  std::vector<std::string> m_commands;
  std::string m_data;
  std::string m_buffer;  // received, not yet taken as a line (server thread)
};
