// The link to a TP-UART interface chip: the reader thread that takes
// confirmations, state indications and bus frames off the serial line, and
// the send procedure with its confirmation wait, retries and chip reset.
// The KNX daemon owns one link, hands it the device and gets every received
// frame through the frame handler.
//
// The line says in one log line when it comes up and when it is lost (what
// the daemon could not send meanwhile its send stage says). A line
// is up once the chip behind it has answered: its answer to the reset that
// follows every opening, or a bus frame it passes on. Other bytes (a
// terminal that echoes what is written to it, a device that talks on its
// own) are not the chip's: an open device where no chip answers is said
// after a few seconds, naming the device, and again once a minute, each
// time with another reset, while it stays so. A line that comes
// back after it failed, or that comes late (the device was not there when
// it was opened), resets the chip, as start-up does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "bus/knx/tp1_frame.h"
#include "bus/knx/tpuart_stream.h"
#include "foundation/critical_section.h"
#include "foundation/reader_thread.h"
#include "foundation/reopen_back_off.h"
#include "foundation/serial.h"
#include "foundation/wake_event.h"
#include "settings/core_config.h"

// The TP-UART chip's serial line speaks in its own words ("SERIAL_EIBD::"),
// opens only once and clears the output flags whole.
extern const SerialStyle kTpUartSerialStyle;
// Opens the chip's line format on a port of that style: 8 data bits, even
// parity, 1 stop bit, 9600 bit/s for speed 9600 and 19200 for any other.
// True at once (and silently) when the port is already open.
bool tpuart_open_serial(CSerial& port, const char* device, int speed);

class CTpUartLink {
 public:
  // A received frame with a good checksum: the frame, its size and whether
  // it is a first transmission (not a repetition). Runs on the reader thread.
  using FrameHandler = std::function<void(const CEibMessage_Uart& frame, int count, bool not_repeated)>;
  using SleepFunction = std::function<void(int ms)>;
  // The chip of a line just opened has answered: the line is up. Runs on
  // the reader thread, outside the link's locks.
  using UpHandler = std::function<void()>;

  // A partial frame is given up after this much silence on the line; the
  // chip passes a frame on at bus speed, about 1 ms a byte.
  static constexpr int kLineGapMs = 100;
  // How the reader tries to open a line that failed under it or did not
  // open: the first try comes this soon after a failure, then one every
  // five seconds.
  static constexpr qv::ReopenBackOff::Shape kReopen{200, 5000};
  // A try fails when the chip has not answered its frame in this time.
  static constexpr int kConfirmWaitMs = 200;
  // A line whose chip has not answered this long after the opening is
  // said to be silent, and then again after every further period.
  static constexpr int kSilentFirstMs = 5000;
  static constexpr int kSilentRepeatMs = 60000;

  // `log` holds the trace switches (LogKNXHex), read at every use.
  explicit CTpUartLink(const DaemonLogConfig& log);
  // Stops and joins the reader.
  ~CTpUartLink();
  CTpUartLink(const CTpUartLink&) = delete;
  CTpUartLink& operator=(const CTpUartLink&) = delete;

  // Set before the reader starts.
  void SetFrameHandler(FrameHandler handler) { m_handler = std::move(handler); }
  void SetUpHandler(UpHandler handler) { m_up_handler = std::move(handler); }
  // The pauses of the send procedure (temperature warning, after a reset);
  // tests record them instead of waiting.
  void SetSleep(SleepFunction sleep) { m_sleep = std::move(sleep); }
  // Tests lengthen the wait for the chip's answer.
  void SetConfirmWaitMs(int ms) { m_confirm_wait_ms = ms; }
  // Tests shorten the times after which a silent line is said: from the
  // next opening of the line on.
  void SetSilentMs(int first_ms, int repeat_ms) {
    m_silent_first_ms = first_ms;
    m_silent_repeat_ms = repeat_ms;
  }

  // Closes the port and opens `device` at 19200 bit/s; the device is kept
  // for the reopenings of a reset and of a failed line, and a running
  // reader keeps trying a device that did not open. True when open.
  bool OpenPort(const char* device);
  // Closes the port and forgets the device, so nothing reopens it.
  void ClosePort();
  bool IsOpen() const { return m_port.IsOpen(); }
  // The chip of the line as it is open now has answered.
  bool ChipAnswered() const { return m_chip_answered.load(); }
  // Writes the reset request 0x01; true when it went out.
  bool WriteReset();
  // The reset request again, for a line whose chip has not answered yet;
  // never inside a frame a sender is writing.
  void AskChip();

  // Starts the reader unless it runs; it runs until StopReader.
  void StartReader();
  void StopReader();
  bool ReaderRunning() const { return m_reader.Running(); }

  // The send procedure; the caller holds the send lock. Waits first when the
  // chip reported a temperature warning, resets the chip first when the
  // last send failed, then up to four tries. False after the fourth failed
  // try (logged); the next send then resets the chip.
  bool SendFrame(CEibMessage_Uart& frame);
  // One try: write the frame and wait for the chip's answer, which ends the
  // wait as soon as the reader takes it. A negative confirmation counts as
  // an answer: the chip has done its own repetitions.
  bool send(CEibMessage_Uart& frame);

  // Set from every state indication (temperature warning without receive
  // error) and consumed by the next send.
  std::atomic<uint8_t> m_temp_warning{0};
  // Set after a failed send, consumed by the next send, which resets first.
  std::atomic<uint8_t> m_reset_request{0};

  CSerial& Port() { return m_port; }

 private:
  void static_reader();
  void take_item(const TpUartItem& item);
  // Closes and opens the line again; `reset` resets the chip once it is open.
  void reopen_port(bool reset);
  // After an open or a close, m_port_lock held: the line's state.
  // `on_purpose`: the daemon closed it.
  void line_changed_locked(bool on_purpose);
  // The reader read the first bytes of the line opened as `generation`.
  void chip_answered(unsigned generation);
  // Nothing has come from the line opened as `generation` for `silent_ms`:
  // said, and the chip is reset once more.
  void say_silent(unsigned generation, int64_t silent_ms);
  void pause(int ms) { m_sleep(ms); }

  const DaemonLogConfig& m_log;
  CSerial m_port{kTpUartSerialStyle};
  FrameHandler m_handler;
  UpHandler m_up_handler;
  SleepFunction m_sleep;
  std::atomic<int> m_silent_first_ms{kSilentFirstMs};
  std::atomic<int> m_silent_repeat_ms{kSilentRepeatMs};

  // Open and close of the port as a whole (the reset's reopen against the
  // reader's), and the device to reopen.
  std::mutex m_port_lock;
  std::string m_device;    // guarded by m_port_lock
  bool m_want_open = false;  // guarded by m_port_lock
  bool m_line_up = false;    // guarded by m_port_lock: as last said in the log
  std::atomic<bool> m_chip_answered{false};

  // The answer to the frame last written, set by the reader.
  CCriticalSection Confirm_Lock;
  uint8_t m_confirm_ok = 0;    // guarded by Confirm_Lock
  uint8_t m_confirm_fail = 0;  // guarded by Confirm_Lock
  // Woken by the reader after it set a flag: ends the sender's wait.
  qv::WakeEvent m_confirmed;
  int m_confirm_wait_ms = kConfirmWaitMs;

  CTpUartStream m_stream;  // reader thread only
  qv::ReaderThread m_reader;  // declared last: stopped before the rest goes
};
