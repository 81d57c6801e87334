// CQuorvan_SENTIOTEC: the sauna threads, their exchanges with the
// controllers and the telegrams that reach the units; see sentiotec.h.
#include "devices/sentiotec/sentiotec.h"

#include <cstring>

#include "devices/common/device_units.h"
#include "devices/common/text_fields.h"
#include "foundation/log.h"
#include "foundation/saturate.h"
#include "foundation/sleep.h"
#include "settings/settings.h"

namespace {

constexpr int kFirstByteMs = 600;
constexpr int kNextByteMs = 40;
constexpr int kAfterWriteMs = 5;
constexpr int kRetryPauses = 30;  // x 100 ms
constexpr int kLeaveWaitMs = 2000;

bool trace_on(const CDaemonHost& host) { return host.Settings().m_daemon_config.SENTIOTEC.load() != 0; }

// CR and LF as the two characters "\r" and "\n", for the trace.
std::string shown(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// The line of one sauna, used by its thread only.
class CQuorvan_SENTIOTEC::Line {
 public:
  Line(const Sauna& sauna, const SentiotecConfig& config, const CDaemonHost& host)
      : m_number(sauna.number), m_port(sauna.port), m_config(config), m_host(host) {}

  bool Open() {
    return m_serial.Open("SENTIOTEC::", m_port.c_str(), static_cast<unsigned>(m_config.m_baudrate), m_config.m_databit,
                         m_config.stopbit, m_config.m_parity) == 1;
  }
  void Close() { m_serial.Close(); }
  bool IsOpen() const { return m_serial.IsOpen(); }

  // Sends a command and reads its reply: the first byte may take 600 ms,
  // each further byte 40 ms. No reply, or a line that fails, closes the
  // port. False also for a reply that contains "UNKNOWN" (the port stays
  // open).
  bool Exchange(const char* command, std::string& reply) {
    reply.clear();
    if (trace_on(m_host)) log_printf("->SENTIOTEC(%d)::%s", m_number, command);
    if (m_serial.IsOpen()) m_serial.Write(command, static_cast<int>(std::strlen(command)));
    qv::sleep_ms(kAfterWriteMs);

    char buffer[kSaunaReplySize];
    std::size_t size = 0;
    for (;;) {
      if (!m_serial.IsOpen()) return false;
      const int n = m_serial.WaitRead(buffer + size, static_cast<int>(sizeof buffer - 1 - size),
                                      size == 0 ? kFirstByteMs : kNextByteMs);
      if (n < 0 || (n == 0 && size == 0)) {
        log_printf("SENTIOTEC::ERROR READ DATA: %s\n", m_port.c_str());
        m_serial.Close();
        return false;
      }
      if (n == 0) break;
      size += static_cast<std::size_t>(n);
      if (size >= sizeof buffer - 1) {
        log_printf("SENTIOTEC::ERROR READ DATA: %s\n", m_port.c_str());
        break;
      }
    }
    reply.assign(qv::text_until_nul(buffer, size));
    if (trace_on(m_host)) log_printf("<-SENTIOTEC(%d)::%s\n", m_number, shown(reply).c_str());
    return sauna_reply_known(reply);
  }

 private:
  int m_number;
  std::string m_port;
  const SentiotecConfig& m_config;
  const CDaemonHost& m_host;
  CSerial m_serial;
};

CQuorvan_SENTIOTEC::CQuorvan_SENTIOTEC(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_SENTIOTEC) {
  Use_Send_Stage({"the saunas", "a sauna's controller"});
}

CQuorvan_SENTIOTEC::~CQuorvan_SENTIOTEC() { close(); }

int CQuorvan_SENTIOTEC::start() {
  close();
  const std::shared_ptr<const SentiotecConfig> config = Host().Settings().m_sentiotec_config.Get();
  std::atomic_store(&m_config, config);
  if (config->UseIt == 0) {
    Stay_Closed("UseIt=0");
    return 0;
  }
  if (config->saunas.empty()) {
    log_printf("SENTIOTEC::no units configurated\n");
    Stay_Closed("no sauna");
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(m_lock);
    for (std::size_t n = 0; n < config->saunas.size(); ++n) {
      const SentiotecSauna& record = config->saunas[n];
      auto sauna = std::make_shared<Sauna>();
      sauna->number = static_cast<int>(n);
      sauna->port = record.m_str_comm_port;
      std::memcpy(sauna->units, record.Units, sizeof sauna->units);
      // Sections left out of the file all default to the same port: one
      // thread serves a line, the others stay idle.
      for (const auto& earlier : m_saunas) {
        if (!sauna->port.empty() && sauna->port == earlier->port) {
          log_printf_at(qv::LogPriority::kWarning,
                        "SENTIOTEC::SAUNA_%d: port %s already served by SAUNA_%d, left idle\n", sauna->number,
                        sauna->port.c_str(), earlier->number);
          sauna->port.clear();
          break;
        }
      }
      m_saunas.push_back(std::move(sauna));
    }
  }
  for (auto& sauna : m_saunas) set_connected(*sauna, false, false);
  m_republish_period = config->ZyklischSenden;
  m_republish = config->ZyklischSenden;
  m_stop = 0;
  const int opened = open(1, 0, "SENTIOTEC");
  for (auto& sauna : m_saunas) {
    Sauna* s = sauna.get();
    m_running.Begin();
    m_threads.emplace_back([this, s] { thread_serial(*s); });
  }
  return opened;
}

int CQuorvan_SENTIOTEC::close() {
  log_printf("SENTIOTEC::close()\n");
  // The worker first: at the program's stop it hands what waits to the
  // sauna threads, which still run.
  const int result = CQuorvan_DAEMOND::close();
  m_stop = 1;
  // Every thread watches the stop flag within 600 ms; they are waited for
  // whatever it takes, since the list they work on goes next.
  if (!m_running.Join(kLeaveWaitMs)) log_printf("SENTIOTEC::wait_thread_leave ERROR still running\n");
  for (std::thread& t : m_threads) t.join();
  m_threads.clear();
  m_stop = 0;
  m_republish = 0;
  std::lock_guard<std::mutex> g(m_lock);
  m_saunas.clear();
  return result;
}

void CQuorvan_SENTIOTEC::send(const EibUnit& unit) {
  if (!EibUnit_Has_Address(unit)) return;
  uint8_t src[3];
  Host().SenderAddress(src);
  TelegramRecord t;
  Route(EibUnit_To_Netvar(t, unit, CMD_WRITE, src));
}

void CQuorvan_SENTIOTEC::answer(Sauna& sauna, LineSend r) {
  if (!sauna.handed || sauna.result) return;
  sauna.result = r;
  m_handed.notify_all();
}

void CQuorvan_SENTIOTEC::set_connected(Sauna& sauna, bool connected, bool tried) {
  EibUnit unit;
  {
    std::lock_guard<std::mutex> g(m_lock);
    EibUnit_Set_Value(sauna.units[0], connected ? 1 : 0);
    unit = sauna.units[0];
    sauna.connected = connected;
    if (tried) sauna.tried = true;
    // A write handed to a controller that does not answer is not written.
    if (!connected) answer(sauna, LineSend::kNoLink);
  }
  send(unit);  // every time, changed or not
  // The writes that wait for the saunas' first attempts may go now.
  if (tried) Wake_Worker();
}

void CQuorvan_SENTIOTEC::take_value(Sauna& sauna, int unit, double value) {
  EibUnit copy;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!Unit_Take_Value(sauna.units[unit], value)) return;
    copy = sauna.units[unit];
  }
  send(copy);
}

