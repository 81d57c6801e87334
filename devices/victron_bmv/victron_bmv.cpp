// CQuorvan_Victron_BMV: the read-and-publish step of the worker; see
// victron_bmv.h.
#include "devices/victron_bmv/victron_bmv.h"

#include <cstring>
#include <string>

#include "devices/common/device_units.h"
#include "devices/common/serial_bytes.h"
#include "foundation/log.h"
#include "settings/settings.h"

namespace {

// The serial layer's index for 19200 baud, passed as it stands to Open.
constexpr unsigned kBaudIndex19200 = 8;
// Counted over the whole line and not reset by a byte: the 22nd miss before the line feed ends the
// reading.
constexpr int kMissesPerLine = 22;

// m_units and m_values are walked with the same index in Publish.
static_assert(kVictronUnits == kBmvEntries, "one unit per value");

}  // namespace

CQuorvan_Victron_BMV::CQuorvan_Victron_BMV(CDaemonHost& host)
    : CSerialDeviceDaemon(host, FROM_VICTRON_BMV, Reopen::kAtOnce) {}

CQuorvan_Victron_BMV::~CQuorvan_Victron_BMV() { close(); }

int CQuorvan_Victron_BMV::start() {
  // The worker is stopped before the settings and units are replaced; with UseIt 0 the daemon
  // stays closed and start returns 0.
  close();
  m_config = g_settings.m_victron_bmv_config.Get();
  if (m_config->UseIt == 0) return 0;
  // The worker's own copies: Unit_Take_Value can keep per-unit state in them without touching the
  // shared settings.
  std::memcpy(m_units, m_config->Units, sizeof m_units);
  return open(1, 0, "VICTRON_BMV");
}

int CQuorvan_Victron_BMV::close() {
  log_printf("VICTRON_BMV::close()\n");
  return CSerialDeviceDaemon::close();
}

bool CQuorvan_Victron_BMV::Open_Line() {
  return m_serial.Open("CQuorvan_Victron_BMV::", m_config->m_str_comm_port, kBaudIndex19200, 1, 0, 0) != 0;
}

CSerialDeviceDaemon::Reading CQuorvan_Victron_BMV::Read_Reading() {
  // A line left half read by an earlier failed reading is dropped, so each reading starts at the
  // beginning of a line.
  m_line.Reset();
  int misses = 0;
  for (;;) {
    uint8_t b;
    switch (read_device_byte(m_serial, b, 0, m_stop_request)) {
      case DeviceByte::kFailed:
      // A stop is reported as a failed reading too.
      case DeviceByte::kStopped: return Reading::kFailed;
      case DeviceByte::kMiss:
        if (++misses >= kMissesPerLine) return Reading::kFailed;
        continue;
      case DeviceByte::kByte: break;
    }
    switch (m_line.Push(b)) {
      case LineAssembler::Event::kMore: continue;
      case LineAssembler::Event::kOverflow:
        log_printf("VICTRON_BMV::read_line: too many chrs read\n");
        return Reading::kFailed;
      case LineAssembler::Event::kLine:
        if (g_settings.m_daemon_config.LogVictronBMV.load() != 0) {
          const std::string text(m_line.Line());
          log_printf("%s\n", text.c_str());
        }
        // The line stays in m_line, where Publish reads it next.
        return Reading::kData;
    }
  }
}

void CQuorvan_Victron_BMV::Publish(bool refresh) {
  const std::string_view line = m_line.Line();
  BmvField field;
  // A line that does not parse changes no value, but the units are still walked, so a refresh is
  // sent all the same; "SOC\t995" sets m_values[3] to 995.
  if (parse_bmv_line(line.data(), line.size(), field) == BmvParse::kOk) m_values[field.entry] = field.value;
  uint8_t src[3];
  Host().SenderAddress(src);
  for (int i = 0; i < kBmvEntries; ++i) {
    EibUnit& unit = m_units[i];
    if (!EibUnit_Has_Address(unit)) continue;
    // Units whose encoded value did not change are skipped, except on a refresh, when every unit
    // with an address is written.
    if (!Unit_Take_Value(unit, m_values[i]) && !refresh) continue;
    TelegramRecord t;
    Route(EibUnit_To_Netvar(t, unit, CMD_WRITE, src));
  }
}
