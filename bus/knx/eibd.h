// The KNX daemon: the server's access to the KNX bus, through a TP-UART
// interface chip on a serial line or through KNXnet/IP tunnelling
// connections ("UartMode"). It routes every bus telegram into the server
// (origin FROM_EIBD), sends routed reads and writes of bus group addresses
// to the bus, reads the units that carry the Read flag (a fast pass after
// start-up, then cyclically) and tells the clients the state of the link
// (message Eib_Bus_State, 42).
//
// Threads: the worker opens the bus access and sends routed telegrams and
// steps the tunnels once a second; the 100 ms tick sends the read requests;
// the TP-UART reader and one reader per tunnel deliver received telegrams.
// Every send is made under the send lock, so frames never interleave.
//
// Nothing written for the bus goes without a word. Telegrams routed while
// no tunnel is connected wait for one (a bounded queue, the oldest dropped
// first with a count), and so does what the worker had not sent yet when a
// re-initialisation or a reload closes the daemon. At the program's stop
// the daemon sends what is still queued for the bus, for kStopSendMs at
// most, and says how many it could not send; its close then fails, so the
// program ends with status 1. The TP-UART line counts what it drops while
// it is down and says it when the line is back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "bus/knx/knxnetip_tunnel.h"
#include "bus/knx/tpuart_link.h"
#include "foundation/critical_section.h"
#include "foundation/daemon.h"
#include "foundation/drop_log.h"
#include "foundation/telegram.h"
#include "settings/bus_files.h"

class CQuorvan_EIBD : public CQuorvan_DAEMOND, public CKnxNetIpOwner {
 public:
  using TunnelList = std::vector<std::shared_ptr<KnxNetIpTunnel>>;

  // What the program's stop gives the telegrams still queued for the bus,
  // in ms: a TP-UART line carries 20 to 50 a second, so this sends a few
  // hundred, well within the 90 s the service manager gives the whole stop.
  static constexpr int kStopSendMs = 10000;
  // Telegrams that wait for the link at most; beyond, the oldest go first.
  static constexpr std::size_t kHeldLimit = 1000;

  explicit CQuorvan_EIBD(CDaemonHost& host);
  // Daemons live for the whole run; tests that destroy one get its threads
  // stopped first.
  ~CQuorvan_EIBD() override;

  // close; then, when "UseEibd" is set, open with telegrams, without client
  // messages, as "EIBD". Takes the settings of "quorvan_eibd.ini" as they
  // are now.
  int start() override;
  // Stops the worker and ends every tunnel (disconnect request, socket
  // closed). The serial port and its reader stay as they are. What the
  // worker had not sent is kept for the next open; at the program's stop
  // it is sent instead, and 0 when some of it could not be (logged).
  int close() override;
  void Thread_OnNetvar(TelegramRecord tgm) override;
  void Thread_Init() override;
  void Thread_Cycle() override;
  // The worker sleeps until a telegram for the bus comes, or the 1 s tick
  // wakes it for the tunnels' step.
  int Idle_Wait_Ms() const override { return -1; }
  bool Wakes_Worker(const TelegramRecord& tgm) const override;
  void Thread_OnTimer_100ms() override;
  void Thread_OnTimer_1s() override;

  // The send path; the caller holds the send lock (SendLock).
  void SendTelegram(const TelegramRecord& tgm);
  // The TP-UART chip answered on a line just opened.
  void OnUartLineUp();
  // Every frame of the TP-UART reader.
  void OnUartFrame(const CEibMessage_Uart& frame, int count, bool not_repeated);
  // CKnxNetIpOwner.
  void OnKnxNetIpTelegram(const TelegramRecord& tgm, KnxNetIpTunnel& from) override;
  void SetLinkState(int up) override;
  bool IgnoreStateErrors() const override;
  bool SendWithoutAck() const override;
  // The read requests, once per 100 ms tick.
  void CyclicRead();
  // Eib_Bus_State to every client: one message for TP-UART, one per tunnel
  // for KNXnet/IP.
  void SendBusState();
  // Req_Daemon_State: the bus state.
  void Report_State(int32_t /*client*/) override { SendBusState(); }

