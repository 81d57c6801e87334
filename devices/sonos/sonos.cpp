// CQuorvan_SONOS: the trigger test of the entries and the requests of one
// entry; see sonos.h.
#include "devices/sonos/sonos.h"

#include <cstring>
#include <string>

#include "devices/sonos/sonos_request.h"
#include "foundation/fixed_text.h"
#include "foundation/log.h"
#include "services/command_texts/command_texts.h"
#include "settings/settings.h"

namespace {

// The player's answer is not read; the socket is closed at once.
const TextSend kSend{"SONOS::", "PutData sendto - Error", kTextConnectTimeoutMs, 0, false};

}  // namespace

CQuorvan_SONOS::CQuorvan_SONOS(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_SONOS) {
  Use_Send_Stage({"the Sonos players", "a player's link"});
}

int CQuorvan_SONOS::start() {
  close();
  const auto config = Host().Settings().m_sonos_config.Get();
  std::shared_ptr<const std::vector<SonosCmdEntry>> entries;
  if (config->m_use_it != 0) entries = std::make_shared<const std::vector<SonosCmdEntry>>(config->entries);
  {
    std::lock_guard<std::mutex> lock(m_pending_lock);
    m_pending = entries;
  }
  if (!entries) {
    Stay_Closed("m_use_it=0");
    return 0;
  }
  m_reached = true;
  return open(1, 0, "SONOS");
}

int CQuorvan_SONOS::close() {
  log_printf("SONOS::close()\n");
  return CQuorvan_DAEMOND::close();
}

void CQuorvan_SONOS::Thread_Init() {
  std::shared_ptr<const std::vector<SonosCmdEntry>> entries;
  {
    std::lock_guard<std::mutex> lock(m_pending_lock);
    entries = m_pending;
  }
  // Every start begins with each entry's previous value at 0.
  m_entries.clear();
  if (!entries) return;
  for (const SonosCmdEntry& e : *entries) m_entries.push_back(Entry{e, 0.0});
}

bool CQuorvan_SONOS::For_Line(const TelegramRecord& tgm) const {
  if (tgm.cmd == CMD_READ) return false;
  std::shared_ptr<const std::vector<SonosCmdEntry>> entries;
  {
    std::lock_guard<std::mutex> lock(m_pending_lock);
    entries = m_pending;
  }
  if (!entries) return false;
  for (const SonosCmdEntry& e : *entries)
    if (EibUnit_Match(e.eib_unit, tgm.dst_addr)) return true;
  return false;
}

LineSend CQuorvan_SONOS::Line_Send(const TelegramRecord& tgm) {
  // A read carries no value: its zero data bytes would fake a falling edge.
  if (tgm.cmd == CMD_READ) return LineSend::kSent;
  bool matched = false;
  bool reached = true;
  for (Entry& e : m_entries) {
    EibUnit& unit = e.config.eib_unit;
    if (!EibUnit_Match(unit, tgm.dst_addr)) continue;
    matched = true;
    std::memcpy(unit.Value, tgm.data, sizeof unit.Value);
    const double value = EibUnit_Get_Value(unit);
    if (edge_fires(e.config.m_flanke, e.last_value, value, tgm.cmd == CMD_WRITE) && !doCmd(e.config, value))
      reached = false;
    e.last_value = value;
  }
  // No entry of its unit: kept across a re-initialisation that took the
  // entry away.
  if (!matched) return LineSend::kNoTarget;
  return reached ? LineSend::kSent : LineSend::kNoLink;
}

bool CQuorvan_SONOS::send(const SonosCmdEntry& entry, const std::string& request) {
  const bool sent = send_text(kSend, qv::field_text(entry.m_str_ip), request, false, &Cut_Short_Flag());
  // A player reached again: the next pass says what did not reach one.
  if (m_reached.exchange(sent) != sent && sent) Wake_Worker();
  return sent;
}

bool CQuorvan_SONOS::doCmd(const SonosCmdEntry& entry, double value) {
  const std::string ip = qv::field_text(entry.m_str_ip);
  const std::string option = qv::field_text(entry.m_str_option);
  std::string request;
  if (entry.m_cmd == kSonosOwnRequest) {
    switch (sonos_own_request(option, ip, request)) {
      case SonosOwnResult::kOk:
        return send(entry, request);
      case SonosOwnResult::kEmpty:
        break;
      case SonosOwnResult::kMissingPlaceholder:
        log_printf("SONOS::doCmd error missing %%s/%%d in option\n");
        break;
    }
    return true;
  }
  if (!sonos_build_request(entry.m_cmd, ip, sonos_volume(value), option, request)) {
    log_printf("SONOS::doCmd unknown command %d\n", entry.m_cmd);
    return true;
  }
  bool reached = send(entry, request);
  if (entry.m_cmd != kSonosPlayUri && entry.m_cmd != kSonosQueueUri) return reached;
  // A new source is switched on: sound on, then play, whatever became of
  // the first request.
  for (const int32_t follow_up : {kSonosUnmute, kSonosPlay}) {
    // A close ends the pause, and the program's stop bounds it.
    Pause_After_Send(static_cast<int>(kFollowUpPauseMs));
    if (Cut_Short()) return false;
    sonos_build_request(follow_up, ip, 0, option, request);
    if (!send(entry, request)) reached = false;
  }
  return reached;
}
