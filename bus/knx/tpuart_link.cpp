// TP-UART link: reader thread and send procedure; see tpuart_link.h.
//
// The reader sleeps until bytes come (or the line is opened, closed or the
// reader stopped) and feeds them to the stream decoder; a line that stays
// quiet in the middle of a frame drops the frame. Confirmations are handed
// to the waiting sender under the confirmation lock, and wake it. A line
// that fails under the reader (an unplugged adapter gives EIO for ever), or
// that was not there when the daemon opened it (an adapter that appears
// after the start), is opened from here when it is there, so the link comes
// without a restart of the daemon.
#include "bus/knx/tpuart_link.h"

#include <unistd.h>

#include <algorithm>

#include "foundation/log.h"
#include "foundation/sleep.h"

const SerialStyle kTpUartSerialStyle = {
    QV_LOG_FORMAT("%sopen %s\n"),
    // The device and the key that names it: the other drivers' lines name
    // their device, and the installer must know where to change it.
    QV_LOG_FORMAT("%sError while opening serial device: %s (CommPort in quorvan_eibd.ini): %s\n"),
    QV_LOG_FORMAT("%sopen - OK\n"),
    {QV_LOG_FORMAT("%stcgetattr\n"), QV_LOG_FORMAT("%sProblem with device: Could not get terminal attributes.\n")},
    {QV_LOG_FORMAT("%scfsetospeed\n"), QV_LOG_FORMAT("%sProblem with output device: Could not set Baudrate.\n")},
    {QV_LOG_FORMAT("%scfsetispeed\n"), QV_LOG_FORMAT("%sProblem with input device: Could not set Baudrate.\n")},
    {QV_LOG_FORMAT("%stcgetattr\n"), QV_LOG_FORMAT("%sProblem with device: Could not set terminal attributes.\n")},
    {QV_LOG_FORMAT("%stcflush\n"), QV_LOG_FORMAT("%sProblem with device: Could not flush.\n")},
    QV_LOG_FORMAT("%sclose m_fd_read\n"),
    QV_LOG_FORMAT("%sclose m_fd_write\n"),
    QV_LOG_FORMAT("%sread - invalid_handle_value\n"),
    QV_LOG_FORMAT("%swrite - INVALID_HANDLE_VALUE\n"),
    QV_LOG_FORMAT("%swrite - error\n"),
    QV_LOG_FORMAT("%sread - device failed: %.0s%s\n"),
    QV_LOG_FORMAT("%swrite - device failed: %.0s%s\n"),
    true,
    true,
};

bool tpuart_open_serial(CSerial& port, const char* device, int speed) {
  constexpr unsigned kIndex9600 = 6;
  constexpr unsigned kIndex19200 = 8;
  constexpr int kEightBits = 1, kOneStopBit = 0, kEvenParity = 1;
  return port.Open("SERIAL_EIBD::", device, speed == 9600 ? kIndex9600 : kIndex19200, kEightBits, kOneStopBit,
                   kEvenParity) == 1;
}

CTpUartLink::CTpUartLink(const DaemonLogConfig& log) : m_log(log), m_sleep(qv::sleep_ms) {}

CTpUartLink::~CTpUartLink() { StopReader(); }

bool CTpUartLink::OpenPort(const char* device) {
  std::lock_guard<std::mutex> lock(m_port_lock);
  m_device = device ? device : "";
  m_want_open = true;
  m_port.Close();
  const bool open = tpuart_open_serial(m_port, m_device.c_str(), 19200);
  line_changed_locked(false);
  // A reader that waits for a line nobody wanted now tries this one.
  if (!open) m_port.Wake();
  return open;
}

void CTpUartLink::ClosePort() {
  std::lock_guard<std::mutex> lock(m_port_lock);
  m_want_open = false;
  m_port.Close();
  line_changed_locked(true);
}

void CTpUartLink::reopen_port(bool reset) {
  std::lock_guard<std::mutex> lock(m_port_lock);
  m_port.Close();
  if (m_want_open && tpuart_open_serial(m_port, m_device.c_str(), 19200) && reset) WriteReset();
  line_changed_locked(false);
}

void CTpUartLink::line_changed_locked(bool on_purpose) {
  m_chip_answered = false;
  if (m_port.IsOpen()) {
    // A line just opened is up once its chip answers, which the reader
    // says; until then it is not, whatever was said of the line before.
    m_line_up = false;
    return;
  }
  if (m_line_up) {
    m_line_up = false;
    log_printf(on_purpose ? "EIBD_UART::serial line %s closed\n" : "EIBD_UART::serial line %s lost\n",
               m_device.c_str());
  }
}