  CCriticalSection& SendLock() { return Eib_Send_Lock; }
  CTpUartLink& Uart() { return m_uart; }
  // The tunnels as they are now; holding the list keeps them alive.
  std::shared_ptr<const TunnelList> Tunnels() const { return std::atomic_load(&KnxNetIp_List); }
  // The settings the daemon works with (taken by start).
  std::shared_ptr<const EibdConfig> Config() const { return std::atomic_load(&m_config); }
  // Telegrams for the bus that wait for the link.
  std::size_t Held() const;
  // Tests shorten the stop's bound.
  void SetStopSendMs(int ms) { m_stop_send_ms = ms; }

  std::atomic<int32_t> m_read_index{0};
  std::atomic<int32_t> m_read_ticks{0};
  std::atomic<uint8_t> m_init_pending{0};
  std::atomic<uint8_t> m_link_up{0};
  std::atomic<uint8_t> m_bus_ok{0};
  std::atomic<uint8_t> m_fast_read{0};
  std::atomic<int32_t> m_seconds{0};
  // The TP-UART chip has not answered since the line was opened: the read
  // pass waits for it.
  std::atomic<uint8_t> m_uart_late{0};

 private:
  // What became of one telegram handed to the bus.
  enum class BusSend {
    kSent,    // on the bus, or nothing there to send it to (no bus mode)
    kNoLink,  // not sent: the line is closed, or no tunnel is connected
    kFailed,  // tried and failed (logged by the link)
  };
  // SendTelegram with its outcome; the caller holds the send lock.
  BusSend send_to_bus(const TelegramRecord& tgm);
  // One telegram of the worker or the stop: under the send lock, with the
  // pause after it at either release level.
  BusSend send_paced(const TelegramRecord& tgm);
  // Whether telegrams wait for the link while it is down (KNXnet/IP) rather
  // than being dropped with a count (TP-UART).
  bool holds_while_down(const EibdConfig& cfg) const;
  bool link_carries(const EibdConfig& cfg) const;
  // Queues one telegram to wait for the link, the oldest going for room.
  void hold(const TelegramRecord& tgm);
  // Sends what waits, oldest first, until the link goes down again or the
  // worker is stopped; false when some still waits.
  bool send_held();
  // At the program's stop: what waits and what the worker left, sent
  // within the stop's bound; false when some could not be (logged).
  bool send_at_stop(std::deque<TelegramRecord> queued);

  // Takes every tunnel off the list; with `disconnect` each is asked to
  // end its connection first. They are freed when the last walk that still
  // holds them is done.
  void drop_tunnels(bool disconnect);
  // The tunnels that took the telegram.
  std::size_t send_to_tunnels(const TelegramRecord& tgm, const KnxNetIpTunnel* skip, bool connected_only);
  bool tunnel_connected() const;

  CTpUartLink m_uart;
  // Serialises every bus send: worker, cyclic read and forwarding.
  CCriticalSection Eib_Send_Lock;
  // Guards rebuilding, emptying and stepping the tunnels. Walks that send
  // take the published list instead and never wait for this lock, so a
  // reader thread can always leave while the worker holds it.
  CCriticalSection KnxNetIp_List_Lock;
  std::shared_ptr<const TunnelList> KnxNetIp_List;
  std::shared_ptr<const EibdConfig> m_config;

  mutable std::mutex m_held_lock;
  std::deque<TelegramRecord> m_held;  // guarded by m_held_lock
  uint64_t m_held_dropped = 0;        // guarded by m_held_lock: since the last line that said it
  qv::DropLog m_held_log{1};
  int m_stop_send_ms = kStopSendMs;
};
