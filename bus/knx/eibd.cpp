// The KNX daemon; see eibd.h.
#include "bus/knx/eibd.h"

#include <cstdio>

#include "foundation/client_messages.h"
#include "foundation/log.h"
#include "foundation/release.h"
#include "foundation/sleep.h"
#include "settings/settings.h"

namespace {

bool log_in(const CDaemonHost& host) { return host.Settings().m_daemon_config.LogKNXIn.load() != 0; }
bool log_out(const CDaemonHost& host) { return host.Settings().m_daemon_config.LogKNXOut.load() != 0; }

bool is_tpuart_mode(int32_t mode) { return mode == 0 || mode == 1; }

// Only what goes on the bus: writes and reads of KNX group addresses.
bool is_bus_telegram(const TelegramRecord& tgm) {
  return (tgm.cmd == CMD_WRITE || tgm.cmd == CMD_READ) && tgm.dst_addr[0] <= 15 && tgm.dst_addr[1] <= 15;
}

using qv::sleep_ms;

// A span in ms as seconds with three decimals.
std::string seconds_text(int64_t ms) {
  char text[32];
  snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
  return text;
}

}  // namespace

EibdLine Eibd_Line_Of(const EibdConfig& cfg) {
  EibdLine line;
  if (cfg.UseEibd == 0) return line;
  if (is_tpuart_mode(cfg.UartMode)) {
    line.kind = EibdLine::Kind::kTpUart;
    line.device = cfg.CommPort;
  } else if (cfg.UartMode == 2) {
    line.kind = EibdLine::Kind::kTunnels;
    line.local_ip = cfg.IPAddrLocal;
    for (const KnxNetIpInterfaceConfig& i : cfg.interfaces) {
      if (i.host[0] == '\0' || i.port == 0 || i.use_it == 0) continue;
      line.tunnels.emplace_back(i.host, i.port);
    }
  }
  return line;
}

CQuorvan_EIBD::CQuorvan_EIBD(CDaemonHost& host)
    : CQuorvan_DAEMOND(host, FROM_EIBD),
      m_uart(Host().Settings().m_daemon_config),
      KnxNetIp_List(std::make_shared<const TunnelList>()), m_config(std::make_shared<const EibdConfig>()) {
  Use_Send_Stage({"the bus", "the bus link"});
  m_uart.SetFrameHandler([this](const CEibMessage_Uart& frame, int count, bool not_repeated) {
    OnUartFrame(frame, count, not_repeated);
  });
  m_uart.SetUpHandler([this] { OnUartLineUp(); });
}

CQuorvan_EIBD::~CQuorvan_EIBD() {
  close();
  m_uart.StopReader();
  close_line();
}

int CQuorvan_EIBD::start() {
  close();
  std::atomic_store(&m_config, Host().Settings().m_eibd_config.Get());
  const EibdLine wanted = Eibd_Line_Of(*Config());
  bool changed;
  {
    std::lock_guard<std::mutex> lock(m_line_lock);
    changed = m_line.kind != EibdLine::Kind::kNone && m_line != wanted;
  }
  if (changed) {
    // From here until the new line is up nothing hears the bus.
    close_line();
    if (wanted.kind != EibdLine::Kind::kNone) m_unheard_since = Host().Clock().MonotonicMs();
  }
  if (Config()->UseEibd != 0) {
    open(1, 0, "EIBD");
    return 1;
  }
  Stay_Closed("UseEibd=0");
  return 1;
}

// After the worker and, at the program's stop, the sends of what waits for
// the bus, which still need the line. A re-initialisation or a reload
// leaves the line open: the bus is heard while the files are read, and the
// start after it decides whether the line stays.
bool CQuorvan_EIBD::Held_At_Stop() {
  close_line(true);
  return true;
}

void CQuorvan_EIBD::close_line(bool for_good) {
  {
    std::lock_guard<std::mutex> lock(m_line_lock);
    m_line = EibdLine{};
  }
  m_uart.ClosePort();
  drop_tunnels(for_good);
}

