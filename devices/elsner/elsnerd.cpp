// CQuorvan_ELSNERD: the read-and-publish step of the worker; see elsnerd.h.
#include "devices/elsner/elsnerd.h"

#include <cstring>
#include <string>

#include "devices/common/device_units.h"
#include "devices/common/serial_bytes.h"
#include "foundation/eis_codec.h"
#include "foundation/log.h"
#include "settings/settings.h"

namespace {

constexpr int kByteTimeoutMs = 4000;
// With a 4 s timeout per read, 22 misses mean 88 s without a single byte before the reading fails.
constexpr int kMissesInARow = 22;
// A field goes out as text into a unit of the text type when it is no
// longer than this.
constexpr std::size_t kTextFieldChars = 13;

// Field i is published through m_units[i], so the 20 fields of layout G must find 20 units.
static_assert(SerialConfig::kUnits == kElsnerUnitCount, "one unit per field");

bool log_wetter() { return g_settings.m_daemon_config.LogWetter.load() != 0; }
bool log_wetter_hex() { return g_settings.m_daemon_config.LogWetterHex.load() != 0; }

}  // namespace

CQuorvan_ELSNERD::CQuorvan_ELSNERD(CDaemonHost& host) : CSerialDeviceDaemon(host, FROM_ELSNER, Reopen::kAtOnce) {}

CQuorvan_ELSNERD::~CQuorvan_ELSNERD() { close(); }

int CQuorvan_ELSNERD::start() {
  // Closing first stops the worker before m_config and the unit copies are replaced under it.
  close();
  m_config = g_settings.m_serial_config.Get();
  if (m_config->m_fuse_it == 0) return 0;
  // The worker keeps its own copies because Unit_Take_Value and Unit_Take_Bytes change the units
  // as values are published.
  std::memcpy(m_units, m_config->Units, sizeof m_units);
  m_receiver.Reset();
  return open(1, 0, "ELSNERD");
}

bool CQuorvan_ELSNERD::Open_Line() {
  const SerialConfig& c = *m_config;
  return m_serial.Open("ELSNERD::", c.m_comm_port, static_cast<unsigned>(c.m_baudrate), c.m_databit, c.stopbit,
                       c.m_parity) != 0;
}

CSerialDeviceDaemon::Reading CQuorvan_ELSNERD::Read_Reading() {
  // Each reading starts from an empty receiver. Any byte that arrives resets the miss count, so
  // only consecutive silences add up.
  m_receiver.Reset();
  int misses = 0;
  for (;;) {
    uint8_t b;
    switch (read_device_byte(m_serial, b, kByteTimeoutMs, m_stop_request)) {
      case DeviceByte::kFailed:
      case DeviceByte::kStopped: return Reading::kFailed;
      case DeviceByte::kMiss:
        if (++misses >= kMissesInARow) return Reading::kFailed;
        continue;
      case DeviceByte::kByte: break;
    }
    misses = 0;
    if (log_wetter_hex()) {
      const int index = static_cast<int>(m_receiver.Received()) - 1;
      // A zero byte is shown as "00" so that no NUL character is written into the log line.
      if (b == 0) {
        log_printf("ELSNERD::got %02d: 00 0x%02X\n", index, b);
      } else {
        log_printf("ELSNERD::got %02d: %c 0x%02X\n", index, b, b);
      }
    }
    switch (m_receiver.Push(b)) {
      case ElsnerReceiver::Event::kMore: continue;
      // Both the good and the failed endings dump what was stored before returning, so the log
      // shows the characters the decision was made on.
      case ElsnerReceiver::Event::kTelegram: dump(); return Reading::kData;
      case ElsnerReceiver::Event::kTooShort:
      case ElsnerReceiver::Event::kRunaway: dump(); return Reading::kFailed;
    }
  }
}

void CQuorvan_ELSNERD::dump() const {
  // Nothing is logged unless LogWetter is set. LogWetterHex adds a hex line before the text line.
  if (m_receiver.Received() == 0 || !log_wetter()) return;
  const uint8_t* data = m_receiver.Stored();
  const std::size_t size = m_receiver.StoredSize();
  if (log_wetter_hex()) log_hex_line("<-ELSNERD:", data, static_cast<unsigned>(size));
  // The stored characters carry no terminator, so they are copied into a std::string before being
  // printed with %s.
  const std::string text(reinterpret_cast<const char*>(data), size);
  log_printf("<-ELSNERD: %s\n", text.c_str());
}

void CQuorvan_ELSNERD::Publish(bool refresh) {
  const uint8_t* data = m_receiver.Stored();
  const std::size_t size = m_receiver.StoredSize();
  // The name is only used in log lines: "v1" for layout W, "v2" for G.
  const char* name = elsner_layout(data, size) == ElsnerLayout::kW ? "parse_elsner_v1" : "parse_elsner_v2";
  if (log_wetter()) log_printf("ELSNERD::%s\n", name);
  ElsnerTelegram telegram;
  switch (parse_elsner_telegram(data, size, telegram)) {
    case ElsnerParse::kOk: break;
    case ElsnerParse::kBadChecksum: log_printf("ELSNERD::%s() - wrong checksum\n", name); return;
    case ElsnerParse::kTooShort:
      log_printf("ELSNERD::%s() - telegram too short: %u characters\n", name, static_cast<unsigned>(size));
      return;
  }
  uint8_t src[3];
  // One sender address is fetched per telegram and shared by every unit it publishes.
  Host().SenderAddress(src);
  for (int i = 0; i < telegram.count; ++i) {
    const std::string_view field = telegram.fields[i];
    EibUnit& unit = m_units[i];
    double v;
    // A field without a value (empty or '?') and a unit with Eis_Typ 0 are skipped. Such a unit
    // keeps its old value and nothing is sent for it.
    if (!elsner_field_value(field, v) || unit.Eis_Typ == 0) continue;
    bool changed;
    if (unit.Eis_Typ == EIS_TEXT) {
      uint8_t value[kEibUnitValueSize];
      // A field longer than 13 characters is passed with length 0 rather than cut. With the widths
      // in elsner_telegram.cpp (at most 5), every field fits.
      Text_To_Value(field.data(), field.size() <= kTextFieldChars ? field.size() : 0, kTextFieldChars, value);
      changed = Unit_Take_Bytes(unit, value);
    } else {
      changed = Unit_Take_Value(unit, v);
    }
    // An unchanged value goes out only on a refresh, and never for a unit without an address. A
    // steady temperature between refreshes sends nothing.
    if (!(changed || refresh) || !EibUnit_Has_Address(unit)) continue;
    TelegramRecord t;
    Route(EibUnit_To_Netvar(t, unit, CMD_WRITE, src));
  }
}