void CTpUartLink::chip_answered(unsigned generation) {
  {
    std::lock_guard<std::mutex> lock(m_port_lock);
    // The line was replaced meanwhile: its own answer decides.
    if (!m_port.IsOpen() || m_port.Generation() != generation) return;
    m_chip_answered = true;
    if (!m_line_up) {
      m_line_up = true;
      log_printf("EIBD_UART::serial line %s up\n", m_device.c_str());
    }
  }
  if (m_up_handler) m_up_handler();
}

void CTpUartLink::say_silent(unsigned generation, int64_t silent_ms) {
  {
    std::lock_guard<std::mutex> lock(m_port_lock);
    if (!m_port.IsOpen() || m_port.Generation() != generation) return;
    log_printf("EIBD_UART::serial line %s: no answer from the TP-UART chip for %lld s\n", m_device.c_str(),
               static_cast<long long>(silent_ms / 1000));
  }
  // A chip that had no power when the line was opened answers this one.
  AskChip();
}

void CTpUartLink::AskChip() {
  // Under the confirmation lock, so it never falls inside a frame a sender
  // is writing.
  CCriticalSection::Guard guard(Confirm_Lock);
  WriteReset();
}

bool CTpUartLink::WriteReset() {
  const uint8_t reset = kTpUartResetRequest;
  return m_port.Write(&reset, 1) == 1;
}

void CTpUartLink::StartReader() {
  m_reader.Start("EIBD_UART::StartReader", [this] { static_reader(); }, [this] { m_port.Wake(); });
}

void CTpUartLink::StopReader() { m_reader.Stop(); }

bool CTpUartLink::SendFrame(CEibMessage_Uart& frame) {
  if (m_temp_warning.exchange(0)) {
    log_printf("EIBD_UART::WAIT 1 SECOND BECAUSE TEMP. WARNING\n");
    pause(1000);
  }
  if (m_reset_request.load()) {
    log_printf("EIBD_UART::RESETTING TP-UART\n");
    WriteReset();
    pause(100);
    // The reopened line is reset as well: its chip's answer is what brings
    // it up (the answer to the first may be lost with the old line).
    reopen_port(true);
    m_reset_request = 0;
  }
  for (int attempt = 1; attempt <= 4; ++attempt) {
    if (m_log.LogKNXHex.load()) frame.Trace("->EIB: ");
    if (send(frame)) return true;
    if (attempt == 3) {
      WriteReset();
      pause(100);
    }
  }
  log_printf("EIBD_UART::send() -> ERROR TIMEOUT\n");
  m_reset_request = 1;
  return false;
}

bool CTpUartLink::send(CEibMessage_Uart& frame) {
  if (!m_port.IsOpen()) {
    log_printf("EIBD_UART::send - serial port not open\n");
    return false;
  }
  int written;
  {
    CCriticalSection::Guard guard(Confirm_Lock);
    m_confirm_ok = 0;
    m_confirm_fail = 0;
    const int size = frame.EncodeUart();
    written = m_port.Write(frame.Stream(), size);
    if (written != size) written = -1;
  }
  // Nothing went out: no answer can come, so the try fails at once.
  if (written < 0) return false;

  return qv::wait_for_event(System_Clock(), m_confirmed, m_confirm_wait_ms, [this] {
    CCriticalSection::Guard guard(Confirm_Lock);
    return m_confirm_ok || m_confirm_fail;
  });
}

void CTpUartLink::take_item(const TpUartItem& item) {
  switch (item.kind) {
    case TpUartItemKind::kConfirmOk: {
      {
        CCriticalSection::Guard guard(Confirm_Lock);
        m_confirm_ok = 1;
      }
      m_confirmed.Wake();
      break;
    }
    case TpUartItemKind::kConfirmFail: {
      {
        CCriticalSection::Guard guard(Confirm_Lock);
        m_confirm_fail = 1;
      }
      m_confirmed.Wake();
      break;
    }
    case TpUartItemKind::kStateIndication: {
      // The pause is the chip's protection, so it follows every state
      // indication whether or not anybody traces the line.
      m_temp_warning = tpuart_temperature_warning(item.byte) ? 1 : 0;
      {
        CCriticalSection::Guard guard(Confirm_Lock);
        m_confirm_fail = 1;
      }
      m_confirmed.Wake();
      break;
    }
    default:
      break;
  }
  if (item.count > 0 && m_log.LogKNXHex.load()) tpuart_trace_state(item, m_stream.Frame());
  if (item.kind == TpUartItemKind::kFrame && m_handler) m_handler(m_stream.Frame(), item.count, item.not_repeated);
}

