// A device on a loopback TCP port for tests of daemons that connect to one
// (a Modbus slave, an I/O board): it serves one connection at a time and
// hands what arrives to the test's handler, which takes the whole requests
// it finds and gives the bytes to answer. It can go away (it stops
// listening and drops its connection, as a device that is switched off)
// and come back on the same port, or fall silent (it keeps its connection
// and answers nothing).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "foundation/sockets.h"
#include "tests/support/wait_for.h"

class TcpDevice {
 public:
  // Takes the whole requests at the front of `pending` (erasing them) and
  // returns the answer to send, empty for none.
  using Handler = std::function<std::string(std::string& pending)>;

  // `address`: the loopback address it listens on (another one stands for
  // another host).
  explicit TcpDevice(Handler handler, const char* address = "127.0.0.1")
      : m_handler(std::move(handler)), m_address(address) {
    m_listen = qv::net_tcp_listen(nullptr, m_address.c_str(), 0, 4);
    m_port = qv::net_local_port(m_listen);
    m_thread = std::thread([this] { Run(); });
  }
  ~TcpDevice() {
    m_stop = true;
    m_thread.join();
    Drop();
  }
  TcpDevice(const TcpDevice&) = delete;
  TcpDevice& operator=(const TcpDevice&) = delete;

  int Port() const { return m_port; }
  int Connections() const { return m_connections.load(); }
  // Returns once nothing listens on the port and the connection is gone.
  void Away() {
    m_away = true;
    WaitFor([&] { return m_gone.load(); });
  }
  // Silent: it keeps its connection and takes what comes, but answers
  // nothing until it speaks again, and then answers what it holds.
  void Silent(bool on) { m_silent = on; }
  // Whether it holds a request unanswered on a connection still open.
  bool Holds_Unanswered() const { return m_unanswered.load(); }
  // Returns once the port listens again: a connect from here on is taken.
  void Back() {
    m_gone = false;
    m_away = false;
    WaitFor([&] { return m_listening.load(); });
  }

 private:
  void Drop() {
    if (m_conn >= 0) ::close(m_conn);
    if (m_listen >= 0) ::close(m_listen);
    m_conn = m_listen = -1;
    m_listening = false;
  }
  void Run() {
    std::string pending;
    bool held = false;  // taken while silent, not answered yet
    while (!m_stop) {
      if (m_away) {
        Drop();
        m_gone = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the pace of looking for Back
        continue;
      }
      if (m_listen < 0) m_listen = qv::net_tcp_listen(nullptr, m_address.c_str(), m_port, 4);
      m_listening = m_listen >= 0;
      if (m_conn < 0) {
        if (qv::net_wait_readable(m_listen, 20) == 1) {
          m_conn = ::accept(m_listen, nullptr, nullptr);
          if (m_conn >= 0) ++m_connections;
          pending.clear();
        }
        continue;
      }
      if (!m_silent && held) {
        held = false;
        answer(pending);
        continue;
      }
      if (qv::net_wait_readable(m_conn, 20) != 1) continue;
      char chunk[512];
      const ssize_t n = ::recv(m_conn, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(m_conn);
        m_conn = -1;
        m_unanswered = false;
        held = false;
        continue;
      }
      pending.append(chunk, static_cast<std::size_t>(n));
      if (m_silent) {
        held = true;
        m_unanswered = true;
        continue;
      }
      answer(pending);
    }
  }
  void answer(std::string& pending) {
    m_unanswered = false;
    const std::string answer = m_handler(pending);
    if (!answer.empty()) (void)::send(m_conn, answer.data(), answer.size(), MSG_NOSIGNAL);
  }

  Handler m_handler;
  const std::string m_address;
  int m_listen = -1;  // the device's thread's once it runs
  int m_conn = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_away{false};
  std::atomic<bool> m_gone{false};
  std::atomic<bool> m_listening{false};
  std::atomic<bool> m_silent{false};
  std::atomic<bool> m_unanswered{false};
  std::atomic<int> m_connections{0};
  std::thread m_thread;
};
