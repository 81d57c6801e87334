// CQuorvan_HERZD: the read-and-publish step of the worker; see herzd.h.
#include "devices/herz/herzd.h"

#include <cstring>

#include "devices/common/device_units.h"
#include "devices/common/serial_bytes.h"
#include "foundation/eis_codec.h"
#include "foundation/log.h"
#include "settings/settings.h"

namespace {

// Misses counted back to back; any byte that arrives sets the count to 0 again.
constexpr int kMissesInARow = 22;
// Pieces 0 and 1 of a HERZ line go out as text into units of the text type
// when they are shorter than this.
constexpr std::size_t kHerzTextChars = 14;

// publish_herz indexes m_units with piece numbers, so the two counts must match to keep that index
// in range.
static_assert(HerzConfig::kUnits == kHerzUnitCount, "one unit per piece");

// Any value other than 1 reads as HERZ; Read_Reading turns away values other than 0 and 1 before
// using this.
HerzFormat format_of(int protocol) { return protocol == 1 ? HerzFormat::kFroeling : HerzFormat::kHerz; }

}  // namespace

// The port is opened by the start; a port that went away is tried again
// after the pause.
CQuorvan_HERZD::CQuorvan_HERZD(CDaemonHost& host) : CSerialDeviceDaemon(host, FROM_HERZ, Reopen::kAfterPause) {}

CQuorvan_HERZD::~CQuorvan_HERZD() { close(); }

// Closes first, so a second start begins clean; with m_fuse_it at 0 it returns 0 and opens neither
// the port nor the worker.
int CQuorvan_HERZD::start() {
  close();
  m_config = g_settings.m_herz_config.Get();
  if (m_config->m_fuse_it == 0) return 0;
  // Each start replaces the units with the configured ones, so values kept for change checks do
  // not survive a restart.
  std::memcpy(m_units, m_config->Units, sizeof m_units);
  // Replaces the HERZ assembler set by the member initializer with one for the configured format.
  m_line = LineAssembler(herz_line_options(format_of(m_config->m_protokoll)));
  Open_Line();
  Request_Refresh();
  return open(1, 0, "HERZD");
}

bool CQuorvan_HERZD::Open_Line() {
  const HerzConfig& c = *m_config;
  return m_serial.Open("CQuorvan_HERZD::", c.m_comm_port, static_cast<unsigned>(c.m_baudrate), c.m_databit,
                       c.stopbit, c.m_parity) == 1;
}

void CQuorvan_HERZD::Publish(bool refresh) {
  if (format_of(m_config->m_protokoll) == HerzFormat::kHerz) {
    publish_herz(m_line.Line());
  } else {
    publish_froeling(m_line.Line(), refresh);
  }
}

// Returns kData once a whole line is assembled; a part line left over from the previous call is
// dropped by the Reset.
CSerialDeviceDaemon::Reading CQuorvan_HERZD::Read_Reading() {
  const int protocol = m_config->m_protokoll;
  if (protocol != 0 && protocol != 1) return Reading::kIdle;
  const HerzFormat format = format_of(protocol);
  const char* tag = format == HerzFormat::kHerz ? "HERZ" : "FROELING";
  m_line.Reset();
  int misses = 0;
  int index = 0;
  for (;;) {
    uint8_t b;
    switch (read_device_byte(m_serial, b, 0, m_stop_request)) {
      case DeviceByte::kStopped: return Reading::kSilent;
      case DeviceByte::kFailed: return Reading::kFailed;
      case DeviceByte::kMiss:
        if (++misses >= kMissesInARow) return Reading::kSilent;
        continue;
      case DeviceByte::kByte: break;
    }
    misses = 0;
    if (g_settings.m_daemon_config.LogHerz.load() != 0) log_printf("%s::got %02d: %c-0x%02X\n", tag, index, b, b);
    ++index;
    if (m_line.Push(b) == LineAssembler::Event::kLine) return Reading::kData;
  }
}

// Only units with a write address reach the bus.
void CQuorvan_HERZD::send(const TelegramRecord& t) {
  if (Address_Is_Set(t.dst_addr)) Route(t);
}

void CQuorvan_HERZD::publish_herz(std::string_view line) {
  HerzLine parsed;
  // The result is not checked: a header line still publishes the pieces before the header, and an
  // empty line gives count 0, so nothing is published.
  parse_herz_line(line.data(), line.size(), parsed);
  uint8_t src[3];
  Host().SenderAddress(src);
  for (int i = 0; i < parsed.count; ++i) {
    EibUnit& unit = m_units[i];
    const HerzPiece& piece = parsed.pieces[i];
    EibUnit_Set_Value(unit, piece.value);
    // The unit's value is already set above, even for a unit whose type is 0; such a unit is never
    // sent.
    if (unit.Eis_Typ == 0) continue;
    TelegramRecord t;
    Netvar_From_Value(t, CMD_WRITE, unit.Addr_Write, src, piece.value, unit.Eis_Typ);
    // A short text in piece 0 or 1 replaces the numeric encoding with its zero-padded bytes:
    // "V3.1" is sent as 4 bytes, while a 14-character piece keeps the number.
    if (i < 2 && unit.Eis_Typ == EIS_TEXT && piece.text.size() < kHerzTextChars) {
      std::memset(t.data, 0, sizeof t.data);
      std::memcpy(t.data, piece.text.data(), piece.text.size());
    }
    send(t);
  }
}

void CQuorvan_HERZD::publish_froeling(std::string_view line, bool refresh) {
  FroelingField field;
  if (parse_froeling_line(line.data(), line.size(), field) != FroelingParse::kOk) return;
  // The table indexes run from 0 to 26, so they stay inside m_units.
  EibUnit& unit = m_units[field.index];
  bool changed;
  if (field.is_text) {
    uint8_t value[kEibUnitValueSize];
    Text_To_Value(field.text.data(), field.text.size(), kEibUnitValueSize, value);
    changed = Unit_Take_Bytes(unit, value);
  } else {
    changed = Unit_Take_Value(unit, field.value);
  }
  // A refresh sends the unit even when its value did not change.
  if (unit.Eis_Typ == 0 || !(changed || refresh)) return;
  uint8_t src[3];
  Host().SenderAddress(src);
  TelegramRecord t;
  send(EibUnit_To_Netvar(t, unit, CMD_WRITE, src));
}
