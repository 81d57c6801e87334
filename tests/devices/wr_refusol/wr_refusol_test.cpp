// The Refusol daemon against inverters on a pseudo-terminal: units are
// asked in their own interval (a negative one never), a value goes out
// when it changes and once per unit after each cyclic period, a cut reply
// is refused, and a reply left over from an earlier request is never
// taken for the next unit.
#include "devices/wr_refusol/wr_refusol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

#include "devices/wr_refusol/refusol_frame.h"
#include "settings/settings.h"
#include "tests/devices/device_test_units.h"
#include "tests/support/log_capture.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_for.h"

namespace {

// Inverters: answer each request with the value of its parameter number;
// `extra` sends a second reply after the next one, `cut` cuts the next one.
class Inverters {
 public:
  const char* Name() const { return m_pty.Name(); }
  void Set(uint16_t param, uint32_t value) {
    std::lock_guard<std::mutex> g(m_lock);
    m_values[param] = value;
  }
  int Requests(uint16_t param) {
    std::lock_guard<std::mutex> g(m_lock);
    return m_requests[param];
  }
  std::atomic<bool> extra{false};
  std::atomic<bool> cut{false};

 private:
  static std::vector<uint8_t> Reply(uint16_t param, uint32_t value) {
    std::vector<uint8_t> r(kRefusolFrameSize, 0);
    r[0] = 0x02;
    r[1] = 22;
    r[3] = static_cast<uint8_t>(0x50 | (param >> 8));
    r[4] = static_cast<uint8_t>(param);
    for (int i = 0; i < 4; ++i) r[7 + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    uint8_t x = 0;
    for (std::size_t i = 0; i + 1 < r.size(); ++i) x ^= r[i];
    r.back() = x;
    return r;
  }
  void Take(int fd, const uint8_t* data, std::size_t size) {
    m_partial.insert(m_partial.end(), data, data + size);
    while (m_partial.size() >= kRefusolFrameSize) {
      const uint16_t param = static_cast<uint16_t>(((m_partial[3] & 0x0F) << 8) | m_partial[4]);
      m_partial.erase(m_partial.begin(), m_partial.begin() + kRefusolFrameSize);
      std::vector<uint8_t> out;
      {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_requests[param];
        out = Reply(param, m_values[param]);
      }
      if (cut.exchange(false)) out.resize(12);
      if (extra.exchange(false)) {
        const std::vector<uint8_t> stale = Reply(param, 999);
        out.insert(out.end(), stale.begin(), stale.end());
      }
      if (::write(fd, out.data(), out.size()) < 0) return;
    }
  }

  std::mutex m_lock;
  std::map<uint16_t, uint32_t> m_values;
  std::map<uint16_t, int> m_requests;
  std::vector<uint8_t> m_partial;
  PtyPair m_pty{[this](int fd, const uint8_t* data, std::size_t size) { Take(fd, data, size); }};
};

WrRefusolUnit Unit(uint16_t param, int interval, uint8_t sub) {
  WrRefusolUnit u{};
  u.wr_id = 1;
  u.param_id = param;
  u.interval = interval;
  u.eib_unit = Device_Unit(11, 4, 0, sub);
  return u;
}

TEST(WrRefusol, UnitsInTheirIntervalChangesOnceAndCutOrStaleRepliesRefused) {
  RecordingHost host;
  Inverters inverters;
  inverters.Set(1, 300);
  inverters.Set(2, 5);
  WrRefusolConfig c{};
  c.m_use_it = 1;
  Set_Text(c.m_comm_port, inverters.Name());
  c.m_baudrate = 6;
  c.m_databit = 1;
  c.m_sleeptime = 0;
  c.m_zyklisch_senden = 2;
  c.units = {Unit(1, 200, 1), Unit(2, -1, 2), Unit(3, 200, 3)};
  host.settings.m_wr_refusol_config.Set(c);

  LogCapture log;
  CQuorvan_WR_REFUSOL daemon(host);
  ASSERT_EQ(daemon.start(), 1);
  ASSERT_TRUE(Wait_Ticking(daemon, [&] { return inverters.Requests(1) >= 4; }));
  EXPECT_EQ(inverters.Requests(2), 0) << "interval -1";
  ASSERT_EQ(Routed_To(host, 4, 0, 1).size(), 1u);
  EXPECT_EQ(Telegram_Value(Routed_To(host, 4, 0, 1)[0]), 300);
  EXPECT_TRUE(Routed_To(host, 4, 0, 3).empty()) << "0, as the unit held";

  // The cyclic period: each unit's next good reply goes out once.
  daemon.Thread_OnTimer_1s();
  daemon.Thread_OnTimer_1s();
  const int asked = inverters.Requests(1);
  ASSERT_TRUE(Wait_Ticking(daemon, [&] { return inverters.Requests(1) >= asked + 3; }));
  EXPECT_EQ(Routed_To(host, 4, 0, 1).size(), 2u);
  EXPECT_EQ(Routed_To(host, 4, 0, 3).size(), 1u);

  // A cut reply, then two replies for one request: neither the cut one nor
  // the stale second one is taken.
  inverters.Set(1, 301);
  inverters.cut = true;
  ASSERT_TRUE(Wait_Ticking(daemon, [&] { return log.Contains("WR_REFUSOL::frame error - reply too short: 12"); }));
  inverters.extra = true;
  ASSERT_TRUE(Wait_Ticking(daemon, [&] { return Routed_To(host, 4, 0, 1).size() == 3; }));
  const int later = inverters.Requests(3);
  ASSERT_TRUE(Wait_Ticking(daemon, [&] { return inverters.Requests(3) >= later + 2; }));
  for (const TelegramRecord& t : host.Telegrams()) EXPECT_NE(Telegram_Value(t), 999);
  EXPECT_EQ(Telegram_Value(Routed_To(host, 4, 0, 1)[2]), 301);
  daemon.close();
}

}  // namespace
