// The alarm panel's link; see abi_comm.h.
#include "devices/abi/abi_comm.h"

#include <chrono>
#include <cstring>
#include <string>

#include "foundation/log.h"

int abi_answer_wait_ms(int answer_ms, unsigned baud_index, std::size_t bytes) {
  const int64_t bits = static_cast<int64_t>(bytes) * 10;
  const int64_t rate = serial_bits_per_second(baud_index);
  const int64_t line_ms = rate > 0 ? (bits * 1000 + rate - 1) / rate : 0;
  return answer_ms + static_cast<int>(line_ms);
}

CAbi_Comm::CAbi_Comm(Publish publish, const std::atomic<int32_t>& trace)
    : m_publish(std::move(publish)), m_trace(trace) {}

CAbi_Comm::~CAbi_Comm() { StopReader(); }

uint8_t CAbi_Comm::BusAddress(int variant) { return variant == 1 ? 0x80 : variant == 2 ? 0x90 : 0x00; }

void CAbi_Comm::StartReader(int variant, const uint8_t (&sender)[3]) {
  StopReader();
  m_variant = variant;
  m_bus_address = BusAddress(variant);
  std::memcpy(m_sender, sender, sizeof m_sender);
  // Closing the port ends a read that waits on the line at once, and the
  // wake a wait for the port's opening.
  m_reader.Start("CAbi_Comm::thread_abi_reader", [this] { reader_loop(); }, [this] {
    m_port.Close();
    m_port.Wake();
  });
}

void CAbi_Comm::StopReader() {
  std::deque<Queued> dropped;
  {
    CCriticalSection::Guard g(m_lock);
    dropped.swap(m_queue);
  }
  for (const Queued& q : dropped) finished(q.id, AbiSend::kNotSent);
  m_reader.Stop();
}

int CAbi_Comm::OpenPort(const char* prefix, const char* device, int baud_index) {
  // A negative index is no valid index either: the port's fall-back rate.
  m_baud_index = static_cast<unsigned>(baud_index);
  m_answered = false;
  return m_port.Open(prefix, device, static_cast<unsigned>(baud_index), 1, 0, 0);
}

void CAbi_Comm::heard() { m_answered = true; }

void CAbi_Comm::take_back_awaited() {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(m_result_lock);
    id = m_awaited;
  }
  if (id == 0) return;
  bool taken = false;
  {
    CCriticalSection::Guard g(m_lock);
    for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
      if (it->id != id) continue;
      m_queue.erase(it);
      taken = true;
      break;
    }
  }
  if (taken) finished(id, AbiSend::kNotSent);
}

void CAbi_Comm::finished(uint64_t id, AbiSend result) {
  std::lock_guard<std::mutex> lock(m_result_lock);
  if (id != m_awaited || m_result) return;
  m_result = result;
  m_result_cv.notify_all();
}

void CAbi_Comm::ClosePort() { m_port.Close(); }

void CAbi_Comm::Bind(const AbiUnitLookup& lookup) {
  {
    CCriticalSection::Guard g(m_lock);
    AbiStatus_Bind(m_status, lookup);
  }
  AbiCommands_Bind(m_commands, lookup);
}

void CAbi_Comm::QueueMessage(uint8_t f, uint8_t n, const uint8_t* data, uint8_t count) {
  enqueue(AbiMsg_Make(m_bus_address.load(), f, n, data, count));
}

uint64_t CAbi_Comm::enqueue(const AbiMsg& m) {
  uint64_t id;
  {
    CCriticalSection::Guard g(m_lock);
    id = m_next_id++;
    m_queue.push_back(Queued{m, id, 0});
  }
  m_port.Wake();  // the reader listens to an idle line until a message comes
  return id;
}

bool CAbi_Comm::queue_empty() {
  CCriticalSection::Guard g(m_lock);
  return m_queue.empty();
}

std::size_t CAbi_Comm::QueueSize() {
  CCriticalSection::Guard g(m_lock);
  return m_queue.size();
}

