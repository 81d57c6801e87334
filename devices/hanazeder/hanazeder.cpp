// CQuorvan_Hanazeder: the socket's life and publishing a module's values;
// see hanazeder.h.
#include "devices/hanazeder/hanazeder.h"

#include "settings/module_file_names.h"
#include "settings/settings.h"

CQuorvan_Hanazeder::CQuorvan_Hanazeder(CDaemonHost& host)
    : CUdpDeviceDaemon(host, FROM_HANAZEDER, "Hanazeder", kHanazederDatagramSize) {}

CQuorvan_Hanazeder::~CQuorvan_Hanazeder() { close(); }

int CQuorvan_Hanazeder::start() {
  // Closing first stops the reader, so m_config is swapped while nothing publishes from it.
  close();
  m_config = Host().Settings().m_hanazeder_config.Get();
  if (m_config->m_use_it == 0) {
    Stay_Closed("m_use_it=0");
    return 0;
  }
  return Listen(m_config->m_port, kHanazederFileName, "m_allowed_sender", m_config->m_allowed_sender);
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
  // The first configured entry with the datagram's module number wins; later entries with the same
  // number are never used.
  for (const HanazederUnit& m : m_config->units) {
    if (m.modul_nr == d.module) {
      module = &m;
      break;
    }
  }
  if (module == nullptr) return;
  uint8_t sender[3];
  Host().SenderAddress(sender);
  // A unit with Eis_Typ 0 is skipped, and a telegram is routed only when EibUnit_Write_Telegram
  // fills one in.
  auto publish = [&](const EibUnit& unit, double value) {
    TelegramRecord t;
    if (unit.Eis_Typ != 0 && EibUnit_Write_Telegram(unit, value, sender, t)) Route(t);
  };
  // All ten digital and ten analog values are offered on every datagram. Nothing here compares
  // them with the previous datagram.
  for (int i = 0; i < kHanazederIo; ++i) {
    publish(module->eib_unit_dig_io[i], hanazeder_digital(d, i));
    publish(module->eib_unit_analog_io[i], hanazeder_analog(d, i));
  }
}
