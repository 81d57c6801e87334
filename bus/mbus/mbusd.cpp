// CQuorvan_MBUSD: the meter cycle, the exchanges on the serial line, the
// link-layer checks of a reply and the decoding of its records into units;
// see mbusd.h.
#include "bus/mbus/mbusd.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "bus/mbus/mbus_data.h"
#include "foundation/c_number.h"
#include "foundation/log.h"
#include "foundation/sleep.h"
#include "settings/eib_unit.h"
#include "settings/settings.h"

namespace {

bool log_mbus(const CDaemonHost& host) { return host.Settings().m_daemon_config.LogMbus.load() != 0; }

// Lost records named in one line; more are counted as "...".
constexpr int kLostListed = 8;

// The set-address command's data: the primary-address record 01 7A n.
constexpr uint8_t kSetAddressDif = 0x01;
constexpr uint8_t kSetAddressVif = 0x7A;

std::string format_line(const char* format, int a, int b = 0) {
  char line[96];
  std::snprintf(line, sizeof line, format, a, b);
  return line;
}

}  // namespace

CQuorvan_MBUSD::CQuorvan_MBUSD(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_MBUSD) {}

CQuorvan_MBUSD::~CQuorvan_MBUSD() { close(); }

int CQuorvan_MBUSD::start() {
  close();
  {
    // The count is zeroed before the meters are replaced, so the tick loops over nothing while
    // m_seconds and m_meters change.
    std::lock_guard<std::mutex> lock(m_seconds_lock);
    m_seconds_count = 0;
  }
  m_meters.clear();
  m_config = Host().Settings().m_mbus_config.Get();
  // With "m_fuse_it" zero the daemon is not opened, keeps no meters and the tick counts nothing.
  if (m_config->m_fuse_it == 0) return 0;
  m_meters = m_config->meters;
  {
    std::lock_guard<std::mutex> lock(m_seconds_lock);
    // make_unique value-initialises the counters to zero, so each meter is first read once its
    // Interval seconds have passed, not at once.
    m_seconds = std::make_unique<std::atomic<int32_t>[]>(m_meters.size());
    m_seconds_count = m_meters.size();
  }
  return open(1, 1, "MBUSD");
}

int CQuorvan_MBUSD::close() {
  // Closing the line first ends a read that waits for a silent meter.
  m_serial.Close();
  const int result = CQuorvan_DAEMOND::close();
  // Closed once more after the base close has returned, so a port the worker opened in between
  // does not stay open.
  m_serial.Close();
  return result;
}

void CQuorvan_MBUSD::OnNetvar(TelegramRecord, TelegramWriter) {}

void CQuorvan_MBUSD::Thread_OnTimer_1s() {
  std::lock_guard<std::mutex> lock(m_seconds_lock);
  // Seconds pass only while the worker runs; the lock keeps m_seconds and m_seconds_count matching
  // while start swaps them.
  if (m_thread_running.load() != 1) return;
  for (std::size_t i = 0; i < m_seconds_count; ++i) m_seconds[i].fetch_add(1);
}

void CQuorvan_MBUSD::Thread_Cycle() {
  CQuorvan_DAEMOND::Thread_Cycle();
  // Meters are served in configuration order, one read at a time, and a stop request ends the
  // round after the current meter; m_meters and m_seconds have the same length, both set by start.
  for (std::size_t i = 0; i < m_meters.size() && m_stop_request.load() == 0; ++i) {
    // Example: with Interval 60 a meter is skipped until the tick has counted 60 seconds for it.
    if (m_seconds[i].load() < m_meters[i].Interval) continue;
    Read_Meter(i);
    Pause_Unless_Stopped(Host().Clock(), kPauseAfterReadMs);
    // Reset only after the read and its pause, so the seconds those took do not count toward the
    // next interval.
    m_seconds[i] = 0;
  }
}

