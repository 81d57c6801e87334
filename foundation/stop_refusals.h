// The writes a door refused because the server had begun to stop (the
// host's Route_Written said no): the first is said at once, with what it
// was; the others are counted and said in one line when the door closes,
// so a stop costs a door two lines however much its writers send.
#pragma once

#include <atomic>
#include <cstdint>

namespace qv {

class StopRefusals {
 public:
  // One refused write; the line of the first is `fmt`. Any thread.
  void Refuse_Write(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // At the door's close: "<tag>::<n> more writes refused while the server
  // stopped" for those not said yet, then counts anew.
  void Say(const char* tag);
  // Refused since the start.
  uint64_t Count() const { return m_total.load(); }

 private:
  std::atomic<uint64_t> m_total{0};
  std::atomic<uint64_t> m_unsaid{0};
  std::atomic<bool> m_said_first{false};
};

}  // namespace qv
