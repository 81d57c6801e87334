// CQuorvan_WR_KOSTALD: the inverter list's life, the poll of one inverter
// and the state report; see wr_kostald.h.
#include "devices/wr_kostal/wr_kostald.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "devices/wr_kostal/kostal_frames.h"
#include "foundation/client_messages.h"
#include "foundation/eis_codec.h"
#include "foundation/log.h"
#include "foundation/sockets.h"
#include "settings/settings.h"

namespace {

// The slices in which the worker waits for a reply, looking at its stop
// request between them.
constexpr int kWaitSliceMs = 100;
// Bytes an inverter may have sent beyond a reply before the next request:
// a few replies' worth. More means it keeps sending, and the poll ends.
constexpr std::size_t kSurplusLimit = 4 * kKostalLongestReply;

// Resolves the inverter's host as the system resolver does, falling back to
// the text as a dotted address; false when neither gives an address.
bool resolve(const char* host, int port, sockaddr_in& out) {
  // Ports outside 1 .. 65535 are refused before any lookup.
  if (port <= 0 || port > 65535) return false;
  addrinfo hints{};
  // AF_INET only, so ai_addr holds a sockaddr_in; no service is asked for, so the port is set
  // after the copy.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) == 0 && found != nullptr) {
    out = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    out.sin_port = htons(static_cast<uint16_t>(port));
    log_printf("WR_KOSTALD::%s = %s\n", found->ai_canonname ? found->ai_canonname : host,
               qv::net_peer_text(out).c_str());
    freeaddrinfo(found);
    return true;
  }
  if (found != nullptr) freeaddrinfo(found);
  log_printf("WR_KOSTALD::error gethostbyname\n");
  log_printf("WR_KOSTALD::using ip: %s\n", host);
  // After a failed lookup the text is tried as a dotted address; both failure lines are logged
  // whether or not that works.
  return qv::net_address(host, port, out);
}

}  // namespace

CQuorvan_WR_KOSTALD::CQuorvan_WR_KOSTALD(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_KOSTAL) {}

CQuorvan_WR_KOSTALD::~CQuorvan_WR_KOSTALD() { close(); }

int CQuorvan_WR_KOSTALD::start() {
  close();
  const auto config = Host().Settings().m_wr_kostal_config.Get();
  if (config->UseIt == 0) return 1;
  // A fresh list on each start: connection state and countdowns start anew with it.
  auto list = std::make_shared<List>();
  for (const WrKostalEntry& e : config->inverters) list->push_back(std::make_unique<KostalInverter>(e));
  {
    CCriticalSection::Guard g(m_list_lock);
    // Readers copy the pointer under the lock, so a list replaced here stays alive for a cycle or
    // timer still walking the old one.
    m_inverters = std::move(list);
  }
  // Cleared before open; after a close it is still set, and it would end the first connect and
  // drain at once.
  m_abort = false;
  // Clients hear of the new list before any poll.
  SendKostalState();
  return open(1, 0, "WR_KOSTALD");
}

int CQuorvan_WR_KOSTALD::close() {
  // Set before the base close: a connect or drain waiting on m_abort ends, and the reply wait sees
  // it through cut_short, so the worker can finish.
  m_abort = true;
  const int result = CQuorvan_DAEMOND::close();
  // What the daemon learnt of its inverters goes with the list.
  CCriticalSection::Guard g(m_list_lock);
  // With an empty list, later state reports send nothing and the timer has nothing to count.
  m_inverters = std::make_shared<const List>();
  return result;
}

std::shared_ptr<const CQuorvan_WR_KOSTALD::List> CQuorvan_WR_KOSTALD::inverters() const {
  CCriticalSection::Guard g(m_list_lock);
  return m_inverters;
}