void CQuorvan_MBUSD::Thread_ON_DATA_READ_SERVER(int32_t typ, int32_t len, const uint8_t* data, int32_t sock) {
  if (typ != netmsg::Mbus_Request_Data && typ != netmsg::Mbus_Init_Baudrate && typ != netmsg::Mbus_Set_Node_Addr &&
      typ != netmsg::Mbus_Init_Node)
    return;
  // Each message needs at least four bytes; the first is the meter's index in the configuration,
  // not its bus address.
  if (len < 4 || data == nullptr) return;
  const std::size_t meter = data[0];
  const bool known = meter < m_meters.size();
  switch (typ) {
    case netmsg::Mbus_Request_Data:
      if (!known) return;
      // A nonzero data[1] replaces the meter's request control byte for this read and for every
      // later cycle read, since Read_Meter sends RequestCode; zero restores REQ_UD2.
      m_meters[meter].RequestCode = data[1] != 0 ? data[1] : kMbusReqUd2;
      Read_Meter(meter);
      return;
    case netmsg::Mbus_Init_Baudrate: {
      if (!known) return;
      const int id = m_meters[meter].Id;
      Exchange e;
      e.line = format_line("MBUSD::init baudrate: %d - \n", id);
      // data[1] goes out as the control byte of a short frame to the meter's own address.
      e.request = mbus_short_frame(data[1], static_cast<uint8_t>(id));
      e.pause_ms = kCommandPauseMs;
      e.no_answer_arg = id;
      Run_Exchange(meter, e);
      return;
    }
    case netmsg::Mbus_Set_Node_Addr: {
      if (!known) return;
      // data[1] is the address the frame goes to and data[2] the new primary address, carried in
      // the single record 01 7A n.
      const uint8_t record[3] = {kSetAddressDif, kSetAddressVif, data[2]};
      Exchange e;
      e.line = format_line("MBUSD::set node addr: %d to %d - ", data[1], data[2]);
      // Three data bytes are far below kMbusMaxData, so the build cannot fail here.
      mbus_long_frame(kMbusSndUd, data[1], kMbusCiDataSend, record, sizeof record, e.request);
      e.pause_ms = kCommandPauseMs;
      e.no_answer_arg = data[1];
      Run_Exchange(meter, e);
      return;
    }
    case netmsg::Mbus_Init_Node:
      if (known) {
        const int id = m_meters[meter].Id;
        Exchange e;
        e.line = format_line("MBUSD::init node: %d - \n", id);
        e.request = mbus_short_frame(kMbusSndNke, static_cast<uint8_t>(id));
        e.pause_ms = kCommandPauseMs;
        e.no_answer = QV_LOG_FORMAT("MBUSD::error no answer from meter:%d\n");
        e.no_answer_arg = id;
        Run_Exchange(meter, e);
      }
      // Answered whatever came of it, also for a meter that does not exist.
      Host().SendToClients(netmsg::Mbus_Init_Node_Ok, sock);
      return;
    default:
      return;
  }
}

void CQuorvan_MBUSD::Read_Meter(std::size_t meter) {
  // The cycle's read: a short frame with the meter's request code to its Id, no pause before the
  // reply, and the request line only with "LogMbus".
  const MbusMeterConfig& m = m_meters[meter];
  Exchange e;
  e.line = format_line("MBUSD::request data from id: %d\n", m.Id);
  e.line_verbose_only = true;
  e.request = mbus_short_frame(static_cast<uint8_t>(m.RequestCode), static_cast<uint8_t>(m.Id));
  e.no_answer_arg = m.Id;
  Run_Exchange(meter, e);
}

bool CQuorvan_MBUSD::Open_Port() {
  // Any open port is closed first; a result other than 1 from Open is a failure and always logged,
  // success only with "LogMbus".
  m_serial.Close();
  const MbusConfig& c = *m_config;
  if (m_serial.Open("MBUSD::", c.m_comm_port, static_cast<unsigned>(c.m_baudrate), c.m_databit, c.stopbit,
                    c.m_parity) != 1) {
    log_printf("MBUSD::init device \"%s\" - ERROR\n", c.m_comm_port);
    return false;
  }
  if (log_mbus(Host())) log_printf("MBUSD::init device \"%s\" - OK\n", c.m_comm_port);
  return true;
}