std::vector<AbiMsg> CAbi_Comm::QueuedMessages() {
  std::vector<AbiMsg> out;
  CCriticalSection::Guard g(m_lock);
  for (const auto& q : m_queue) out.push_back(q.msg);
  return out;
}

void CAbi_Comm::OnTelegram(const TelegramRecord& t) {
  // Only a write acts, and writes to the command points are SendCommand's.
  if (t.cmd == CMD_WRITE) return;
  abi_command(m_commands, m_variant.load(), t);
}

AbiSend CAbi_Comm::SendCommand(const TelegramRecord& t, int wait_ms) {
  if (!abi_command_address(m_commands, t.dst_addr)) return AbiSend::kNoPoint;
  if (!Up()) {
    // Whether the write would have given a command, with the flags left as
    // they are: the panel never sees it.
    AbiCommands probe = m_commands;
    return abi_command(probe, m_variant.load(), t) ? AbiSend::kNotSent : AbiSend::kNone;
  }
  // The flags as the panel knows them, for a command that never reaches it.
  const AbiCommands before = m_commands;
  const std::optional<AbiCommand> cmd = abi_command(m_commands, m_variant.load(), t);
  if (!cmd) return AbiSend::kNone;
  const AbiMsg msg = AbiMsg_Make(m_bus_address.load(), cmd->f, cmd->n, cmd->data, cmd->count);
  // The reader reports a result under m_result_lock: it cannot report this
  // one before m_awaited names it.
  std::unique_lock<std::mutex> lock(m_result_lock);
  m_result.reset();
  m_awaited = enqueue(msg);
  if (m_result_cv.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return m_result.has_value(); })) {
    const AbiSend r = *m_result;
    m_awaited = 0;
    if (r == AbiSend::kNotSent) m_commands = before;
    return r;
  }
  const uint64_t id = m_awaited;
  m_awaited = 0;
  lock.unlock();
  // The reader is stuck: the command is taken back unless it is on the
  // line right now.
  {
    CCriticalSection::Guard g(m_lock);
    for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
      if (it->id != id || it == m_queue.begin()) continue;
      m_queue.erase(it);
      break;
    }
  }
  log_printf("ABI::command F 0x%02x N %d not sent within %d s\n", cmd->f, cmd->n, wait_ms / 1000);
  return AbiSend::kFailed;
}

void CAbi_Comm::Republish() {
  std::vector<TelegramRecord> out;
  CCriticalSection::Guard g(m_lock);
  abi_republish(m_status, m_variant.load(), m_sender, out);
  for (const TelegramRecord& t : out) m_publish(t);
}

// ------------------------------------------------------------ the line

int CAbi_Comm::read_byte(int timeout_ms) {
  uint8_t b = 0;
  return m_port.Read(&b, 1, timeout_ms) == 1 ? b : -1;
}

void CAbi_Comm::write_byte(uint8_t b) { m_port.Write(&b, 1); }

void CAbi_Comm::trace(const char* prefix, const AbiMsg& m) const {
  if (tracing()) log_printf("%s", abi_trace_line(prefix, m).c_str());
}

void CAbi_Comm::reader_loop() {
  log_printf("CAbi_Comm::thread_abi_reader - enter\n");
  while (!m_reader.Stopping()) {
    if (!m_port.IsOpen()) {
      // A command that waits behind a message the panel left unanswered
      // does not wait for the port: the line is down.
      take_back_awaited();
      // The worker opens it; the opening or the stop ends the wait.
      m_port.WaitChange(m_timings.closed_sleep_ms);
      continue;
    }
    if (m_port.Failed()) {
      // The device went away (a hung-up line, an unplugged adapter): the
      // worker opens it again.
      m_port.Close();
      continue;
    }
    if (queue_empty()) {
      // Nothing to send: the line is listened to until the panel's ENQ, a
      // queued message or the stop.
      uint8_t b = 0;
      if (m_port.WaitRead(&b, 1, -1) == 1 && b == kAbiEnq) {
        heard();
        receive_sequence();
      }
      continue;
    }
    // The panel may talk first before each message of ours.
    if (read_byte(m_timings.idle_read_ms) == kAbiEnq) {
      heard();
      receive_sequence();
    }
    if (!queue_empty()) send_front();
  }
  log_printf("CAbi_Comm::thread_abi_reader - leave\n");
}

