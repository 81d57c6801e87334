// CQuorvan_DMX: the channel commands and the opening of the line; see dmx.h.
// The line is used by the worker only; the 1 s tick just runs down the
// reopen hold-off (and at release 5.308 asks the worker for the resend of
// every channel).
#include "bus/dmx/dmx.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/log.h"
#include "foundation/release.h"
#include "foundation/saturate.h"
#include "settings/settings.h"

namespace {

// Levels that never reached the interface at `port` and never will: one
// line with their count, said wherever they are dropped. The data is lost:
// an error, whatever its words.
void say_unsent_dropped(const char* port, std::size_t count) {
  if (count == 0) return;
  log_printf_at(qv::LogPriority::kError, "DMX::close - channels whose level never reached the DMX interface %s: %zu\n",
                port, count);
}

}  // namespace

CQuorvan_DMX::CQuorvan_DMX(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_DMX) {
  Use_Send_Stage({"the DMX channels", "the DMX interface"});
}

CQuorvan_DMX::~CQuorvan_DMX() { close(); }

int CQuorvan_DMX::Level(const EibUnit& unit) {
  const int level = qv::saturate_cast<int>(EibUnit_Get_Value(unit));
  return level < 0 ? 0 : (level > 255 ? 255 : level);
}

int CQuorvan_DMX::start() {
  close();
  const auto config = Host().Settings().m_dmx_config.Get();
  // The interface the kept levels were meant for.
  const std::shared_ptr<const DmxConfig> before = std::atomic_exchange(&m_line_config, config);
  if (config->m_use_it == 0) {
    Stay_Closed("m_use_it=0");
    say_unsent_dropped(before->m_comm_port, Unsent());
    m_units.clear();
    m_unsent.clear();
    return 1;
  }
  // The channels start without a level, but a level that has not reached
  // the interface yet stays with its channel when the channel keeps its
  // place and its address; the others are dropped, and said.
  std::vector<EibUnit> units = config->channels;
  std::vector<uint8_t> unsent(units.size(), 0);
  std::size_t dropped = Unsent();
  for (std::size_t i = 0; i < units.size() && i < m_units.size() && i < m_unsent.size(); ++i) {
    if (m_unsent[i] == 0 || std::memcmp(units[i].Addr_Write, m_units[i].Addr_Write, sizeof units[i].Addr_Write) != 0)
      continue;
    std::memcpy(units[i].Value, m_units[i].Value, sizeof units[i].Value);
    units[i].Valid = 1;
    unsent[i] = 1;
    --dropped;
  }
  say_unsent_dropped(before->m_comm_port, dropped);
  m_units = std::move(units);
  m_unsent = std::move(unsent);
  Reopen_Reset();
  m_resend = false;
  return open(1, 0, "DMX");
}

// After the worker: at the program's stop it sets the channels that wait,
// on the line.
void CQuorvan_DMX::Close_Own() { m_serial.Close(); }

// A level that never reached the interface goes with its channel to the
// next run; the stop has none.
bool CQuorvan_DMX::Held_At_Stop() {
  const std::size_t unsent = Unsent();
  std::fill(m_unsent.begin(), m_unsent.end(), 0);
  // The stop fails with it.
  say_unsent_dropped(std::atomic_load(&m_line_config)->m_comm_port, unsent);
  return unsent == 0;
}

std::size_t CQuorvan_DMX::Unsent() const {
  std::size_t unsent = 0;
  for (uint8_t u : m_unsent) unsent += u;
  return unsent;
}

void CQuorvan_DMX::Thread_OnTimer_1s() {
  CQuorvan_DAEMOND::Thread_OnTimer_1s();
  if (qv::kRelease5308) m_resend = true;
}

// Without a line (no port configured) a channel still takes its value.
void CQuorvan_DMX::Thread_OnNetvar(TelegramRecord tgm) { Line_Send(tgm); }