void CQuorvan_MBUSD::Run_Exchange(std::size_t meter, const Exchange& e) {
  // Every exchange runs open, log, write, trace the sent frame, pause, receive, handle the reply
  // or log the no-answer line, close; if the port cannot be opened nothing is sent or traced and
  // no no-answer line follows.
  if (!Open_Port()) return;
  const bool verbose = log_mbus(Host());
  if (verbose || !e.line_verbose_only) log_printf("%s", e.line.c_str());
  m_serial.Write(e.request.raw, e.request.raw_len);
  const std::string text = mbus_frame_text(e.request.raw, e.request.raw_len);
  if (verbose) log_printf("MBUS->: %s\n", text.c_str());
  Send_Trace(netmsg::Mbus_Tx_Trace, text);
  if (e.pause_ms > 0) Pause_Unless_Stopped(Host().Clock(), e.pause_ms);
  std::vector<uint8_t> reply;
  if (Receive(reply)) {
    On_Reply(meter, reply);
  } else {
    // Receive also returns false for a refused frame, so this line follows a bad reply as well as
    // silence.
    log_printf(e.no_answer, e.no_answer_arg);
  }
  m_serial.Close();
}

bool CQuorvan_MBUSD::Read_More(std::vector<uint8_t>& reply, int count) {
  const std::size_t have = reply.size();
  // The vector grows before the read and shrinks to what arrived, so after a short read it keeps
  // the partial bytes; a negative result from Read counts as no bytes.
  reply.resize(have + static_cast<std::size_t>(count));
  const int n = m_serial.Read(reply.data() + have, count, kReadTimeoutMs);
  const int got = n > 0 ? n : 0;
  reply.resize(have + static_cast<std::size_t>(got));
  if (got == count) return true;
  log_printf("MBUSD::error read, estimate %d, got %d bytes\n", count, got);
  return false;
}

bool CQuorvan_MBUSD::Receive(std::vector<uint8_t>& reply) {
  uint8_t first = 0;
  // The first byte alone decides the frame format; silence for kReadTimeoutMs ends the exchange
  // with false.
  if (m_serial.Read(&first, 1, kReadTimeoutMs) != 1) return false;
  const bool verbose = log_mbus(Host());
  if (verbose) log_printf("MBUSD::read message ...\n");
  reply.assign(1, first);
  switch (first) {
    case kMbusAck:
      if (verbose) log_printf("MBUSD::ACK\n");
      // A lone E5 counts as a reply only when mbus_parse accepts it as a frame of one byte.
      return Check_Frame(reply);
    case kMbusShortStart:
      // A meter never answers with a short frame: checked for its log lines.
      return Read_More(reply, 4) && Check_Frame(reply);
    case kMbusLongStart: {
      if (!Read_More(reply, 2)) return false;
      const uint8_t l1 = reply[1], l2 = reply[2];
      if (l1 != l2) {
        log_printf("MBUSD::error read, l1: %d != l2 %d\n", l1, l2);
        return false;
      }
      // L = 3 leaves no data: the rest is 68 C A CI CS 16, six bytes, and here the check's result
      // decides.
      if (l1 == 3) return Read_More(reply, 6) && Check_Frame(reply);
      // L up to 255: the whole frame fits the frame record (261 bytes).
      Read_More(reply, l1 + 3);
      Check_Frame(reply);
      if (verbose) {
        log_printf("MBUSD::read data ok, got %d bytes\n", static_cast<int>(reply.size()));
        log_printf("<-MBUS: %s\n", mbus_frame_text(reply.data(), reply.size()).c_str());
      }
      // Traced as received whatever the check found; decoding refuses a
      // damaged frame.
      return true;
    }
    default:
      log_printf("MBUSD::error unknown command: %x\n", first);
      return false;
  }
}