void CQuorvan_EIBD::say_unheard() {
  const int64_t since = m_unheard_since.exchange(0);
  if (since == 0) return;
  log_printf("EIBD::the bus was not listened to for %s s: its line was opened anew for changed settings\n",
             seconds_text(Host().Clock().MonotonicMs() - since).c_str());
}

void CQuorvan_EIBD::Link_Lost(KnxNetIpTunnel& tunnel, int64_t unheard_ms) {
  log_printf(
      "EIBD::the bus was not listened to for up to %s s: KnxNetIp(%s) found its connection lost, with no "
      "sign of it from the server since then; the units with the Read flag are read again once it is back\n",
      seconds_text(unheard_ms < 0 ? 0 : unheard_ms).c_str(), tunnel.Host());
}

void CQuorvan_EIBD::Link_Back(KnxNetIpTunnel& /*tunnel*/) { begin_read_pass(); }

void CQuorvan_EIBD::begin_read_pass() {
  m_read_index = 0;
  m_read_ticks = 0;
  m_fast_read = 1;
}

void CQuorvan_EIBD::drop_tunnels(bool for_good) {
  std::shared_ptr<const TunnelList> old;
  {
    CCriticalSection::Guard guard(KnxNetIp_List_Lock);
    old = std::atomic_exchange(&KnxNetIp_List, std::shared_ptr<const TunnelList>(std::make_shared<const TunnelList>()));
  }
  // Outside the list lock: closing a tunnel waits for its reader, which may
  // be busy handing a telegram on.
  for (const std::shared_ptr<KnxNetIpTunnel>& tunnel : *old) {
    tunnel->Send_DisConnectRequest();
    tunnel->socket_close(for_good);
  }
}

void CQuorvan_EIBD::Thread_Init() {
  m_read_index = 0;
  m_read_ticks = 0;
  m_seconds = 0;
  m_init_pending = 1;
  m_link_up = 0;
  m_bus_ok = 0;
  m_uart_late = 0;
  log_printf("EIBD_UART::INIT_EIB_COMMUNICATION\n");
  const uint8_t zeros[4] = {0, 0, 0, 0};
  Host().SendToClients(netmsg::Eib_Bus_State, sizeof zeros, zeros, 0);

  const std::shared_ptr<const EibdConfig> cfg = Config();
  const EibdLine wanted = Eibd_Line_Of(*cfg);
  bool kept;
  {
    // start closed a line that differs: the one left open is this one.
    std::lock_guard<std::mutex> lock(m_line_lock);
    kept = m_line.kind != EibdLine::Kind::kNone && m_line == wanted;
    m_line = wanted;
  }
  if (is_tpuart_mode(cfg->UartMode)) {
    begin_read_pass();
    // The start-up read pass waits for the chip's answer to the reset,
    // unless the loop-back test stands in for the chip. A device that is
    // not there yet (a USB adapter that comes up after the service) is
    // opened by the reader once it appears. A line kept open across the
    // close has its chip's answer already, or waits for it as before.
    m_uart_late = 1;
    if (!kept) {
      if (m_uart.OpenPort(cfg->CommPort)) m_uart.WriteReset();
      m_uart.StartReader();
    }
    if ((cfg->UseLoopBackTest != 0 || (kept && m_uart.ChipAnswered())) && m_uart_late.exchange(0)) m_link_up = 1;
  } else if (cfg->UartMode == 2) {
    if (kept) {
      // The tunnels kept their connections: a connected one starts the
      // read pass now, the others as they connect.
      if (tunnel_connected()) SetLinkState(1);
    } else {
      auto list = std::make_shared<TunnelList>();
      for (const auto& [host, port] : wanted.tunnels) {
        auto tunnel = std::make_shared<KnxNetIpTunnel>(*this, Host().Settings().m_daemon_config);
        tunnel->Setup(cfg->IPAddrLocal, host.c_str(), port);
        list->push_back(std::move(tunnel));
      }
      CCriticalSection::Guard guard(KnxNetIp_List_Lock);
      std::atomic_store(&KnxNetIp_List, std::shared_ptr<const TunnelList>(std::move(list)));
    }
  } else {
    log_printf("EIBD_UART::unknown tp_uart mode: %d\n", cfg->UartMode);
  }
}

