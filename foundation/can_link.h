// The CAN link of the board, behind a small interface so that a test can
// put an in-process bus in its place. The board's link is SocketCAN: a raw
// socket bound to a named interface ("can0"). The loopback bus joins any
// number of endpoints in one process: a frame sent by one endpoint reaches
// every other open endpoint, so a test's node simulator and the daemon
// under test talk as they would on the wire. The platform (platform.h)
// hands out the link to use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/sockets.h"
#include "foundation/wake_event.h"

struct can_frame;  // <linux/can.h>

// One classic CAN frame: an 11-bit (or, extended, 29-bit) identifier, a
// remote-request flag and up to 8 data bytes.
struct CanFrame {
  uint32_t id = 0;
  bool extended = false;
  bool remote = false;
  uint8_t dlc = 0;  // 0..8
  uint8_t data[8] = {};
};

inline constexpr uint32_t kCanStandardIdMask = 0x7FFu;
inline constexpr uint32_t kCanExtendedIdMask = 0x1FFFFFFFu;
inline constexpr uint8_t kCanMaxDlc = 8;

// True when the frame can go on the wire: dlc at most 8 and the identifier
// within its width.
bool can_frame_valid(const CanFrame& frame);
// SocketCAN's frame from ours; false (nothing written) for an invalid one.
bool can_frame_to_socketcan(const CanFrame& frame, struct can_frame& out);
// Ours from SocketCAN's; false for an error frame or a length above 8. The
// eight data bytes are copied as received, whatever the length says.
bool can_frame_from_socketcan(const struct can_frame& in, CanFrame& out);

class CCanLink {
 public:
  virtual ~CCanLink();
  // Opens the named interface; false on failure, with the failed call in
  // err ("socket", "SIOCGIFINDEX", "bind"). An open link is closed first.
  virtual bool Open(const char* interface, qv::NetError* err = nullptr) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // 1 when the frame went out, 0 when the link is closed or the frame is
  // invalid (EINVAL in err), -1 when sending failed (errno in err).
  virtual int Send(const CanFrame& frame, qv::NetError* err = nullptr) = 0;
  // Waits at most timeout_ms (< 0: no limit) for one frame: 1 got it, 0
  // nothing came (or a frame that is not a data or remote frame was
  // dropped, or Wake was called), -1 the link is closed or failed.
  virtual int Receive(CanFrame& frame, int timeout_ms, qv::NetError* err = nullptr) = 0;
  // Ends a Receive under way, or the next one, with 0: for a reader that
  // is being stopped. A Close wakes a Receive as well.
  virtual void Wake() = 0;
};

// The board's link: a raw SocketCAN socket.
class CSocketCanLink : public CCanLink {
 public:
  CSocketCanLink() = default;
  ~CSocketCanLink() override;
  bool Open(const char* interface, qv::NetError* err = nullptr) override;
  void Close() override;
  bool IsOpen() const override;
  int Send(const CanFrame& frame, qv::NetError* err = nullptr) override;
  int Receive(CanFrame& frame, int timeout_ms, qv::NetError* err = nullptr) override;
  void Wake() override;

 private:
  // Held around each system call, never across a wait, so a Close from
  // another thread never frees a number that a send is about to use.
  mutable std::mutex m_lock;
  int m_fd = -1;
  // Ends a Receive's wait: poll does not notice a close from another thread.
  qv::WakeEvent m_wake;
};

// An in-process CAN bus for tests. Endpoints share the bus, so either may
// go first. Each endpoint keeps at most kQueueFrames
// frames that it has not received yet; further frames are dropped for it,
// as a real receiver drops what overflows its socket buffer.
class CCanLoopbackBus {
 public:
  static constexpr std::size_t kQueueFrames = 1024;

  CCanLoopbackBus();
  ~CCanLoopbackBus();
  CCanLoopbackBus(const CCanLoopbackBus&) = delete;
  CCanLoopbackBus& operator=(const CCanLoopbackBus&) = delete;

  // A new endpoint on this bus, closed until opened (any interface name).
  std::unique_ptr<CCanLink> Endpoint();

 private:
  class Link;
  struct Shared;
  std::shared_ptr<Shared> m_shared;
};