bool CQuorvan_MBUSD::Check_Frame(const std::vector<uint8_t>& reply) {
  // A short frame is refused whatever the parse found; only its checksum and stop byte are logged.
  MbusMessage m;
  const MbusCheck result = mbus_parse(reply.data(), reply.size(), m);
  switch (m.start) {
    case kMbusAck:
      return result == MbusCheck::kOk;
    case kMbusShortStart:
      if (result == MbusCheck::kOk || result == MbusCheck::kBadChecksum || result == MbusCheck::kBadStop) {
        if (m.cs != m.cs_calc) log_printf("MBUSD::error from_message, checksum_calc != m_cs\n");
        if (m.stop != kMbusStop) log_printf("MBUSD::error from_message, m_stop: %02x != 0x16\n", m.stop);
      }
      return false;
    case kMbusLongStart:
      switch (result) {
        case MbusCheck::kOk:
          return true;
        case MbusCheck::kSecondStart:
          log_printf("MBUSD::error from_message, m_field_START != 0x68\n");
          return false;
        case MbusCheck::kLengthMismatch:
          log_printf("MBUSD::error from_message, l1: %d != l2 %d\n", m.l1, m.l2);
          return false;
        case MbusCheck::kBadLength:
          log_printf("MBUSD::error from_message, impossible length L: %d\n", m.l1);
          return false;
        case MbusCheck::kTruncated:
          log_printf("MBUSD::error from_message, %d bytes of a frame of %d\n", static_cast<int>(reply.size()),
                     m.l1 + 6);
          return false;
        case MbusCheck::kBadChecksum:
        case MbusCheck::kBadStop:
          if (m.cs != m.cs_calc)
            log_printf("MBUSD::error from_message, checksum_calc: 0x%02x != m_cs: 0x%02x\n", m.cs_calc, m.cs);
          if (m.stop != kMbusStop) log_printf("MBUSD::error from_message, m_stop != 0x16\n");
          return false;
        // Results without a line of their own, such as bytes after the stop byte, are refused
        // silently.
        default:
          return false;
      }
    default:
      log_printf("MBUSD::error from_message, unknown start chr\n");
      return false;
  }
}

void CQuorvan_MBUSD::Send_Trace(int32_t typ, const std::string& text) {
  std::vector<uint8_t> payload(kTraceSize, 0);
  // The payload always has kTraceSize bytes; the text is cut to kTraceSize - 1 so the last byte
  // stays zero and ends the string.
  std::memcpy(payload.data(), text.data(), text.size() < kTraceSize - 1 ? text.size() : kTraceSize - 1);
  Host().SendToClients(typ, static_cast<int32_t>(payload.size()), payload.data(), 0);
}

void CQuorvan_MBUSD::On_Reply(std::size_t meter, const std::vector<uint8_t>& reply) {
  Send_Trace(netmsg::Mbus_Rx_Trace, mbus_frame_text(reply.data(), reply.size()));
  // A lone ACK, the answer to a command, is traced but neither compared with the address nor
  // decoded.
  if (reply.size() == 1 && reply[0] == kMbusAck) return;
  const int id = m_meters[meter].Id;
  // Byte 5 of a long frame is A, the address the meter sends; a difference is only logged and the
  // values are still decoded.
  const int address = reply.size() > 5 ? reply[5] : 0;
  if (address != id)
    log_printf("MBUSD::OnMBUSMessageRead - error m_units[num].m_nid: %d != id: %d\n", id, address);
  Decode_Values(meter, reply);
  Publish(meter);
}

