// A KNXnet/IP tunnelling server on a loopback UDP socket, for tests: it
// answers connect, connection-state and disconnect requests and
// acknowledges tunnelling requests as the test sets it up, records every
// datagram it gets and sends whatever the test wants to the client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/udp_peer.h"

class FakeKnxNetIpServer {
 public:
  using Bytes = std::vector<uint8_t>;

  // Answers: a negative value means "no answer".
  std::atomic<int> connect_channel{5};
  std::atomic<int> connect_status{0};
  std::atomic<int> state_status{0};
  std::atomic<int> ack_status{0};
  std::atomic<int> ack_sequence_offset{0};  // acknowledges another sequence than asked
  // Sends a bus telegram of its own before each acknowledgement.
  std::atomic<bool> indication_before_ack{false};
  // Follows each heartbeat answer with one for channel 255, which the client
  // drops and counts: it takes datagrams in order, so once it is counted,
  // the answer before it has been taken.
  std::atomic<bool> mark_state_answers{false};

  FakeKnxNetIpServer() {
    m_thread = std::thread([this] { Run(); });
  }
  ~FakeKnxNetIpServer() {
    m_stop = true;
    m_thread.join();
  }

  uint16_t Port() const { return m_sock.Port(); }

  static Bytes Datagram(uint16_t service, const Bytes& body) {
    const std::size_t total = 6 + body.size();
    Bytes out = {0x06, 0x10, uint8_t(service >> 8), uint8_t(service), uint8_t(total >> 8), uint8_t(total)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  // To the client's port, from this server's socket.
  void SendToClient(const Bytes& datagram) {
    uint16_t port;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      port = m_client_port;
    }
    m_sock.SendTo(port, datagram);
  }

  // Received datagrams of one service.
  std::vector<Bytes> Received(uint16_t service) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Bytes> out;
    for (const Bytes& d : m_received)
      if (d.size() >= 4 && ((d[2] << 8) | d[3]) == service) out.push_back(d);
    return out;
  }
  std::size_t Count(uint16_t service) { return Received(service).size(); }
  // Received datagrams of one service that have been answered as set up:
  // the answer is in the client's socket by then.
  std::size_t Answered(uint16_t service) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t n = 0;
    for (uint16_t s : m_answered) n += s == service ? 1 : 0;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.clear();
    m_answered.clear();
  }

 private:
  void Run() {
    while (!m_stop) {
      sockaddr_in from{};
      const Bytes d = m_sock.Receive(std::chrono::milliseconds(20), &from);
      if (d.size() < 6) continue;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.push_back(d);
        m_client_port = ntohs(from.sin_port);
      }
      Answer(d);
      std::lock_guard<std::mutex> lock(m_mutex);
      m_answered.push_back(static_cast<uint16_t>((d[2] << 8) | d[3]));
    }
  }

  void Answer(const Bytes& d) {
    const uint16_t service = static_cast<uint16_t>((d[2] << 8) | d[3]);
    switch (service) {
      case 0x0205:
        if (connect_channel >= 0) {
          // Channel, status, data endpoint, tunnelling CRD with address 1.1.200.
          SendToClient(Datagram(0x0206, {uint8_t(connect_channel), uint8_t(connect_status), 0x08, 0x01, 127, 0, 0,
                                         1, uint8_t(Port() >> 8), uint8_t(Port()), 0x04, 0x04, 0x11, 0xC8}));
        }
        break;
      case 0x0207:
        if (state_status >= 0 && d.size() > 6) {
          SendToClient(Datagram(0x0208, {d[6], uint8_t(state_status)}));
          if (mark_state_answers) SendToClient(Datagram(0x0208, {255, 0}));
        }
        break;
      case 0x0209:
        if (d.size() > 6) SendToClient(Datagram(0x020A, {d[6], 0x00}));
        break;
      case 0x0420:
        if (indication_before_ack && d.size() > 9) {
          SendToClient(Datagram(0x0420, {0x04, d[7], m_own_sequence++, 0x00, 0x29, 0x00, 0xBC, 0xE0, 0x11, 0x14,
                                         0x0A, 0x03, 0x01, 0x00, 0x81}));
        }
        if (ack_status >= 0 && d.size() > 9) {
          SendToClient(Datagram(0x0421, {0x04, d[7], uint8_t(d[8] + ack_sequence_offset), uint8_t(ack_status)}));
        }
        break;
      default:
        break;
    }
  }

  UdpPeer m_sock;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<Bytes> m_received;
  std::vector<uint16_t> m_answered;  // the service of each datagram answered
  uint16_t m_client_port = 0;
  uint8_t m_own_sequence = 0;  // server thread only
};
