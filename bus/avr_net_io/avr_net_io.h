// The AVR-NET-IO driver: polls AVR-NET-IO I/O boards over TCP with their
// ASCII commands (GETPORT, GETADC, SETPORT). Each board's 4 digital and 4
// analog inputs are published as telegrams (origin FROM_AVR_NET_IO) on the
// address of its input unit and the three after it; written telegrams to
// its output unit's address and the seven after it set its 8 outputs.
//
// A board given without a port shares the connection of the board with
// the same host and a port; closing that connection resets every board
// that holds it and closes it once. When no board is due the worker naps
// instead of spinning.
//
// The output writes go through the daemon base's send stage, a lane per
// board: a re-initialisation keeps what waits, and the program's stop
// sends it within its bound and counts the rest. A write goes to its board
// when its turn comes, connecting the board first; a board that cannot be
// reached or does not answer holds its own writes, and its polls, until
// it answers again (one hold-off, the stage's), while the other boards' go
// on, and when they go the line says so. A board that is away is tried
// again apart from the worker, on a connection of the try's own, so a
// board that keeps its connection and answers nothing holds up the others
// for one reply time-out, not for one at every poll and write.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bus/modbus/modbus.h"
#include "foundation/daemon.h"
#include "settings/bus_files.h"

enum class AvrReply : uint8_t {
  kNumber,     // a number; `value` holds it
  kNak,        // the board refused the command
  kNotNumber,  // anything else
};
// One reply of a board: "NAK", or a number (leading blanks allowed, the
// line end and anything after the number ignored).
AvrReply parse_avr_net_io_reply(const char* text, std::size_t size, double& value);

class CQuorvan_AVR_NET_IO : public CQuorvan_DAEMOND, private CQuorvan_MODBUS {
 public:
  static constexpr int kConnectTimeoutMs = 3000;
  static constexpr int kReplyTimeoutMs = 2000;
  static constexpr int kReplySize = 64;

  explicit CQuorvan_AVR_NET_IO(CDaemonHost& host);
  ~CQuorvan_AVR_NET_IO() override;
  int start() override;
  int close() override;
  void Thread_Cycle() override;
  void Thread_OnTimer_10ms() override;
  void Thread_OnTimer_1s() override;

  // Tests: the socket a board holds.
  int Board_Socket(std::size_t i) const { return m_boards[i].m_sock; }

 protected:
  // Idle, the worker waits for work: the 10 ms tick wakes it when a board
  // is due, and a board held off is looked at again after the hold-off.
  int Idle_Wait_Ms() const override { return m_held ? static_cast<int>(CSendStage::kLaneHoldOffMs) : -1; }
  // The send stage's line: writes to the boards' outputs.
  bool For_Line(const TelegramRecord& tgm) const override;
  LineSend Line_Send(const TelegramRecord& tgm) override;
  // The lane of the board a write goes to.
  std::size_t Line_Lane(const TelegramRecord& tgm) const override;
  // A board with an address and a port of its own is tried again on a
  // connection of its own.
  bool Tries_Lane_Apart(std::size_t lane) const override;
  LineSend Try_Lane(std::size_t lane, const TelegramRecord* tgm, const CSendStage::TryCut& cut) override;

 private:
  struct Board : AvrNetIoUnit {
    int m_sock = -1;
  };
  // The board and output a write goes to.
  struct Output {
    std::size_t board = 0;
    int index = 0;
  };
  template <class Boards>
  static bool find_output(const Boards& boards, const TelegramRecord& tgm, Output& out);

  bool trace_on() const;
  bool try_connect(Board& board);
  // Connects to a board's "host:port" (cut short by `cut`): the socket,
  // or -1 (said); `host` its host.
  static int connect_board(const char* addr_port, const std::atomic<bool>* cut, std::string& host);
  // The command that sets output o of a board to the value of `tgm`.
  static std::string setport(const AvrNetIoUnit& board, int o, const TelegramRecord& tgm);
  // One command on a connection, and one reply (64 bytes at most) within
  // the reply time-out, or until `cut` is woken: false or -1 when it
  // failed (said).
  bool send_command(int fd, const char* text) const;
  int read_reply(int fd, char (&buffer)[kReplySize + 1], qv::WakeEvent* cut) const;
  int mod_write_data_tcp(Board& board, const char* text);
  int modb_read_tcp(Board& board, char (&buffer)[kReplySize + 1]);
  // Sends a command and reads its reply; false when either failed.
  bool command(Board& board, const char* text, char (&reply)[kReplySize + 1]);
  void close_socket(int fd);
  void publish(const EibUnit& unit, int j);
  void advance();
  // Whether a board's countdown has run out (countdown lock).
  bool any_due(const std::vector<bool>& held);

  // Written by start while the worker is stopped, used by the worker only.
  std::vector<Board> m_boards;
  // The boards' settings for For_Line, which the routing thread asks while
  // the daemon is closed (atomic access only).
  std::shared_ptr<const AvrNetIoConfig> m_config = std::make_shared<const AvrNetIoConfig>();
  std::size_t m_poll_index = 0;
  bool m_held = false;  // the worker's: a board due for its poll is held off
  double m_last_digital[4] = {};
  double m_last_analog[4] = {};

  // Shared with the tick threads.
  std::atomic<int32_t> m_refresh{10};
  std::mutex m_countdown_lock;
  std::vector<int32_t> m_countdowns;
};