void CQuorvan_MBUSD::Decode_Values(std::size_t meter, const std::vector<uint8_t>& reply) {
  MbusMessage frame;
  MbusFrameData data;
  // Parsed again: a long frame Receive passed despite a failed check stops here without a further
  // line.
  if (mbus_parse(reply.data(), reply.size(), frame) != MbusCheck::kOk) return;
  MbusMeterConfig& m = m_meters[meter];
  const MbusDataParse parsed = mbus_frame_data_parse(frame, data);
  if (!mbus_data_parse_has_records(parsed)) {
    m_drops.Drop(kDropNoRecords, "MBUSD::OnMBUSMessageRead - meter %d: reply without records: %s\n", m.Id,
                 mbus_data_parse_text(parsed));
    return;
  }
  std::string text;
  // With "LogMbus" every record is logged, also those no unit uses; tariff and subunit appear only
  // when one of them is nonzero.
  if (log_mbus(Host())) {
    for (std::size_t r = 0; r < data.records.size(); ++r) {
      const MbusDataRecord& rec = data.records[r];
      const bool has_value = mbus_data_record_decode(rec, text);
      char split[48] = "";
      if (mbus_data_record_tariff(rec) != 0 || mbus_data_record_subunit(rec) != 0) {
        std::snprintf(split, sizeof split, ", tariff %u, subunit %u", mbus_data_record_tariff(rec),
                      mbus_data_record_subunit(rec));
      }
      log_printf("MBUSD::record %d: %s, storage %llu%s, %s: %s\n", static_cast<int>(r), mbus_data_record_function(rec),
                 static_cast<unsigned long long>(mbus_data_record_storage(rec)), split,
                 mbus_data_record_unit(rec).c_str(), has_value ? text.c_str() : "-");
    }
  }
  // Records the meter sent wrong, and records a unit wants that give no
  // value: each costs its own unit only, in one line per reply.
  std::string lost;
  int lost_count = 0;
  // noted lists each record once, even when it has a fault and also fails for a unit.
  std::vector<bool> noted(data.records.size(), false);
  auto note = [&](std::size_t r, const char* why) {
    if (noted[r]) return;
    noted[r] = true;
    // Past kLostListed only the count grows: 10 lost records list the first 8 and end with ",
    // ...".
    if (++lost_count > kLostListed) return;
    char item[96];
    std::snprintf(item, sizeof item, "%s%d (%s)", lost.empty() ? "" : ", ", static_cast<int>(r), why);
    lost += item;
  };
  for (std::size_t r = 0; r < data.records.size(); ++r) {
    if (data.records[r].fault != MbusDataParse::kOk) note(r, mbus_data_parse_text(data.records[r].fault));
  }
  for (int j = 0; j < kMbusValues; ++j) {
    const int r = m.Mbus_Num_Value[j];
    // A negative index leaves unit j unused; an index past the records the meter sent is skipped
    // without a note.
    if (r < 0 || static_cast<std::size_t>(r) >= data.records.size()) continue;
    const MbusDataRecord& rec = data.records[static_cast<std::size_t>(r)];
    const char* why = "";
    if (!mbus_data_record_decode(rec, text, &why)) {
      note(static_cast<std::size_t>(r), why);
      continue;
    }
    // The decoded text becomes a number through c_strtod and is stored in unit j.
    EibUnit_Set_Value(m.Mbus_Eib_Unit[j], qv::c_strtod(text.c_str()));
  }
  if (lost_count > 0) {
    m_drops.Drop(kDropRecords, "MBUSD::OnMBUSMessageRead - meter %d: records not decoded: %s%s\n", m.Id, lost.c_str(),
                 lost_count > kLostListed ? ", ..." : "");
  }
}

void CQuorvan_MBUSD::Publish(std::size_t meter) {
  uint8_t src[3];
  Host().SenderAddress(src);
  // Every unit with a name and an address is sent as a write telegram with the host's sender
  // address, whether or not this reply set its value.
  for (const EibUnit& unit : m_meters[meter].Mbus_Eib_Unit) {
    if (unit.Name[0] == '\0' || !EibUnit_Has_Address(unit)) continue;
    TelegramRecord t;
    EibUnit_To_Netvar(t, unit, CMD_WRITE, src);
    Route(t);
  }
}