void CAbi_Comm::receive_sequence() {
  for (;;) {
    if (tracing()) log_printf("->ABI::got CMD_ENQ, write CMD_ACK\n");
    write_byte(kAbiAck);
    receive_message();
    if (m_reader.Stopping() || read_byte(m_timings.idle_read_ms) != kAbiEnq) return;
  }
}

bool CAbi_Comm::receive_message() {
  uint8_t buf[kAbiMaxWire];
  for (;;) {
    std::memset(buf, 0, sizeof buf);
    const int got = m_port.Read(buf, static_cast<int>(kAbiHeaderSize), m_timings.message_ms);
    if (got == 1 && buf[0] == kAbiEnq) {
      // The panel asks again: it has not seen our ACK.
      if (tracing()) log_printf("->ABI::got CMD_ENQ, write CMD_ACK\n");
      write_byte(kAbiAck);
      continue;
    }
    if (got < static_cast<int>(kAbiHeaderSize)) {
      if (!m_reader.Stopping()) m_drops.Drop(kDropHeader, "ABI::err hdr size: %d\n", got < 0 ? 0 : got);
      return false;
    }
    break;
  }
  AbiHeader h;
  const AbiFrame head = parse_abi_header(buf, kAbiHeaderSize, h);
  std::size_t size = kAbiHeaderSize;
  if (h.announced > 0) {
    const int got = m_port.Read(buf + size, static_cast<int>(h.announced), m_timings.message_ms);
    if (got != static_cast<int>(h.announced)) {
      if (!m_reader.Stopping())
        m_drops.Drop(kDropData, "ABI::err no data after hdr, expect: %d, got: %d\n", static_cast<int>(h.announced),
                     got < 0 ? 0 : got);
      return false;
    }
    size += h.announced;
  }
  if (head == AbiFrame::kLengthMismatch) {
    m_drops.Drop(kDropLengthPair, "error L1: %d != L2: %d\n", h.l1, h.l2);
    write_byte(kAbiNak);
    return false;
  }
  if (head == AbiFrame::kBadLength) {
    m_drops.Drop(kDropLength, "error len_data: %d\n", h.l1 - 3);
    write_byte(kAbiNak);
    return false;
  }
  if (tracing()) trace("<-ABI::", AbiMsg_Make(h.a, h.f, h.n, buf + kAbiHeaderSize, h.announced));

  const int checksum = read_byte(m_timings.message_ms);
  if (checksum < 0) {
    if (!m_reader.Stopping()) m_drops.Drop(kDropNoChecksum, "ABI::err: len_read != 1\n");
    return false;
  }
  buf[size++] = static_cast<uint8_t>(checksum);
  const int end = read_byte(m_timings.message_ms);
  buf[size] = static_cast<uint8_t>(end < 0 ? 0 : end);
  if (end >= 0) ++size;

  AbiMsg msg;
  switch (parse_abi_frame(buf, size, msg)) {
    case AbiFrame::kOk:
      break;
    case AbiFrame::kBadChecksum:
      m_drops.Drop(kDropChecksum, "ABI::err wrong chksum, in: 0x%02x, calc: 0x%02x\n", checksum,
                   abi_checksum(h.a, h.f, h.n, buf + kAbiHeaderSize, h.announced));
      return false;
    default:  // no closing byte, or not ETX
      m_drops.Drop(kDropEnd, "ABI::err: len_read: %d != 1 || stp: %d != CMD_ETX\n", end < 0 ? 0 : 1, end < 0 ? 0 : end);
      return false;
  }
  write_byte(kAbiAck);
  handle_message(msg);
  return true;
}

