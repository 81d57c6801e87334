// An alarm panel on a pseudo-terminal for the daemon's tests. The daemon
// opens the terminal side; the panel's thread answers on the other side:
// it acknowledges the server's ENQ, reads the frame that follows, records
// it and answers it (ACK, NAK or nothing, as the test sets), and sends the
// frames the test hands it with its own ENQ. Like a real panel it goes
// first when both sides ask at once: a server's ENQ that crosses its own is
// passed over, and an ENQ that gets no ACK is repeated (the line may have
// been closed, or its ENQ lost) before the report is given up. It can also
// misbehave: cross the server's next ENQ with its own (a collision), stay
// silent, or send bytes that are no frame.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/abi/abi_frame.h"

class FakePanel {
 public:
  using Bytes = std::vector<uint8_t>;
  enum class Answer { kAck, kNak, kSilent };

  FakePanel() {
    int slave = -1;
    if (openpty(&m_master, &slave, nullptr, nullptr, nullptr) != 0) return;
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    m_path = ttyname(slave);
    // Kept open, so the panel's side never sees a hang-up while the
    // daemon closes and reopens the line.
    m_slave = slave;
    m_thread = std::thread([this] { Run(); });
  }
  ~FakePanel() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_master >= 0) ::close(m_master);
    if (m_slave >= 0) ::close(m_slave);
  }

  const std::string& Path() const { return m_path; }
  // The line's output speed as the daemon configured it.
  speed_t Speed() const {
    termios t{};
    tcgetattr(m_slave, &t);
    return cfgetospeed(&t);
  }

  // Frames the server sent, whole, in order.
  std::vector<Bytes> Frames() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_frames;
  }
  std::size_t FrameCount() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_frames.size();
  }
  // "F N" of each frame the server sent ("88 10 20 02" with data).
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    for (const Bytes& f : Frames()) {
      std::string s;
      char part[8];
      std::snprintf(part, sizeof part, "%02X %02X", f[5], f[6]);
      s = part;
      for (std::size_t i = 7; i + 2 < f.size(); ++i) {
        std::snprintf(part, sizeof part, " %02X", f[i]);
        s += part;
      }
      out.push_back(s);
    }
    return out;
  }
  // How often the server wrote ENQ.
  int Enqs() const { return m_enqs.load(); }
  // The server's answers to the frames this panel sent (ACK, NAK, or -1
  // for none), in order.
  std::vector<int> SendResults() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_results;
  }

  // The panel sends this frame as soon as the line is quiet; with collide,
  // it writes its ENQ the moment the server's next ENQ is on the line and
  // before it has read it, so the two cross.
  void Send(const Bytes& frame, bool collide = false) {
    std::lock_guard<std::mutex> g(m_lock);
    m_outgoing.push_back({frame, collide});
  }
  void Send(const AbiMsg& m, bool collide = false) { Send(Bytes(m.wire, m.wire + m.wire_length), collide); }
  // Raw bytes to the line at once.
  void Inject(const Bytes& bytes) {
    std::lock_guard<std::mutex> g(m_lock);
    m_inject.insert(m_inject.end(), bytes.begin(), bytes.end());
  }
  // How the panel answers the server's ENQ and the server's frames.
  void SetEnqAnswer(Answer a) { m_enq_answer = a; }
  void SetFrameAnswer(Answer a) { m_frame_answer = a; }
  bool Pending() const {
    std::lock_guard<std::mutex> g(m_lock);
    return !m_outgoing.empty();
  }

 private:
  struct Outgoing {
    Bytes frame;
    bool collide;
  };

  // How long the panel waits for the server's ACK to its ENQ, and how often
  // it asks: long enough for a server on a loaded machine, and a panel does
  // not give a report up after one unanswered ENQ.
  static constexpr int kAckWaitMs = 2000;
  static constexpr int kEnqTries = 3;

  using Deadline = std::chrono::steady_clock::time_point;
  static Deadline After(int ms) { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms); }
  // Whole milliseconds to the deadline, rounded up: 0 once it has passed.
  static int MsLeft(Deadline d) {
    const auto left = d - std::chrono::steady_clock::now();
    if (left <= left.zero()) return 0;
    return static_cast<int>((left + std::chrono::milliseconds(1) - std::chrono::nanoseconds(1)) /
                            std::chrono::milliseconds(1));
  }
  // True once a byte waits on the line, without taking it.
  bool LineHasInput(int timeout_ms) {
    if (m_pushback >= 0) return true;
    pollfd p{m_master, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN);
  }
  // One byte, or -1 when none came in time or the panel is stopped.
  int ReadByte(int timeout_ms) {
    if (m_pushback >= 0) {
      const int b = m_pushback;
      m_pushback = -1;
      return b;
    }
    const Deadline deadline = After(timeout_ms);
    for (;;) {
      const int left = MsLeft(deadline);
      if (m_stop || left <= 0) return -1;
      // In slices, so a stopped panel does not wait out a long read.
      if (LineHasInput(std::min(left, 50))) break;
    }
    uint8_t b = 0;
    return ::read(m_master, &b, 1) == 1 ? b : -1;
  }
  // Reads n bytes, waiting at most timeout_ms for each.
  bool ReadN(Bytes& out, std::size_t n, int timeout_ms) {
    for (std::size_t i = 0; i < n; ++i) {
      const int b = ReadByte(timeout_ms);
      if (b < 0) return false;
      out.push_back(static_cast<uint8_t>(b));
    }
    return true;
  }
  void Write(const Bytes& b) {
    if (!b.empty() && ::write(m_master, b.data(), b.size()) < 0) perror("fake panel");
  }
  void WriteByte(uint8_t b) { Write(Bytes{b}); }

  // After the server's ENQ and our ACK: its frame.
  void ReceiveFrame() {
    Bytes f;
    // A server that broke off before its frame (a close, a re-initialisation)
    // begins again with its ENQ, never with the frame's STX: a new exchange.
    int first = ReadByte(1000);
    while (first == kAbiEnq) {
      ++m_enqs;
      if (m_enq_answer.load() != Answer::kAck) return;
      WriteByte(kAbiAck);
      first = ReadByte(1000);
    }
    if (first < 0) return;
    f.push_back(static_cast<uint8_t>(first));
    if (!ReadN(f, kAbiHeaderSize - 1, 1000)) return;
    const std::size_t n = f[1] > 3 ? f[1] - 3u : 0u;
    if (!ReadN(f, n + 2, 1000)) return;
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_frames.push_back(f);
    }
    const Answer a = m_frame_answer.load();
    if (a == Answer::kAck) WriteByte(kAbiAck);
    if (a == Answer::kNak) WriteByte(kAbiNak);
  }

  // After our ENQ: true when the server's ACK came in time. A server's ENQ
  // meanwhile crossed ours; we go first, so it only counts.
  bool AwaitAck() {
    const Deadline deadline = After(kAckWaitMs);
    for (;;) {
      const int b = ReadByte(MsLeft(deadline));
      if (b != kAbiEnq) return b == kAbiAck;
      ++m_enqs;
    }
  }

  // Our ENQ (already written when enq_written), repeated while no ACK
  // comes, then the frame and the server's answer to it.
  void SendFrame(const Bytes& frame, bool enq_written) {
    bool acked = false;
    for (int i = 0; i < kEnqTries && !acked && !m_stop; ++i) {
      if (i > 0 || !enq_written) WriteByte(kAbiEnq);
      acked = AwaitAck();
    }
    if (!acked) {
      Result(-2);
      return;
    }
    Write(frame);
    const int answer = ReadByte(2000);
    if (answer == kAbiEnq) {
      // No answer to our frame, and the server wants to send: its ENQ is
      // served next.
      m_pushback = answer;
      Result(-1);
      return;
    }
    Result(answer);
  }
  void Result(int r) {
    std::lock_guard<std::mutex> g(m_lock);
    m_results.push_back(r);
  }

  void Run() {
    while (!m_stop) {
      Bytes inject;
      Outgoing out;
      bool have_out = false;
      bool collide = false;
      {
        std::lock_guard<std::mutex> g(m_lock);
        inject.swap(m_inject);
        if (!m_outgoing.empty()) {
          collide = m_outgoing.front().collide;
          out = m_outgoing.front();
        }
        // A server's ENQ already read is served before we send ourselves.
        have_out = !m_outgoing.empty() && !collide && m_pushback < 0;
        if (have_out) m_outgoing.pop_front();
      }
      Write(inject);
      if (have_out) {
        SendFrame(out.frame, false);
        continue;
      }
      if (collide) {
        // Only the server's ENQ comes unasked: ours goes out before we
        // read it, and both sides ask at once.
        if (!LineHasInput(10)) continue;
        {
          std::lock_guard<std::mutex> g(m_lock);
          m_outgoing.pop_front();
        }
        WriteByte(kAbiEnq);
        SendFrame(out.frame, true);
        continue;
      }
      const int b = ReadByte(10);
      if (b != kAbiEnq) continue;
      ++m_enqs;
      if (m_enq_answer.load() != Answer::kAck) continue;
      WriteByte(kAbiAck);
      ReceiveFrame();
    }
  }

  int m_master = -1;
  int m_slave = -1;
  int m_pushback = -1;  // panel thread only
  std::string m_path;
  std::atomic<bool> m_stop{false};
  std::atomic<Answer> m_enq_answer{Answer::kAck};
  std::atomic<Answer> m_frame_answer{Answer::kAck};
  std::atomic<int> m_enqs{0};
  mutable std::mutex m_lock;
  std::vector<Bytes> m_frames;
  std::vector<int> m_results;
  std::deque<Outgoing> m_outgoing;
  Bytes m_inject;
  std::thread m_thread;
};