bool CQuorvan_EIBD::For_Line(const TelegramRecord& tgm) const { return is_bus_telegram(tgm); }

LineSend CQuorvan_EIBD::Line_Send(const TelegramRecord& tgm) {
  // The pause after a telegram paces the bus; the base's pause is ended by
  // a close and bounded by the program's stop. Release 5.308 pauses after
  // every telegram it took, outside the send lock.
  LineSend r;
  {
    CCriticalSection::Guard guard(Eib_Send_Lock);
    int pause = 0;
    r = send_to_bus(tgm, pause);
    if (!qv::kRelease5308) Pause_After_Send(pause);
    // An open line whose chip has not answered is asked again: a chip that
    // had no power, or whose answer a reopening lost, brings the line up
    // with its answer, and what waits goes then.
    if (r == LineSend::kNoLink && m_uart.IsOpen() && is_tpuart_mode(Config()->UartMode)) m_uart.AskChip();
  }
  if (qv::kRelease5308) Pause_After_Send(Config()->TpUartSleeptime);
  return r;
}

std::size_t CQuorvan_EIBD::send_to_tunnels(const TelegramRecord& tgm, const KnxNetIpTunnel* skip, bool connected_only) {
  std::size_t carried = 0;
  const std::shared_ptr<const TunnelList> list = Tunnels();
  for (const std::shared_ptr<KnxNetIpTunnel>& tunnel : *list) {
    if (tunnel.get() == skip || (connected_only && !tunnel->Connected())) continue;
    if (tunnel->SendTelegram(tgm)) ++carried;
  }
  return carried;
}

bool CQuorvan_EIBD::tunnel_connected() const {
  const std::shared_ptr<const TunnelList> list = Tunnels();
  for (const std::shared_ptr<KnxNetIpTunnel>& tunnel : *list)
    if (tunnel->Connected()) return true;
  return false;
}

// A pulled TP-UART adapter holds like a tunnel that is away; without a
// tunnel configured nothing ever takes the telegrams.
bool CQuorvan_EIBD::Holds_While_Down() const {
  const std::shared_ptr<const EibdConfig> cfg = Config();
  if (cfg->UseLoopBackTest != 0) return false;
  return is_tpuart_mode(cfg->UartMode) || (cfg->UartMode == 2 && !Tunnels()->empty());
}

bool CQuorvan_EIBD::Line_Up() const {
  const std::shared_ptr<const EibdConfig> cfg = Config();
  if (cfg->UseLoopBackTest != 0) return true;
  if (is_tpuart_mode(cfg->UartMode)) return m_uart.ChipAnswered();
  if (cfg->UartMode == 2) return tunnel_connected();
  return true;
}

// The read requests are not the stage's: a request the line could not take
// is not asked again. They run on the tick thread, under the send lock, and
// keep the pause the bus needs after them there.
void CQuorvan_EIBD::SendTelegram(const TelegramRecord& tgm) {
  int pause = 0;
  send_to_bus(tgm, pause);
  if (pause > 0 && !qv::kRelease5308) sleep_ms(pause);
}

