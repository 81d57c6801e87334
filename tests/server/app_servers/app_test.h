// What the app servers' daemon tests share: the unit they write, and a
// client, a TCP connection from any loopback address that speaks the text
// API's NUL-ended texts or a websocket (the upgrade, masked text frames
// out, the server's frames in).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "foundation/sockets.h"
#include "settings/eib_unit.h"

// A unit at 1/2/3 of the given type.
inline EibUnit AppTestUnit(const char* name, uint8_t eis) {
  EibUnit unit;
  EibUnit_Clear(unit);
  EibUnit_Set_Name(unit, name);
  unit.Addr_Write[0] = 1;
  unit.Addr_Write[1] = 2;
  unit.Addr_Write[2] = 3;
  unit.Eis_Typ = eis;
  return unit;
}

class AppTestClient {
 public:
  // A connection from `source`, any address of the loopback net.
  explicit AppTestClient(int port, const char* source = "127.0.0.1") {
    sockaddr_in to{}, from{};
    qv::net_address("127.0.0.1", port, to);
    qv::net_address(source, 0, from);
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is picked at the connect, as without a bind.
    const int no_port = 1;
    ::setsockopt(m_fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &no_port, sizeof no_port);
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        !qv::net_connect(nullptr, m_fd, to, 5000)) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~AppTestClient() {
    if (m_fd >= 0) ::close(m_fd);
  }
  AppTestClient(const AppTestClient&) = delete;
  AppTestClient& operator=(const AppTestClient&) = delete;

  bool Connected() const { return m_fd >= 0; }
  bool Send(const std::string& bytes) { return qv::net_send_all(m_fd, bytes.data(), bytes.size(), 5000); }

  // The next text up to its NUL (the text API); "<closed>" when the
  // connection ends first, "<nothing>" when nothing comes in time.
  std::string NextText() {
    for (;;) {
      const std::size_t nul = m_in.find('\0');
      if (nul != std::string::npos) {
        std::string text = m_in.substr(0, nul);
        m_in.erase(0, nul + 1);
        return text;
      }
      if (const char* end = Receive()) return end;
    }
  }

  // The websocket upgrade; true once the server's reply has come.
  bool Upgrade() {
    if (!Send("GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"))
      return false;
    for (;;) {
      const std::size_t end = m_in.find("\r\n\r\n");
      if (end != std::string::npos) {
        const bool ok = m_in.compare(0, 12, "HTTP/1.1 101") == 0;
        m_in.erase(0, end + 4);
        return ok;
      }
      if (Receive() != nullptr) return false;
    }
  }
  // One masked text frame.
  bool SendFrame(const std::string& text) {
    const uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
    std::string frame(1, '\x81');
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xFF);
    }
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
    return Send(frame);
  }
  // The payload of the server's next frame (never masked, at most 64 KiB);
  // "<closed>" or "<nothing>" as NextText.
  std::string NextFrame() {
    for (;;) {
      if (m_in.size() >= 2) {
        std::size_t length = static_cast<uint8_t>(m_in[1]) & 0x7F;
        std::size_t head = 2;
        if (length == 126 && m_in.size() >= 4) {
          length = static_cast<std::size_t>(static_cast<uint8_t>(m_in[2])) << 8 | static_cast<uint8_t>(m_in[3]);
          head = 4;
        }
        if (length != 126 && m_in.size() >= head + length) {
          std::string payload = m_in.substr(head, length);
          m_in.erase(0, head + length);
          return payload;
        }
      }
      if (const char* end = Receive()) return end;
    }
  }

 private:
  // Appends what arrives; nullptr, or why nothing more will.
  const char* Receive() {
    if (m_fd < 0 || qv::net_wait_readable(m_fd, 10000) != 1) return "<nothing>";
    char buf[4096];
    const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
    if (n <= 0) return "<closed>";
    m_in.append(buf, static_cast<std::size_t>(n));
    return nullptr;
  }

  int m_fd = -1;
  std::string m_in;
};