bool CQuorvan_DMX::For_Line(const TelegramRecord& tgm) const {
  // A read asks for the value and carries none: it must not set the
  // channel (to 0). Responses carry the value and set it like writes.
  if (tgm.cmd == CMD_READ) return false;
  const std::shared_ptr<const DmxConfig> config = std::atomic_load(&m_line_config);
  if (config->m_comm_port[0] == '\0') return false;
  for (const EibUnit& unit : config->channels)
    if (EibUnit_Match(unit, tgm.dst_addr)) return true;
  return false;
}

bool CQuorvan_DMX::Line_Up() const { return m_serial.IsOpen(); }

LineSend CQuorvan_DMX::Line_Send(const TelegramRecord& tgm) {
  if (tgm.cmd == CMD_READ) return LineSend::kSent;
  const bool has_port = std::atomic_load(&m_line_config)->m_comm_port[0] != '\0';
  bool unsent = false;
  for (std::size_t i = 0; i < m_units.size(); ++i) {
    EibUnit& unit = m_units[i];
    if (!EibUnit_Match(unit, tgm.dst_addr)) continue;
    std::memcpy(unit.Value, tgm.data, sizeof unit.Value);
    unit.Valid = 1;
    // A closed line: the level goes with the others once it is open again.
    // Without a port it never goes, and nobody waits for it.
    if (!has_port) continue;
    m_unsent[i] = 1;
    SetChannel(static_cast<int>(i), Level(unit));
    unsent = unsent || m_unsent[i] != 0;
  }
  // A level that did not go out stays its channel's and goes with the
  // others when the line opens again; at the program's stop the base counts
  // it, as it never will.
  return unsent ? LineSend::kFailed : LineSend::kSent;
}

void CQuorvan_DMX::Thread_Cycle() {
  CQuorvan_DAEMOND::Thread_Cycle();
  if (m_resend.exchange(false)) UpdateAll(false);
  const std::shared_ptr<const DmxConfig> config = std::atomic_load(&m_line_config);
  if (m_serial.IsOpen() || config->m_comm_port[0] == '\0' || m_stop_request.load() == 1 || !Reopen_Due()) return;
  Reopen_Tried();
  m_serial.Open("DMX::", config->m_comm_port, static_cast<unsigned>(config->m_baudrate), config->m_databit,
                config->m_stopbit, config->m_parity);
  SetChannelCount(static_cast<int>(m_units.size()));
  UpdateAll(!qv::kRelease5308);
}

bool CQuorvan_DMX::write(const char* text) {
  const int size = static_cast<int>(std::strlen(text));
  if (m_serial.Write(text, size) != size) {
    // A device that is gone (pulled, no such device, an I/O error on a
    // hung-up line) never takes a write again, at any release: its line is
    // closed, and the cycle opens it anew once the interface is back and
    // sends it every level. Release 5.308 keeps the line through any other
    // failed write, which a full line may give for a moment.
    if (m_serial.Failed()) m_serial.Close();
    return false;
  }
  // The interface answers every command with one byte, which says nothing
  // we use.
  uint8_t reply;
  m_serial.Read(&reply, 1, 1);
  return true;
}

bool CQuorvan_DMX::SetChannel(int channel, int level) {
  if (!m_serial.IsOpen()) return false;
  if (channel > kMaxChannel) {
    log_printf("DMX::CHANNEL %d OUT OF RANGE 0..%d\n", channel, kMaxChannel);
    m_unsent[static_cast<std::size_t>(channel)] = 0;  // it never will
    return false;
  }
  char text[32];
  std::snprintf(text, sizeof text, "C%03dL%03d", channel, level);
  const bool written = write(text);
  if (written || qv::kRelease5308) {
    if (written) m_unsent[static_cast<std::size_t>(channel)] = 0;
    return written;
  }
  log_printf("DMX::ERROR WRITE\n");
  m_serial.Close();
  return false;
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