void CQuorvan_WR_KOSTALD::SendKostalState() {
  const std::shared_ptr<const List> list = inverters();
  uint8_t state[2 * kKostalStateInverters] = {};
  std::size_t n = 0;
  for (const auto& wr : *list) {
    // At most kKostalStateInverters are reported; inverters after them are left out.
    if (n == kKostalStateInverters) break;
    state[2 * n] = wr->connected.load() != 0 ? 1 : 0;
    // Two bytes for each: connected as 0 or 1, then the low byte of the connection count. Two
    // inverters, the first connected after 3 connections and the second never reached, give 01 03
    // 00 00 with length 4.
    state[2 * n + 1] = static_cast<uint8_t>(static_cast<uint32_t>(wr->connections.load()) & 0xFFu);
    ++n;
  }
  // An empty list sends no message.
  if (n == 0) return;
  Host().SendToClients(netmsg::Kostal_State, static_cast<int32_t>(2 * n), state, 0);
}

void CQuorvan_WR_KOSTALD::Thread_Cycle() {
  CQuorvan_DAEMOND::Thread_Cycle();
  const std::shared_ptr<const List> list = inverters();
  for (const auto& wr : *list) {
    // A stop, pause or close is looked at before each inverter, not only between cycles.
    if (cut_short()) return;
    if (wr->entry.UseIt == 0 || wr->countdown.load() != 0) continue;
    // Rearmed before the poll while the 1 s timer keeps counting, so with an interval of 10 the
    // next poll starts about 10 s after this one began, or on the next cycle when the poll took
    // longer.
    wr->countdown = wr->entry.m_intervall;
    poll(*wr);
  }
}

void CQuorvan_WR_KOSTALD::Thread_OnTimer_1s() {
  // Counts only while the worker runs; the countdowns of unused inverters stay as they are.
  if (m_thread_running.load() != 1) return;
  CQuorvan_DAEMOND::Thread_OnTimer_1s();
  const std::shared_ptr<const List> list = inverters();
  for (const auto& wr : *list) {
    if (wr->entry.UseIt != 0 && wr->countdown.load() > 0) wr->countdown.fetch_sub(1);
  }
}

bool CQuorvan_WR_KOSTALD::cut_short() const {
  return m_abort.load() || m_stop_request.load() != 0 || Pause_Asked();
}

void CQuorvan_WR_KOSTALD::poll(KostalInverter& wr) {
  const WrKostalEntry& e = wr.entry;
  // An inverter without a host or port is skipped, and its connected flag is left as it was.
  if (e.m_ip_addr[0] == '\0' || e.m_port == 0) return;
  sockaddr_in to{};
  const bool resolved = resolve(e.m_ip_addr, e.m_port, to);
  qv::NetError err;
  // The connect waits at most the connect timeout, and m_abort ends it early.
  const int fd = resolved ? qv::net_tcp_connect(nullptr, to, m_connect_timeout_ms.load(), &m_abort, &err) : -1;
  if (fd < 0) {
    if (resolved && std::strcmp(err.call, "socket") == 0) {
      log_printf("WR_KOSTALD::socket_open error\n");
    } else {
      log_printf("WR_KOSTALD::Error connect to: %s:%d\n", e.m_ip_addr, e.m_port);
    }
    wr.connected = 0;
    return;
  }
  wr.connected = 1;
  if (wr.connections.fetch_add(1) == 0) wr.connections.fetch_add(1);
  // The commands go in their fixed order over one connection, which is opened for this poll and
  // closed after it.
  for (const uint8_t command : kKostalCommands) {
    if (cut_short()) break;
    uint8_t reply[kKostalLongestReply];
    const std::size_t size = kostal_reply_size(command);
    const Exchange result = exchange(fd, wr, command, reply, size);
    // A give-up drops the remaining commands; a missing reply skips only this one.
    if (result == Exchange::kGiveUp) break;
    if (result == Exchange::kNoReply) continue;  // its units keep their values
    if (command == 0x43) log_hex_line("<-KOSTAL:", reply, static_cast<unsigned>(size));
    KostalValues values;
    if (parse_kostal_reply(command, reply, size, values) != KostalReply::kOk) continue;
    for (int i = 0; i < values.count; ++i) {
      publish(e.Units[values.unit[i]], values.value[i]);
      // The state text is published right after the state's own unit 2.
      if (values.has_state && values.unit[i] == 2)
        publish_text(e.Units[kKostalStateTextUnit], kostal_state_text(values.state));
    }
  }
  ::close(fd);
}