void CQuorvan_SENTIOTEC::take_bytes(Sauna& sauna, int unit, const uint8_t (&value)[kEibUnitValueSize]) {
  EibUnit copy;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!Unit_Take_Bytes(sauna.units[unit], value)) return;
    copy = sauna.units[unit];
  }
  send(copy);
}

void CQuorvan_SENTIOTEC::Thread_OnTimer_1s() {
  CQuorvan_DAEMOND::Thread_OnTimer_1s();
  int32_t left = m_republish.load();
  if (left <= 0) return;
  if (!m_republish.compare_exchange_strong(left, left - 1) || left - 1 > 0) return;
  std::vector<EibUnit> units;
  {
    std::lock_guard<std::mutex> g(m_lock);
    for (const auto& sauna : m_saunas)
      for (const EibUnit& u : sauna->units)
        if (EibUnit_Has_Address(u)) units.push_back(u);
  }
  m_republish = m_republish_period.load();
  for (const EibUnit& u : units) send(u);
}

void CQuorvan_SENTIOTEC::Thread_OnNetvar(TelegramRecord tgm) {
  // A read asks for the value and carries none.
  if (tgm.cmd == CMD_READ) return;
  std::lock_guard<std::mutex> g(m_lock);
  for (auto& sauna : m_saunas) {
    for (EibUnit& unit : sauna->units) {
      if (!EibUnit_Match(unit, tgm.dst_addr)) continue;
      std::memcpy(unit.Value, tgm.data, sizeof unit.Value);
      break;
    }
  }
}