LineSend CQuorvan_EIBD::send_to_bus(const TelegramRecord& tgm, int& pause_ms) {
  pause_ms = 0;
  if (tgm.dst_addr[0] > 15 || tgm.dst_addr[1] > 15) return LineSend::kSent;
  const std::shared_ptr<const EibdConfig> cfg = Config();
  if (cfg->UseLoopBackTest) {
    TelegramRecord back = tgm;
    back.from = FROM_EIBD;
    Route(back);
    return LineSend::kSent;
  }
  LineSend result = LineSend::kSent;
  if (is_tpuart_mode(cfg->UartMode)) {
    // Up once the chip behind the port has answered: a terminal where no
    // chip listens takes nothing, however it echoes or chatters.
    if (!m_uart.IsOpen() || !m_uart.ChipAnswered()) return LineSend::kNoLink;
    if (log_out(Host())) log_tgm("TPUART->: ", tgm);
    CEibMessage_Uart frame;
    if (!tp1_frame_from_telegram(tgm, cfg->Addr_Sender, cfg->TpUartRoutingType == 1, frame)) return LineSend::kFailed;
    if (!m_uart.SendFrame(frame)) {
      m_bus_ok = 0;
      // A line pulled under the frame: the telegram waits for it, whole.
      result = m_uart.IsOpen() ? LineSend::kFailed : LineSend::kNoLink;
    }
  } else if (cfg->UartMode == 2) {
    // Not taken by any tunnel: lost with the link, or failed on a live one.
    if (send_to_tunnels(tgm, nullptr, false) == 0) result = tunnel_connected() ? LineSend::kFailed : LineSend::kNoLink;
  }
  pause_ms = cfg->TpUartSleeptime;
  return result;
}

void CQuorvan_EIBD::OnUartFrame(const CEibMessage_Uart& frame, int count, bool not_repeated) {
  // During a re-initialisation's pause too: routing holds what the bus
  // says, as it holds every write, until the daemons run again.
  const std::shared_ptr<const EibdConfig> cfg = Config();
  if (cfg->UseEibd == 0 || count <= 0 || !not_repeated) return;
  TelegramRecord t;
  const Tp1Telegram r = tp1_frame_to_telegram(frame, t);
  if (r == Tp1Telegram::kIndividual) return;  // device management, not a group telegram
  if (r != Tp1Telegram::kOk) {
    log_printf("EIBD_UART::frame dropped: %s\n", r == Tp1Telegram::kNoValue ? "no application data" : "main group above 15");
    return;
  }
  m_link_up = 1;
  m_bus_ok = 1;
  if (log_in(Host())) log_tgm("<-TPUART: ", t);
  if (t.cmd > CMD_WRITE) {
    log_printf("EIBD_UART::UNKNOWN CMD: %d\n", t.cmd);
    return;
  }
  Route(t);
}

void CQuorvan_EIBD::OnKnxNetIpTelegram(const TelegramRecord& tgm, KnxNetIpTunnel& from) {
  TelegramRecord t = tgm;
  t.from = FROM_EIBD;
  if (t.cmd > CMD_WRITE) {
    log_printf("KNXNETIP::UNKNOWN CMD: %d\n", t.cmd);
    return;
  }
  if (Config()->IgnoreKnxNetIP_Routing && Tunnels()->size() > 1) {
    // Forwarding sends like every other sender, under the send lock. With
    // several interfaces and this switch no send waits for an ACK, so the
    // lock is never held long; with a single interface there is nothing to
    // forward, and waiting for the lock here could keep this reader from
    // the ACK that the lock's holder waits for.
    CCriticalSection::Guard guard(Eib_Send_Lock);
    send_to_tunnels(t, &from, true);
  }
  Route(t);
}

void CQuorvan_EIBD::SetLinkState(int up) {
  if (!up) {
    m_link_up = 0;
    return;
  }
  // The link is up before the start stops being pending.
  const bool starting = m_init_pending.load() != 0;
  if (starting) begin_read_pass();
  m_link_up = 1;
  if (starting) m_init_pending = 0;
  say_unheard();
  // What waited for the link goes now.
  Wake_Worker();
}

void CQuorvan_EIBD::OnUartLineUp() {
  if (m_uart_late.exchange(0)) {
    // The start-up read pass begins now.
    begin_read_pass();
    m_link_up = 1;
  }
  say_unheard();
  // What waited for the line goes now, and what it dropped meanwhile is said.
  Wake_Worker();
}

bool CQuorvan_EIBD::IgnoreStateErrors() const { return Config()->IgnoreKnxNetIP_StateErrors != 0; }

bool CQuorvan_EIBD::SendWithoutAck() const {
  return Config()->IgnoreKnxNetIP_Routing != 0 && Tunnels()->size() > 1;
}

