// Everything of the board that a test machine must never touch: the
// watchdog device, file-system sync, ending the process, the clock, the
// hardware clock, reboot, the two network files under /etc, the CAN link
// and the board's serial number. Each is a virtual operation of CPlatform
// with settable paths and commands whose defaults are the real ones; tests
// install a recording subclass, point the paths into their temporary
// directory or install a loopback CAN bus.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/can_link.h"

// The serial number in a file's text: decimal, or hexadecimal when it
// starts with "0x", has a leading zero (the device tree's zero-padded
// form) or holds a hex letter. Surrounding blanks and NULs are ignored. A
// hexadecimal number of up to 16 digits keeps its low 32 bits, the part
// that differs between boards; a decimal one must fit in 32 bits. False for
// anything else.
bool board_serial_parse(const char* text, std::size_t size, uint32_t& out);

// The address of the service manager's notification socket named by
// NOTIFY_SOCKET: an absolute path, or a name in the abstract namespace
// written with a leading "@". False for anything else and for a name that
// does not fit the address.
bool notify_socket_address(const std::string& name, sockaddr_un& addr, socklen_t& size);

class CPlatform {
 public:
  CPlatform();
  virtual ~CPlatform();

  // Watchdog device. Handles are file descriptors: >= 0 open, -1 failed.
  std::string watchdog_path = "/dev/watchdog";
  virtual int Watchdog_Open();
  virtual int Watchdog_Get_Timeout(int fd, int& seconds);  // 1 ok, 0 failed
  virtual int Watchdog_Get_Boot_Status(int fd, int& status);
  virtual int Watchdog_Set_Timeout(int fd, int seconds);
  // Writes one byte: 'w' feeds the device, 'V' asks it to stop counting.
  virtual int Watchdog_Write(int fd, char byte);
  virtual void Watchdog_Close(int fd);

  // Flushes all file-system buffers.
  virtual void Sync_Fs();

  // Ends the process at once with the code, after flushing standard output;
  // no static destructor runs, since other threads are still working.
  virtual void Exit_Process(int code);

  // Runs a program with its arguments (no shell) and, when wait is set,
  // waits for it; returns its exit status, kRunNotRun when it could not be
  // run (not found, not executable) or kRunNoEnd when it ended without one
  // (a signal). Without wait the program is detached and 0 is returned once
  // it started.
  static constexpr int kRunNotRun = -1;
  static constexpr int kRunNoEnd = -2;
  virtual int Run(const std::vector<std::string>& argv, bool wait);

  // Commands; the first word is the program, looked up in PATH.
  std::vector<std::string> date_command = {"date"};
  std::vector<std::vector<std::string>> hwclock_commands = {
      {"hwclock", "-w"},
      {"hwclock", "-f", "/dev/rtc", "-w"},
      {"hwclock", "-f", "/dev/rtc0", "-w"},
      {"hwclock", "-f", "/dev/rtc1", "-w"}};
  std::vector<std::vector<std::string>> reboot_commands = {
      {"killall", "-9", "quorvan4.x11"}, {"killall", "-9", "quorvan4.arm"}, {"reboot"}};

  // Sets the clock with the date command and the given argument, waiting for
  // it. The argument is passed as one word; it must be printable text of at
  // most 250 characters and not begin with "-", else nothing runs and 0
  // comes back.
  virtual int Set_Clock(const std::string& date_argument);
  // Starts the hardware-clock commands in the background, one per RTC the
  // board may have.
  virtual void Write_Hwclock();
  // Runs the reboot commands one after the other, each waited for. What
  // Run gives for the last, the reboot itself (the commands before it end
  // programs that need not be running); kRunNotRun when there is none.
  virtual int Reboot();

  // The two system network files, written whole through a temporary file
  // and a rename, so a power cut leaves the old or the new file.
  std::string resolv_conf_path = "/etc/resolv.conf";
  std::string interfaces_path = "/etc/network/interfaces";
  virtual int Write_System_File(const std::string& path, const std::string& content);  // 1 ok

  // The CAN interface the CAN daemon opens, and a new link to open it on:
  // an endpoint of the loopback bus a test installed, else SocketCAN.
  std::string can_interface = "can0";
  CCanLoopbackBus* can_loopback = nullptr;
  virtual std::unique_ptr<CCanLink> Can_Link();

  // The board's serial number, read from the device tree (ARM boards give
  // it there as zero-padded hexadecimal text). A missing, unreadable or
  // garbled file gives 0 and one log line.
  std::string serial_number_path = "/proc/device-tree/serial-number";
  virtual uint32_t Board_Serial_Number();

  // The service manager's notification socket: NOTIFY_SOCKET of the
  // environment the program started with (systemd sets it for a
  // Type=notify service); empty when there is none.
  std::string notify_socket;
  // Tells the service manager a state ("READY=1") in one datagram, as
  // sd_notify(3) does. 1 when it went out, 0 without a socket or when it
  // could not be sent (logged).
  virtual int Notify_Service_Manager(const char* state);
};

// The flush of the file systems, on a thread of its own: a flush of a full
// or slow disk can take seconds, and neither the main loop nor the ticks
// may wait for it. Request returns at once; requests that come while a
// flush runs are served by one more flush after it. The flush itself is
// Platform().Sync_Fs().
class CFsSync {
 public:
  CFsSync() = default;
  // Stops and joins the thread, after the flush in progress.
  ~CFsSync();
  CFsSync(const CFsSync&) = delete;
  CFsSync& operator=(const CFsSync&) = delete;

  void Request();
  // Flushes finished so far.
  uint64_t Done();
  // Waits up to ms until no flush runs or waits to run; true when idle.
  // Tests call it before they take their platform away.
  bool Wait_Idle(int ms);

 private:
  void run();

  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_wanted = false;   // a flush is asked for
  bool m_running = false;  // a flush runs
  bool m_stop = false;
  uint64_t m_done = 0;
  std::thread m_thread;  // started by the first request
};

// The process-wide flush thread (never destroyed: threads may ask during exit).
CFsSync& Fs_Sync();

// The platform in use: the real one unless a test installed another.
CPlatform& Platform();
// nullptr puts the real one back. Not for use while the server runs.
void Set_Platform(CPlatform* platform);