bool CQuorvan_SENTIOTEC::For_Line(const TelegramRecord& tgm) const {
  if (tgm.cmd != CMD_WRITE) return false;
  const std::shared_ptr<const SentiotecConfig> config = std::atomic_load(&m_config);
  for (const SentiotecSauna& sauna : config->saunas)
    for (const EibUnit& unit : sauna.Units)
      if (EibUnit_Match(unit, tgm.dst_addr)) return true;
  return false;
}

bool CQuorvan_SENTIOTEC::Line_Up() const {
  std::lock_guard<std::mutex> g(m_lock);
  bool any = false;
  for (const auto& sauna : m_saunas) {
    if (!sauna->tried) return false;
    any = any || sauna->connected;
  }
  return any;
}

LineSend CQuorvan_SENTIOTEC::Line_Send(const TelegramRecord& tgm) {
  // Each sauna with a unit of the address takes the value; those whose
  // controller answers get the write.
  std::vector<std::shared_ptr<Sauna>> targets;
  {
    std::lock_guard<std::mutex> g(m_lock);
    for (auto& sauna : m_saunas) {
      for (EibUnit& unit : sauna->units) {
        if (!EibUnit_Match(unit, tgm.dst_addr)) continue;
        std::memcpy(unit.Value, tgm.data, sizeof unit.Value);
        targets.push_back(sauna);
        break;
      }
    }
  }
  // Kept across a re-initialisation that took its unit away.
  if (targets.empty()) return LineSend::kNoTarget;
  LineSend result = LineSend::kSent;
  for (const auto& sauna : targets) {
    std::unique_lock<std::mutex> g(m_lock);
    LineSend r = LineSend::kNoLink;
    if (sauna->connected) {
      sauna->write = tgm;
      sauna->handed = true;
      sauna->result.reset();
      m_handed.notify_all();
      // The thread takes it after its current exchange, or answers when
      // its controller no longer does or it ends.
      m_handed.wait(g, [&] { return sauna->result.has_value(); });
      r = *sauna->result;
      sauna->handed = false;
      sauna->result.reset();
    }
    if (r == LineSend::kNoLink) {
      result = r;
    } else if (r == LineSend::kFailed && result == LineSend::kSent) {
      result = r;
    }
  }
  return result;
}

void CQuorvan_SENTIOTEC::thread_serial(Sauna& sauna) {
  log_printf("SENTIOTEC::thread_serial: %d - enter\n", sauna.number);
  const std::shared_ptr<const SentiotecConfig> config = std::atomic_load(&m_config);
  Line line(sauna, *config, Host());
  while (m_stop.load() == 0) {
    bool connected = false;
    if (!sauna.port.empty()) {
      if (!line.Open()) {
        log_printf("SENTIOTEC::ERROR OPEN SERAIL PORT: %s\n", sauna.port.c_str());
      } else {
        std::string reply;
        connected = line.Exchange("get sauna\r\n", reply) && sauna_reply_usable(reply);
        if (!connected) line.Close();
      }
    }
    set_connected(sauna, connected, true);
    if (!connected) {
      line.Close();
      for (int i = 0; i < kRetryPauses && m_stop.load() == 0; ++i) qv::sleep_ms(100);
      continue;
    }
    serve(line, sauna);
    // The controller stopped answering: what is handed now is not written.
    set_connected(sauna, false, true);
  }
  line.Close();
  {
    std::lock_guard<std::mutex> g(m_lock);
    sauna.connected = false;
    answer(sauna, LineSend::kNoLink);
  }
  m_running.Leave();
  log_printf("SENTIOTEC::thread_serial: %d - leave\n", sauna.number);
}

