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

CQuorvan_SONOS::CQuorvan_SONOS(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_SONOS) {}

int CQuorvan_SONOS::start() {
  close();
  const auto config = Host().Settings().m_sonos_config.Get();
  {
    std::lock_guard<std::mutex> lock(m_pending_lock);
    m_pending.reset();
  }
  if (config->m_use_it == 0) return 0;
  auto entries = std::make_shared<const std::vector<SonosCmdEntry>>(config->entries);
  {
    std::lock_guard<std::mutex> lock(m_pending_lock);
    m_pending = std::move(entries);
  }
  return open(1, 0, "SONOS");
}

int CQuorvan_SONOS::close() {
  log_printf("SONOS::close()\n");
  m_stop_send = true;
  CQuorvan_DAEMOND::close();
  return 1;
}

void CQuorvan_SONOS::Thread_Init() {
  std::shared_ptr<const std::vector<SonosCmdEntry>> entries;
  {
    std::lock_guard<std::mutex> lock(m_pending_lock);
    entries = m_pending;
  }
  m_stop_send = false;
  // Every start begins with each entry's previous value at 0.
  m_entries.clear();
  if (!entries) return;
  for (const SonosCmdEntry& e : *entries) m_entries.push_back(Entry{e, 0.0});
}

void CQuorvan_SONOS::Thread_OnNetvar(TelegramRecord tgm) {
  // A read carries no value: its zero data bytes would fake a falling edge.
  if (tgm.cmd == CMD_READ) return;
  for (Entry& e : m_entries) {
    EibUnit& unit = e.config.eib_unit;
    if (!EibUnit_Match(unit, tgm.dst_addr)) continue;
    std::memcpy(unit.Value, tgm.data, sizeof unit.Value);
    const double value = EibUnit_Get_Value(unit);
    if (edge_fires(e.config.m_flanke, e.last_value, value, tgm.cmd == CMD_WRITE)) doCmd(e.config, value);
    e.last_value = value;
  }
}

void CQuorvan_SONOS::send(const SonosCmdEntry& entry, const std::string& request) {
  send_text(kSend, qv::field_text(entry.m_str_ip), request, false, &m_stop_send);
}

void CQuorvan_SONOS::doCmd(const SonosCmdEntry& entry, double value) {
  const std::string ip = qv::field_text(entry.m_str_ip);
  const std::string option = qv::field_text(entry.m_str_option);
  std::string request;
  if (entry.m_cmd == kSonosOwnRequest) {
    switch (sonos_own_request(option, ip, request)) {
      case SonosOwnResult::kOk:
        send(entry, request);
        break;
      case SonosOwnResult::kEmpty:
        break;
      case SonosOwnResult::kMissingPlaceholder:
        log_printf("SONOS::doCmd error missing %%s/%%d in option\n");
        break;
    }
    return;
  }
  if (!sonos_build_request(entry.m_cmd, ip, sonos_volume(value), option, request)) {
    log_printf("SONOS::doCmd unknown command %d\n", entry.m_cmd);
    return;
  }
  send(entry, request);
  if (entry.m_cmd != kSonosPlayUri && entry.m_cmd != kSonosQueueUri) return;
  // A new source is switched on: sound on, then play, whatever became of
  // the first request.
  for (const int32_t follow_up : {kSonosUnmute, kSonosPlay}) {
    Host().Clock().SleepMs(kFollowUpPauseMs);
    if (m_stop_request.load() == 1) return;
    sonos_build_request(follow_up, ip, 0, option, request);
    send(entry, request);
  }
}