void CAbi_Comm::handle_message(const AbiMsg& msg) {
  std::vector<TelegramRecord> out;
  CCriticalSection::Guard g(m_lock);
  const AbiDecoded d = abi_decode(msg, m_variant.load(), m_status);
  switch (d.result) {
    case AbiDecode::kHandled:
      abi_publish(m_status, d.tables, false, CMD_WRITE, m_sender, out);
      for (const TelegramRecord& t : out) m_publish(t);
      m_handled.fetch_add(1);
      break;
    case AbiDecode::kWrongLength:
      m_drops.Drop(kDropWrongLength, "ABI::err length, cmd: %d, expect: %d, got: %d\n", msg.F, d.expected_l,
                   msg.count + 3);
      break;
    case AbiDecode::kUnknownFunction:
      m_drops.Drop(kDropUnknown, "ABI::unknown F cmd: %02x\n", msg.F);
      break;
  }
}

void CAbi_Comm::drop_front(uint64_t id, AbiSend result) {
  {
    CCriticalSection::Guard g(m_lock);
    if (m_queue.empty() || m_queue.front().id != id) return;
    m_queue.pop_front();
  }
  finished(id, result);
}

void CAbi_Comm::send_front() {
  Queued q;
  {
    CCriticalSection::Guard g(m_lock);
    if (m_queue.empty()) return;
    q = m_queue.front();
  }
  trace("->ABI::", q.msg);
  while (q.tries < kSendTries) {
    if (m_reader.Stopping()) {
      drop_front(q.id, AbiSend::kNotSent);
      return;
    }
    const unsigned baud = m_baud_index.load();
    write_byte(kAbiEnq);
    const int answer = read_byte(abi_answer_wait_ms(m_timings.answer_ms, baud, 1));
    if (answer < 0) {
      // A stop closes the port under the read: that is no silent panel.
      if (m_reader.Stopping()) {
        drop_front(q.id, AbiSend::kNotSent);
        return;
      }
      // The panel does not answer: the line is down, and the message never
      // reached it.
      log_printf("ABI::err data read, expect 1, got %d\n", 0);
      m_port.Close();
      drop_front(q.id, AbiSend::kNotSent);
      return;
    }
    if (answer == kAbiEnq || answer == kAbiAck) heard();
    if (answer == kAbiEnq) {
      // Both sides wanted to send. The panel goes first; our message may be
      // an arm or disarm command, so it stays at the front and is tried
      // again after the panel's message, within its tries.
      receive_sequence();
      ++q.tries;
      if (q.tries >= kSendTries) {
        // The panel has just talked to us: the line works, it stays open.
        drop_front(q.id, AbiSend::kFailed);
        log_printf("ABI::err write mesage, giving up after %d trys\n", kSendTries);
        return;
      }
      CCriticalSection::Guard g(m_lock);
      if (!m_queue.empty() && m_queue.front().id == q.id) m_queue.front().tries = q.tries;
      return;
    }
    if (answer != kAbiAck) {
      log_printf("ABI::err ch != CMD_ACK\n");
      ++q.tries;
      continue;
    }
    m_port.Write(q.msg.wire, q.msg.wire_length);
    const int reply = read_byte(abi_answer_wait_ms(m_timings.answer_ms, baud, q.msg.wire_length));
    if (reply == kAbiAck) {
      drop_front(q.id, AbiSend::kSent);
      return;
    }
    if (reply == kAbiEnq) {
      // The panel talks instead of acknowledging: whether it took the
      // message is not known, and it is not tried again.
      receive_sequence();
      drop_front(q.id, AbiSend::kFailed);
      return;
    }
    ++q.tries;  // no answer, or NAK
  }
  drop_front(q.id, AbiSend::kFailed);
  log_printf("ABI::err write mesage, giving up after %d trys\n", kSendTries);
  m_port.Close();
}
