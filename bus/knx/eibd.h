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
// Nothing written for the bus goes without a word: the bus is the line of
// the daemon base's send stage (foundation/send_stage.h), which holds,
// shares, keeps and drains what is queued for it. The daemon gives the
// stage its sends and the state of its link: a TP-UART line is up once its
// chip has answered, a KNXnet/IP link while a tunnel is connected.
// Telegrams written while the link is down wait for it, within the stage's
// bound and in order, and when they go the line says so: while no tunnel is
// connected, and while a TP-UART line is closed (the adapter pulled) until
// it is reopened and its chip has answered.
//
// The bus is heard through a re-initialisation: its close leaves the line
// (the TP-UART port and its reader, or the tunnels) open, and what the bus
// sends meanwhile is routed, to wait with every other write until the
// daemons run again. The start after it keeps the line when the settings
// still name the same one; a changed line is opened anew, and once it is
// up one log line says how long the bus was not listened to. The program's
// stop and a start that leaves the daemon closed close the line.
//
// A tunnel whose server restarted under it (or went away) is found lost by
// its heartbeat, up to about a minute later: one line then says for how
// long the bus may not have been heard, and once a tunnel is connected
// again after any loss, the units that carry the Read flag are read again
// in the fast pass, as after the start.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bus/knx/knxnetip_tunnel.h"
#include "bus/knx/tpuart_link.h"
#include "foundation/critical_section.h"
#include "foundation/daemon.h"
#include "foundation/telegram.h"
#include "settings/bus_files.h"

// The line a daemon's settings name: the TP-UART device, or the tunnels (the
// local address and the host and port of each interface in use), or none
// (the daemon off, or no bus access). Two starts that name the same line
// share it.
struct EibdLine {
  enum class Kind { kNone, kTpUart, kTunnels };
  Kind kind = Kind::kNone;
  std::string device;
  std::string local_ip;
  std::vector<std::pair<std::string, int32_t>> tunnels;

  bool operator==(const EibdLine& o) const {
    return kind == o.kind && device == o.device && local_ip == o.local_ip && tunnels == o.tunnels;
  }
  bool operator!=(const EibdLine& o) const { return !(*this == o); }
};
EibdLine Eibd_Line_Of(const EibdConfig& cfg);

class CQuorvan_EIBD : public CQuorvan_DAEMOND, public CKnxNetIpOwner {
 public:
  using TunnelList = std::vector<std::shared_ptr<KnxNetIpTunnel>>;

  explicit CQuorvan_EIBD(CDaemonHost& host);
  // Daemons live for the whole run; tests that destroy one get its threads
  // stopped first.
  ~CQuorvan_EIBD() override;

  // close; then, when "UseEibd" is set, open with telegrams, without client
  // messages, as "EIBD". Takes the settings of "quorvan_eibd.ini" as they
  // are now. The line open since the last start stays when they name the
  // same line; otherwise it is closed here (its tunnels asked to end their
  // connections) and the worker opens the new one.
  int start() override;
  // The close (the base's) stops the worker. The line stays open and heard
  // until the next start, except at the program's stop, which closes the
  // port and ends every tunnel (disconnect request, socket closed) here:
  // the bus telegrams still unread in a tunnel's socket are said lost.
  // What waits for the bus is kept for the next open; at the program's stop
  // it is sent first, and the close fails when some of it could not be
  // (logged).
  bool Held_At_Stop() override;
  void Thread_Init() override;
  void Thread_Cycle() override;
  // The worker sleeps until a telegram for the bus comes, or the 1 s tick
  // wakes it for the tunnels' step.
  int Idle_Wait_Ms() const override { return -1; }
  void Thread_OnTimer_100ms() override;
  void Thread_OnTimer_1s() override;

  // A read request of the cyclic read, with its pause; the caller holds
  // the send lock.
  void SendTelegram(const TelegramRecord& tgm);
  // The TP-UART chip answered on a line just opened.
  void OnUartLineUp();
  // Every frame of the TP-UART reader.
  void OnUartFrame(const CEibMessage_Uart& frame, int count, bool not_repeated);
  // CKnxNetIpOwner.
  void OnKnxNetIpTelegram(const TelegramRecord& tgm, KnxNetIpTunnel& from) override;
  void SetLinkState(int up) override;
  void Link_Lost(KnxNetIpTunnel& tunnel, int64_t unheard_ms) override;
  void Link_Back(KnxNetIpTunnel& tunnel) override;
  int64_t Monotonic_Ms() const override { return Host().Clock().MonotonicMs(); }
  bool IgnoreStateErrors() const override;
  bool SendWithoutAck() const override;
  // The read requests, once per 100 ms tick.
  void CyclicRead();
  // Eib_Bus_State to every client: one message for TP-UART, one per tunnel
  // for KNXnet/IP.
  void SendBusState();
  // Req_Daemon_State: the bus state.
  void Report_State(int32_t /*client*/) override { SendBusState(); }

  // The tunnels as they are now; holding the list keeps them alive.
  std::shared_ptr<const TunnelList> Tunnels() const { return std::atomic_load(&KnxNetIp_List); }
  // The settings the daemon works with (taken by start).
  std::shared_ptr<const EibdConfig> Config() const { return std::atomic_load(&m_config); }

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

 protected:
  // The send stage's line: reads and writes of bus group addresses; one
  // telegram under the send lock, with the pause after it at either release
  // level (on the bus, or nothing there to send it to in no bus mode; no
  // link: the line is closed or no tunnel is connected); the link carries
  // (the chip answered, a tunnel is connected); telegrams wait for the link
  // while it is down.
  bool For_Line(const TelegramRecord& tgm) const override;
  LineSend Line_Send(const TelegramRecord& tgm) override;
  bool Line_Up() const override;
  bool Holds_While_Down() const override;

 private:
  // One telegram to the bus, with its outcome; `pause_ms`: the pause the
  // bus needs after it (TpUartSleeptime), 0 for none. The caller holds the
  // send lock.
  LineSend send_to_bus(const TelegramRecord& tgm, int& pause_ms);

  // Takes every tunnel off the list, each asked to end its connection
  // first; for good (the program's stop), each says the telegrams left
  // unread in its socket. They are freed when the last walk that still
  // holds them is done.
  void drop_tunnels(bool for_good);
  // Closes the TP-UART port and ends the tunnels; nothing when none is open.
  void close_line(bool for_good = false);
  // The line has come up: a line opened anew for changed settings says
  // how long the bus went unheard.
  void say_unheard();
  // The units with the Read flag are read from the first, in the fast pass.
  void begin_read_pass();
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
  // The line open now (kind none: nothing open): set by the worker's
  // Thread_Init, compared by start, ended by close_line.
  std::mutex m_line_lock;
  EibdLine m_line;  // guarded by m_line_lock
  // When the line that changed was closed (the host's monotonic ms), until
  // the new one is up; 0: no such gap.
  std::atomic<int64_t> m_unheard_since{0};
};