void CQuorvan_EIBD::Thread_Cycle() {
  CQuorvan_DAEMOND::Thread_Cycle();
  if (m_seconds.load() <= 0) return;
  {
    CCriticalSection::Guard guard(KnxNetIp_List_Lock);
    if (Config()->UartMode == 2) {
      const std::shared_ptr<const TunnelList> list = Tunnels();
      for (const std::shared_ptr<KnxNetIpTunnel>& tunnel : *list) tunnel->Step();
    }
  }
  m_seconds = 0;
}

void CQuorvan_EIBD::Thread_OnTimer_100ms() {
  if (m_thread_running.load() != 1) return;
  CQuorvan_DAEMOND::Thread_OnTimer_100ms();
  CyclicRead();
}

void CQuorvan_EIBD::Thread_OnTimer_1s() {
  if (m_thread_running.load() != 1) return;
  CQuorvan_DAEMOND::Thread_OnTimer_1s();
  m_seconds.fetch_add(1);
  // The tunnels' step is the worker's only cycle work.
  if (Config()->UartMode == 2) Wake_Worker();
}

void CQuorvan_EIBD::CyclicRead() {
  const std::shared_ptr<const EibdConfig> cfg = Config();
  if (Pause_Asked() || cfg->UseEibd == 0) return;
  if (m_link_up.load() != 1) {
    m_read_index = 0;
    m_read_ticks = 0;
    return;
  }
  const bool fast = m_fast_read.load() != 0;
  if (fast) {
    if (m_read_ticks.fetch_add(1) + 1 <= 1) return;
  } else {
    if (cfg->TpUartReadTime < 1) return;
    if (m_read_ticks.fetch_add(1) + 1 < cfg->TpUartReadTime * 10) return;
  }
  m_read_ticks = 0;

  const std::size_t from = static_cast<std::size_t>(m_read_index.load() < 0 ? 0 : m_read_index.load());
  bool found = false;
  std::size_t pos = 0;
  TelegramRecord t;
  Host().Settings().m_eib_units.For_Each([&](std::size_t i, const EibUnit& u) {
    if (i < from) return true;
    if (!Address_Is_Set(u.Addr_Write) || !u.Read || u.Addr_Write[0] > 15 || u.Addr_Write[1] > 15) return true;
    Netvar_Init(t, CMD_READ);
    Netvar_Set_Source(t, cfg->Addr_Sender);
    Netvar_Set_Address(t, u.Addr_Write);
    t.len = 1;
    t.data[0] = 0;
    t.eis_typ = u.Eis_Typ;
    t.from = FROM_EIBD;
    pos = i;
    found = true;
    return false;
  });
  if (!found) {
    m_fast_read = 0;
    m_read_index = 0;
    return;
  }
  if (!fast) {
    Host().Settings().m_eib_units.Update_At(pos, [](EibUnit& u) {
      if (u.Response_Countdown == 0) u.Response_Countdown = 4;
    });
  }
  {
    CCriticalSection::Guard guard(Eib_Send_Lock);
    SendTelegram(t);
  }
  m_read_index = static_cast<int32_t>(pos + 1);
}

void CQuorvan_EIBD::SendBusState() {
  const std::shared_ptr<const EibdConfig> cfg = Config();
  if (cfg->UartMode != 2) {
    const uint8_t state[4] = {static_cast<uint8_t>(m_uart.IsOpen() ? 1 : 0), m_bus_ok.load(), 0, 0};
    Host().SendToClients(netmsg::Eib_Bus_State, sizeof state, state, 0);
    return;
  }
  const std::shared_ptr<const TunnelList> list = Tunnels();
  for (std::size_t i = 0; i < list->size(); ++i) {
    const KnxNetIpTunnel& tunnel = *(*list)[i];
    const uint8_t state[4] = {static_cast<uint8_t>(i), static_cast<uint8_t>(tunnel.ConnectionState() & 0xFF),
                              tunnel.Channel(), tunnel.ConnectStatus()};
    Host().SendToClients(netmsg::Eib_Bus_State, sizeof state, state, 0);
  }
}