CQuorvan_WR_KOSTALD::Exchange CQuorvan_WR_KOSTALD::exchange(int fd, const KostalInverter& wr, uint8_t command,
                                                            uint8_t* reply, std::size_t size) {
  // Bytes left over from an inverter that answered more than it should
  // would be taken for the next reply: they go first.
  std::size_t dropped = 0;
  // Leftover bytes are read off before each request, at most kSurplusLimit (4 × 73 = 292) of them.
  switch (qv::net_drain(fd, kSurplusLimit, &m_abort, &dropped)) {
    case qv::NetDrain::kTooMuch:
      m_drops.Drop(kDropStream, "WR_KOSTALD::%s sends without end: more than %zu surplus bytes, connection closed\n",
                   wr.entry.m_ip_addr, kSurplusLimit);
      return Exchange::kGiveUp;
    case qv::NetDrain::kStopped:
      return Exchange::kGiveUp;
    default:
      break;
  }
  if (dropped > 0) {
    m_drops.Drop(kDropSurplus, "WR_KOSTALD::%zu surplus bytes of %s dropped\n", dropped, wr.entry.m_ip_addr);
  }

  uint8_t request[kKostalRequestSize];
  kostal_request(wr.entry.m_id, command, request);
  // A failed send is only logged; the wait below still runs and ends as kNoReply unless bytes
  // come.
  if (!qv::net_send_all(fd, request, sizeof request, m_reply_timeout_ms.load())) {
    log_printf("WR_KOSTALD::PutData sendto - Error\n");
  }
  std::size_t got = 0;
  int silent_ms = 0;
  // Each chunk read resets the silence count, so the reply timeout bounds a silence, not the whole
  // reply: with a timeout of 1000 ms, ten empty 100 ms slices in a row end in kNoReply.
  while (got < size) {
    if (cut_short() || wr.entry.UseIt == 0) return Exchange::kGiveUp;
    const int ready = qv::net_wait_readable(fd, kWaitSliceMs);
    if (ready < 0) return Exchange::kNoReply;
    if (ready == 0) {
      silent_ms += kWaitSliceMs;
      if (silent_ms >= m_reply_timeout_ms.load()) return Exchange::kNoReply;
      continue;
    }
    // At most the bytes still missing are read, and anything beyond them stays for the next drain.
    const ssize_t n = ::recv(fd, reply + got, size - got, 0);
    if (n <= 0) {
      // An interrupted recv is tried again; 0, the peer's close, counts as no reply.
      if (n < 0 && errno == EINTR) continue;
      return Exchange::kNoReply;
    }
    got += static_cast<std::size_t>(n);
    silent_ms = 0;
  }
  return Exchange::kReply;
}

void CQuorvan_WR_KOSTALD::publish(const EibUnit& unit, double value) {
  // A unit with Eis_Typ 0 is not published, and nothing is routed when EibUnit_Write_Telegram
  // returns false.
  if (unit.Eis_Typ == 0) return;
  uint8_t sender[3];
  Host().SenderAddress(sender);
  TelegramRecord t;
  if (EibUnit_Write_Telegram(unit, value, sender, t)) Route(t);
}

void CQuorvan_WR_KOSTALD::publish_text(const EibUnit& unit, const char* text) {
  // The text goes to the unit's address whatever type the unit has; a unit
  // without an address is skipped, not sent to 0/0/0.
  if (!EibUnit_Has_Address(unit)) return;
  uint8_t sender[3];
  Host().SenderAddress(sender);
  TelegramRecord t;
  Netvar_Init(t, CMD_WRITE);
  Netvar_Set_Source(t, sender);
  Netvar_Set_Address(t, unit.Addr_Write);
  t.eis_typ = EIS_TEXT;
  uint8_t data[kTelegramDataSize] = {};
  const std::size_t n = std::strlen(text);
  // A longer text is cut to kTelegramDataSize, the rest of data stays zero, and the length sent is
  // the fixed length of EIS_TEXT.
  std::memcpy(data, text, n < sizeof data ? n : sizeof data);
  Netvar_Set_Data(t, data, eis_get_len(EIS_TEXT));
  Route(t);
}