void CQuorvan_SENTIOTEC::serve(Line& line, Sauna& sauna) {
  int cursor = 0;
  while (m_stop.load() == 0) {
    cursor = poll_step(line, sauna, cursor);
    if (!line.IsOpen()) return;
    TelegramRecord write;
    bool pending = false;
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (sauna.handed && !sauna.result) {
        write = sauna.write;
        pending = true;
      }
    }
    if (pending) execute(line, sauna, write);
    if (!line.IsOpen()) return;
  }
}

int CQuorvan_SENTIOTEC::poll_step(Line& line, Sauna& sauna, int cursor) {
  if (cursor >= kSaunaUnits) cursor = 0;
  const SaunaItem& item = sauna_item(cursor);
  bool failed = false;
  if (item.query != nullptr) failed = !query(line, sauna, cursor);
  return sauna_next_cursor(cursor, failed);
}

bool CQuorvan_SENTIOTEC::query(Line& line, Sauna& sauna, int unit) {
  const SaunaItem& item = sauna_item(unit);
  std::string reply;
  if (!line.Exchange(item.query, reply) || !sauna_reply_usable(reply)) return false;
  switch (item.kind) {
    case SaunaKind::kOnOff: take_value(sauna, unit, sauna_reply_on(reply) ? 1 : 0); break;
    case SaunaKind::kNumber: take_value(sauna, unit, sauna_reply_number(reply)); break;
    case SaunaKind::kMode: take_value(sauna, unit, sauna_reply_temp_mode(reply) ? 1 : 0); break;
    case SaunaKind::kTimerSplit: {
      const int minutes = qv::saturate_cast<int>(sauna_reply_number(reply));
      take_value(sauna, unit, minutes / 60);
      take_value(sauna, unit + 1, minutes % 60);
      break;
    }
    case SaunaKind::kStatus:
    case SaunaKind::kInfo: {
      uint8_t value[kEibUnitValueSize];
      {
        std::lock_guard<std::mutex> g(m_lock);
        std::memcpy(value, sauna.units[unit].Value, sizeof value);
      }
      if (item.kind == SaunaKind::kStatus) {
        sauna_status_value(reply, value);
      } else {
        sauna_info_value(reply, value);
      }
      take_bytes(sauna, unit, value);
      break;
    }
    case SaunaKind::kConfig: {
      SaunaConfigValues config;
      sauna_config_values(reply, config);
      for (int i = 0; i < config.count; ++i) take_value(sauna, kSaunaConfigFirst + i, config.values[i]);
      break;
    }
    case SaunaKind::kNone:
    case SaunaKind::kPairSecond: break;
  }
  return true;
}

void CQuorvan_SENTIOTEC::execute(Line& line, Sauna& sauna, const TelegramRecord& write) {
  int unit = -1;
  double value = 0;
  double partner = 0;
  {
    std::lock_guard<std::mutex> g(m_lock);
    for (int j = 0; j < kSaunaUnits; ++j) {
      if (!EibUnit_Match(sauna.units[j], write.dst_addr)) continue;
      unit = j;
      break;
    }
    if (unit >= 0) {
      // The value the user wrote, not the unit's: a poll reply since may
      // have overwritten that.
      value = Unit_Value_Of(sauna.units[unit], write.data);
      const SaunaKind kind = sauna_item(unit).kind;
      if (kind == SaunaKind::kTimerSplit) partner = EibUnit_Get_Value(sauna.units[unit + 1]);
      if (kind == SaunaKind::kPairSecond) partner = EibUnit_Get_Value(sauna.units[unit - 1]);
    }
  }
  char command[128];
  if (unit < 0 || !sauna_write_command(unit, value, partner, command, sizeof command)) {
    // A unit without a write command: nothing goes on the line.
    std::lock_guard<std::mutex> g(m_lock);
    answer(sauna, LineSend::kSent);
    return;
  }
  std::string reply;
  line.Exchange(command, reply);
  // No answer closed the port (said by the exchange): the write failed.
  const bool answered = line.IsOpen();
  {
    std::lock_guard<std::mutex> g(m_lock);
    answer(sauna, answered ? LineSend::kSent : LineSend::kFailed);
  }
  if (answered) poll_step(line, sauna, unit);
}
