// CQuorvan_EKEY: publishing a datagram and the pulse;
// see ekey.h.
#include "devices/ekey/ekey.h"

#include "settings/module_file_names.h"
#include "settings/settings.h"

// The datagram size is handed to the UDP base, which receives the datagrams and passes them to
// On_Datagram.
CQuorvan_EKEY::CQuorvan_EKEY(CDaemonHost& host) : CUdpDeviceDaemon(host, FROM_EKEY, "EKEY", kEkeyDatagramSize) {}

CQuorvan_EKEY::~CQuorvan_EKEY() { close(); }

int CQuorvan_EKEY::start() {
  close();
  m_config = Host().Settings().m_ekey_config.Get();
  {
    // The pulse unit is set under the lock that the 1 s tick and On_Datagram also take. It is set
    // before the m_use_it check, so it is updated even when the daemon stays closed.
    CCriticalSection::Guard g(m_pulse_lock);
    m_pulse_unit = m_config->m_eib_unit_tgm_in_puls;
  }
  if (m_config->m_use_it == 0) {
    Stay_Closed("m_use_it=0");
    return 0;
  }
  return Listen(m_config->m_port, kEkeyFileName, "m_allowed_sender", m_config->m_allowed_sender);
}

void CQuorvan_EKEY::publish(const EibUnit& unit, double value) {
  uint8_t sender[3];
  Host().SenderAddress(sender);
  TelegramRecord t;
  // A telegram is routed only when EibUnit_Write_Telegram could build one for the unit and value.
  if (EibUnit_Write_Telegram(unit, value, sender, t)) Route(t);
}

void CQuorvan_EKEY::On_Datagram(const uint8_t* data, std::size_t size) {
  EkeyDatagram d;
  // A datagram the parser refuses publishes nothing and leaves the pulse as it was.
  if (parse_ekey_datagram(data, size, d) != EkeyParse::kOk) {
    m_drops.Drop(0, "EKEY::datagram of %zu bytes refused\n", size);
    return;
  }
  const EkeyConfig& c = *m_config;
  publish(c.m_eib_unit_version, d.version);
  publish(c.m_eib_unit_cmd, d.command);
  publish(c.m_eib_unit_terminal_id, d.terminal_id);
  publish(c.m_eib_unit_relay_id, d.relay_id);
  publish(c.m_eib_unit_user_id, d.user_id);
  publish(c.m_eib_unit_finger, d.finger);
  publish(c.m_eib_unit_name, d.name);
  publish(c.m_eib_unit_personal_id, d.personal_id);
  // The countdown reset and the rising pulse happen under one lock, so the tick cannot publish 0
  // between them. Each datagram restarts the countdown, so a burst gives a single fall after the
  // last datagram.
  CCriticalSection::Guard g(m_pulse_lock);
  m_pulse_countdown = kPulseTicks;
  publish(m_pulse_unit, 1);
}

void CQuorvan_EKEY::Thread_OnTimer_1s() {
  CQuorvan_DAEMOND::Thread_OnTimer_1s();
  CCriticalSection::Guard g(m_pulse_lock);
  // A countdown already at or below zero means no pulse is pending. Example: at 2, one tick leaves
  // 1 and the next reaches 0, which publishes 0.
  if (m_pulse_countdown <= 0) return;
  if (--m_pulse_countdown == 0) publish(m_pulse_unit, 0);
}
