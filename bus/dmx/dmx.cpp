// CQuorvan_DMX: the channel commands and the opening of the line; see dmx.h.
// The line is used by the worker only; the 1 s tick just runs down the
// reopen hold-off (and at release 5.308 asks the worker for the resend of
// every channel).
#include "bus/dmx/dmx.h"

#include <cstdio>
#include <cstring>

#include "foundation/log.h"
#include "foundation/release.h"
#include "foundation/saturate.h"
#include "settings/settings.h"

namespace {

constexpr int kReopenHoldOffS = 10;

}  // namespace

CQuorvan_DMX::CQuorvan_DMX(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_DMX) {}

CQuorvan_DMX::~CQuorvan_DMX() { close(); }

int CQuorvan_DMX::Level(const EibUnit& unit) {
  const int level = qv::saturate_cast<int>(EibUnit_Get_Value(unit));
  return level < 0 ? 0 : (level > 255 ? 255 : level);
}

int CQuorvan_DMX::start() {
  close();
  const auto config = Host().Settings().m_dmx_config.Get();
  if (config->m_use_it == 0) return 1;
  m_settings = *config;
  m_units = config->channels;
  m_reopen = 0;
  m_resend = false;
  return open(1, 0, "DMX");
}

int CQuorvan_DMX::close() {
  CQuorvan_DAEMOND::close();
  m_reopen = 0;
  m_serial.Close();
  return 1;
}

void CQuorvan_DMX::Thread_OnTimer_1s() {
  CQuorvan_DAEMOND::Thread_OnTimer_1s();
  int32_t r = m_reopen.load();
  while (r > 0 && !m_reopen.compare_exchange_weak(r, r - 1)) {
  }
  if (qv::kRelease5308) m_resend = true;
}

void CQuorvan_DMX::Thread_OnNetvar(TelegramRecord tgm) {
  // A read asks for the value and carries none: it must not set the
  // channel (to 0). Responses carry the value and set it like writes.
  if (tgm.cmd == CMD_READ) return;
  for (std::size_t i = 0; i < m_units.size(); ++i) {
    EibUnit& unit = m_units[i];
    if (!EibUnit_Match(unit, tgm.dst_addr)) continue;
    std::memcpy(unit.Value, tgm.data, sizeof unit.Value);
    unit.Valid = 1;
    SetChannel(static_cast<int>(i), Level(unit));
  }
}

void CQuorvan_DMX::Thread_Cycle() {
  CQuorvan_DAEMOND::Thread_Cycle();
  if (m_resend.exchange(false)) UpdateAll(false);
  if (m_serial.IsOpen() || m_settings.m_comm_port[0] == '\0' || m_stop_request.load() == 1 || m_reopen.load() != 0) {
    return;
  }
  m_reopen = kReopenHoldOffS;
  m_serial.Open("DMX::", m_settings.m_comm_port, static_cast<unsigned>(m_settings.m_baudrate), m_settings.m_databit,
                m_settings.m_stopbit, m_settings.m_parity);
  SetChannelCount(static_cast<int>(m_units.size()));
  UpdateAll(!qv::kRelease5308);
}

bool CQuorvan_DMX::write(const char* text) {
  const int size = static_cast<int>(std::strlen(text));
  if (m_serial.Write(text, size) != size) return false;
  // The interface answers every command with one byte, which says nothing
  // we use.
  uint8_t reply;
  m_serial.Read(&reply, 1, 1);
  return true;
}

void CQuorvan_DMX::SetChannel(int channel, int level) {
  if (!m_serial.IsOpen()) return;
  if (channel > kMaxChannel) {
    log_printf("DMX::CHANNEL %d OUT OF RANGE 0..%d\n", channel, kMaxChannel);
    return;
  }
  char text[32];
  std::snprintf(text, sizeof text, "C%03dL%03d", channel, level);
  if (write(text) || qv::kRelease5308) return;
  log_printf("DMX::ERROR WRITE\n");
  m_serial.Close();
}

void CQuorvan_DMX::SetChannelCount(int count) {
  if (!m_serial.IsOpen()) return;
  char text[32];
  std::snprintf(text, sizeof text, "N%03d", count > kMaxChannel ? kMaxChannel : count);
  if (!qv::kRelease5308) log_printf("DMX::SET DMX CHANNELS: %s\n", text);
  if (!write(text) && !qv::kRelease5308) m_serial.Close();
}

void CQuorvan_DMX::UpdateAll(bool log) {
  if (!m_serial.IsOpen()) return;
  if (log) log_printf("DMX::UPDATE DMX...\n");
  for (std::size_t i = 0; i < m_units.size() && m_serial.IsOpen(); ++i) {
    if (m_units[i].Valid) SetChannel(static_cast<int>(i), Level(m_units[i]));
  }
  if (log) log_printf("DMX::UPDATE DMX...OK\n");
}
