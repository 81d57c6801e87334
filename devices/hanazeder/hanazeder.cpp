// CQuorvan_Hanazeder: the socket's life and publishing a module's values;
// see hanazeder.h.
#include "devices/hanazeder/hanazeder.h"

#include "foundation/log.h"
#include "settings/settings.h"

CQuorvan_Hanazeder::CQuorvan_Hanazeder(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_HANAZEDER) {}

CQuorvan_Hanazeder::~CQuorvan_Hanazeder() { close(); }

int CQuorvan_Hanazeder::start() {
  close();
  m_config = g_settings.m_hanazeder_config.Get();
  if (m_config->m_use_it == 0) return 0;
  m_receiver.Allow("quorvan_hanazeder.ini", "m_allowed_sender", m_config->m_allowed_sender);
  return open(1, 0, "Hanazeder");
}

int CQuorvan_Hanazeder::close() {
  if (!m_name.empty()) log_printf("Hanazeder::close()\n");
  // The worker first: it opens the socket again when it is gone.
  CQuorvan_DAEMOND::close();
  m_receiver.Stop();
  return 1;
}

void CQuorvan_Hanazeder::keep_listening() {
  m_receiver.KeepRunning(Host().Clock().MonotonicMs(), m_config->m_port,
                          [this](const uint8_t* data, std::size_t size) { On_Datagram(data, size); });
}

void CQuorvan_Hanazeder::Thread_Init() { keep_listening(); }

void CQuorvan_Hanazeder::Thread_Cycle() {
  CQuorvan_DAEMOND::Thread_Cycle();
  if (m_stop_request.load() == 0) keep_listening();
}

void CQuorvan_Hanazeder::On_Datagram(const uint8_t* data, std::size_t size) {
  HanazederDatagram d;
  if (parse_hanazeder_datagram(data, size, d) != HanazederParse::kOk) {
    m_drops.Drop(0, "Hanazeder::datagram of %zu bytes ignored, expected %zu\n", size, kHanazederDatagramSize);
    return;
  }
  // Controllers broadcast every module; those not configured here are
  // someone else's.
  const HanazederUnit* module = nullptr;
  for (const HanazederUnit& m : m_config->units) {
    if (m.modul_nr == d.module) {
      module = &m;
      break;
    }
  }
  if (module == nullptr) return;
  uint8_t sender[3];
  Host().SenderAddress(sender);
  auto publish = [&](const EibUnit& unit, double value) {
    TelegramRecord t;
    if (unit.Eis_Typ != 0 && EibUnit_Write_Telegram(unit, value, sender, t)) Route(t);
  };
  for (int i = 0; i < kHanazederIo; ++i) {
    publish(module->eib_unit_dig_io[i], hanazeder_digital(d, i));
    publish(module->eib_unit_analog_io[i], hanazeder_analog(d, i));
  }
}