void CTpUartLink::static_reader() {
  log_printf("EIBD_UART::static_reader - enter\n");
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_byte = Clock::now();
  const auto now_ms = [] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
  };
  // The start's opening was the first try.
  qv::ReopenBackOff reopen(kReopen);
  reopen.Tried(now_ms());
  unsigned generation = m_port.Generation();
  // Whether anything came from the line of this generation, and when its
  // silence is said next.
  bool answered = false;
  Clock::time_point opened = Clock::now();
  Clock::time_point say_silent_at = opened + std::chrono::milliseconds(m_silent_first_ms.load());
  uint8_t buf[64];

  // Only the chip answers a reset, and only a chip passes on a whole bus
  // frame with its checksum.
  const auto from_chip = [](const TpUartItem& item) {
    return item.kind == TpUartItemKind::kFrame ||
           (item.kind == TpUartItemKind::kWrongControl && item.byte == kTpUartResetIndication);
  };
  const auto say_if_silent = [&] {
    if (answered || Clock::now() < say_silent_at || m_port.Generation() != generation) return;
    say_silent(generation, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened).count());
    say_silent_at = Clock::now() + std::chrono::milliseconds(m_silent_repeat_ms.load());
  };
  const auto follow_line = [&] {
    if (m_port.Generation() == generation) return;
    // The line was reopened: what was half read belongs to the old one,
    // and the chip behind it has yet to answer.
    generation = m_port.Generation();
    m_stream.Reset();
    answered = false;
    opened = Clock::now();
    say_silent_at = opened + std::chrono::milliseconds(m_silent_first_ms.load());
  };

  while (!m_reader.Stopping()) {
    follow_line();
    if (!m_port.IsOpen()) {
      bool wanted;
      {
        std::lock_guard<std::mutex> lock(m_port_lock);
        wanted = m_want_open;
      }
      if (!wanted) {
        // Until the daemon opens a line (or wants one that is not there yet).
        m_port.WaitChange(-1);
        continue;
      }
      // Until the line is opened, or the next try to reopen it is due.
      const int64_t left = reopen.Wait_Ms(now_ms());
      if (left > 0) {
        m_port.WaitChange(static_cast<int>(left));
        continue;
      }
      reopen.Tried(now_ms());
      std::lock_guard<std::mutex> lock(m_port_lock);
      // A line the daemon wants open but lost (failed under us, or a reset
      // could not reopen it) is tried again. A missing device node is
      // waited for quietly: an open attempt would log two lines every few
      // seconds while the adapter is away. One that is there but cannot be
      // opened is said by the port once, then once a minute.
      if (m_want_open && !m_port.IsOpen() && access(m_device.c_str(), F_OK) == 0) {
        // The chip may have lost power with its line: reset it as start-up does.
        if (tpuart_open_serial(m_port, m_device.c_str(), 19200)) WriteReset();
        line_changed_locked(false);
      }
      continue;
    }

    // Between frames the reader sleeps until bytes come; inside one, until
    // the line gap that gives the frame up; while the chip has not
    // answered, until its silence is to be said.
    const Clock::time_point now = Clock::now();
    int wait_ms = -1;
    if (m_stream.InFrame()) {
      const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_byte).count();
      wait_ms = gap >= kLineGapMs ? 0 : static_cast<int>(kLineGapMs - gap);
    }
    if (!answered) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(say_silent_at - now).count();
      const int silent_wait = left > 0 ? static_cast<int>(left) : 0;
      wait_ms = wait_ms < 0 ? silent_wait : std::min(wait_ms, silent_wait);
    }
    const int n = m_port.WaitRead(buf, static_cast<int>(sizeof buf), wait_ms);
    if (n < 0) {
      std::lock_guard<std::mutex> lock(m_port_lock);
      if (m_port.Failed()) {
        log_printf("EIBD_UART::static_reader - serial line failed, reopening %s\n", m_device.c_str());
        m_port.Close();
        line_changed_locked(false);
        reopen.Lost(now_ms());
      }
      continue;
    }
    if (n == 0) {
      if (m_stream.InFrame() && Clock::now() - last_byte >= std::chrono::milliseconds(kLineGapMs)) {
        take_item(m_stream.Timeout());
      }
      say_if_silent();
      continue;
    }
    last_byte = Clock::now();
    // Bytes of a line opened after the look above (the read takes the line
    // as it is when it starts waiting).
    follow_line();
    for (int i = 0; i < n; ++i) {
      const TpUartItem item = m_stream.Push(buf[i]);
      if (item.kind == TpUartItemKind::kNone) continue;
      if (!answered && from_chip(item)) {
        answered = true;
        chip_answered(generation);
      }
      take_item(item);
    }
    // A line that chatters without the chip's answer is silent all the same.
    say_if_silent();
  }
  log_printf("EIBD_UART::static_reader - leave\n");
}
