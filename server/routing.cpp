// The telegram path: queue and routing; see routing.h.
#include "server/routing.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/client_messages.h"
#include "foundation/clock.h"
#include "foundation/critical_section.h"
#include "foundation/eis_codec.h"
#include "foundation/log.h"
#include "foundation/writer_drops.h"
#include "foundation/writer_queue.h"
#include "server/clients.h"
#include "server/controls.h"
#include "server/daemon_list.h"
#include "settings/settings.h"

// The order in which routing hands a telegram on.
constexpr RouteEntry kRoutingTable[kRouteCount] = {
    {DAEMON_EIBD},           // 1
    {DAEMON_CAND},           // 2
    {DAEMON_MBUSD},          // 3
    {DAEMON_HERZD},          // 4
    {DAEMON_ELSNERD},        // 5
    {DAEMON_AW_SIM},         // 6
    {DAEMON_WR_KOSTALD},     // 7
    {DAEMON_WR_FRONIUSD},    // 8
    {DAEMON_WR_REFUSOL},     // 9
    {DAEMON_DMX},            // 10
    {DAEMON_VICTRON_BMV},    // 11
    {DAEMON_CSYSD},          // 12
    {DAEMON_ABID},           // 13
    {DAEMON_LOGD},           // 14
    {DAEMON_CLOCKD},         // 15
    {DAEMON_SCENED, false},  // 16, never skipped
    {DAEMON_MAILD},          // 17
    {DAEMON_LOGIC},          // 18
    {DAEMON_SCRIPT},         // 19
    {DAEMON_VPND},           // 20
    {DAEMON_MODBUS_MASTER},  // 21
    {DAEMON_MODBUS_SLAVE},   // 22
    {DAEMON_API},            // 23
    {DAEMON_PLC_BUS},        // 24
    {DAEMON_ADS},            // 25
    {DAEMON_SVR_CMD},        // 26
    {DAEMON_SONOS},          // 27
    {DAEMON_AVR_NET_IO},     // 28
    {DAEMON_HANAZEDER},      // 29
    {DAEMON_SENTIOTEC},      // 30
    {DAEMON_WEBAPP},         // 31
    {DAEMON_EKEY},           // 32
    {DAEMON_INTER_SVR},      // 33
    {DAEMON_HELIO},          // 34
    {DAEMON_BROADCASTD},     // 35
};

namespace {

// Each daemon's place in the routing table, by DaemonId: a client's write
// walks the list and takes each daemon's entry from here.
constexpr std::array<int, kRouteCount> route_places() {
  std::array<int, kRouteCount> place{};
  for (int& p : place) p = -1;
  for (int r = 0; r < kRouteCount; ++r) place[kRoutingTable[r].daemon] = r;
  return place;
}
constexpr std::array<int, kRouteCount> kRoutePlace = route_places();

constexpr bool every_daemon_routed() {
  for (int p : kRoutePlace)
    if (p < 0) return false;
  return true;
}
static_assert(every_daemon_routed(), "a daemon without a place in the routing table");

// The send queue; a function-local static, since producers may route before
// main runs, never destroyed, since threads may route during exit.
struct TelegramQueue {
  qv::WakeEvent wake;  // the main thread's
  CCriticalSection lock;
  qv::WriterQueue<SendNetvar_Item> items{kTelegramQueueLimit};
  qv::WriterDrops lost{kWriterDropReportMs};  // telegrams dropped for room, per writer
  // Guarded by `lock`: the queue is held (a re-initialisation), the doors
  // are shut (the stop), and the telegrams queued and taken (routed or
  // dropped for room) so far, for the main loop's mark. `queued` is written
  // under the lock and read without it for the mark.
  bool held = false;
  bool doors_shut = false;
  std::atomic<uint64_t> queued{0};
  uint64_t taken = 0;
  // `queued` when the queue was last held: what came since waits, or was
  // dropped for room, but none of it was routed.
  uint64_t queued_at_hold = 0;
  // Routing takes items one pass at a time: the main loop's passes and a
  // re-initialisation's or the stop's routing of what is queued.
  std::mutex route_lock;
};

TelegramQueue& telegram_queue() {
  static TelegramQueue* q = new TelegramQueue;
  return *q;
}

// Set on the main loop's thread while it runs: it looks at the queue before
// it sleeps, so what it queues itself needs no wake.
thread_local bool t_looks_before_sleep = false;

void send_to_clients(const TelegramRecord& t) {
  uint8_t wire[kTelegramSize];
  telegram_to_wire(t, wire);
  Clients().send_msg(netmsg::NetVar, static_cast<int32_t>(kTelegramSize), wire, 0);
}

bool is_zero_address(const uint8_t (&a)[3]) { return a[0] == 0 && a[1] == 0 && a[2] == 0; }

void deliver(const RouteEntry& route, const TelegramRecord& t, int32_t origin, TelegramWriter writer) {
  CQuorvan_DAEMOND* d = Daemon(route.daemon);
  if (d == nullptr) return;
  switch (Route_Delivery(route, d->Origin(), t, origin)) {
    case Delivery::Skip:
      break;
    case Delivery::AsSent:
      d->OnNetvar(t, writer);
      break;
    case Delivery::AsResponse: {
      TelegramRecord echo = t;
      echo.cmd = CMD_RESPONSE;
      d->OnNetvar(echo, writer);
      break;
    }
  }
}

// In the routing table's order.
void route_to_daemons(const TelegramRecord& t, int32_t origin, TelegramWriter writer) {
  for (const RouteEntry& route : kRoutingTable) deliver(route, t, origin, writer);
}

// In the list's order, each daemon as its place in the table says.
void route_client_write(const TelegramRecord& t, TelegramWriter writer) {
  for (int id = 0; id < DAEMON_COUNT; ++id) deliver(kRoutingTable[kRoutePlace[id]], t, kFromClient, writer);
}

// Routes up to `most` queued telegrams, and none queued after `mark`; the
// caller holds the route lock. A held queue gives none.
int route_queued_locked(TelegramQueue& q, std::size_t most, uint64_t mark = UINT64_MAX) {
  int routed = 0;
  while (static_cast<std::size_t>(routed) < most) {
    SendNetvar_Item item;
    TelegramWriter writer;
    q.lock.Lock();
    const bool taken = !q.held && q.taken < mark && q.items.pop(item, &writer);
    if (taken) ++q.taken;
    // The mark reached: nothing more is taken, no need to look again.
    const bool last = q.taken >= mark;
    q.lock.Unlock();
    if (!taken) break;
    ++routed;
    SendNetvar(item.telegram, item.origin, writer);
    if (last) break;
  }
  return routed;
}

// Queues one item; false when it is a door's and the doors are shut.
bool enter(const SendNetvar_Item& item, TelegramWriter writer, bool door) {
  TelegramQueue& q = telegram_queue();
  TelegramWriter dropped{};
  q.lock.Lock();
  if (door && q.doors_shut) {
    q.lock.Unlock();
    return false;
  }
  const bool made_room = q.items.push(item, writer, &dropped);
  ++q.queued;
  if (made_room) ++q.taken;
  // A held queue wakes the main loop when it is released, not for each
  // telegram that waits; the main loop needs no wake for its own.
  const bool wake = !q.held && !t_looks_before_sleep;
  q.lock.Unlock();
  if (wake) q.wake.Wake();
  if (made_room) q.lost.Add(dropped);  // said by the main loop
  return true;
}

void say_dropped(TelegramQueue& q) {
  q.lost.Report([](TelegramWriter w, uint64_t n) {
    log_printf("SendNetvar_Intern - buffer overflow, %llu telegrams of %s dropped\n",
               static_cast<unsigned long long>(n), qv::WriterDrops::Text(w).c_str());
  });
}

}  // namespace

void SendNetvar_Intern(TelegramRecord telegram, int32_t origin, int32_t writer_sub) {
  SendNetvar_Item item;
  SendNetvar_Item_Init(item, telegram, origin);
  item.telegram.from = static_cast<uint8_t>(origin);
  enter(item, TelegramWriter{origin, writer_sub}, false);
}

bool SendNetvar_Written(TelegramRecord telegram, TelegramWriter writer) {
  SendNetvar_Item item;
  if (writer.origin == FROM_QVN) {
    // A panel's write: routed with a client's rules, its `from` as the
    // panel set it; its door, the client port's reader, shuts itself.
    SendNetvar_Item_Init(item, telegram, kFromClient);
    return enter(item, writer, false);
  }
  SendNetvar_Item_Init(item, telegram, writer.origin);
  item.telegram.from = static_cast<uint8_t>(writer.origin);
  return enter(item, writer, true);
}

void Shut_Doors() {
  TelegramQueue& q = telegram_queue();
  CCriticalSection::Guard g(q.lock);
  q.doors_shut = true;
}

qv::WakeEvent& Main_Thread_Wake() { return telegram_queue().wake; }

int SendNetvar_Queue_Pass(int most) { return SendNetvar_Queue_Pass_To(UINT64_MAX, most); }

uint64_t SendNetvar_Queue_Mark() { return telegram_queue().queued.load(); }

void Main_Loop_Thread_Looks_Before_Sleep(bool here) { t_looks_before_sleep = here; }

int SendNetvar_Queue_Pass_To(uint64_t mark, int most) {
  TelegramQueue& q = telegram_queue();
  int routed;
  {
    std::lock_guard<std::mutex> route(q.route_lock);
    routed = route_queued_locked(q, most < 0 ? 0 : static_cast<std::size_t>(most), mark);
  }
  say_dropped(q);
  return routed;
}

void Route_Queued_Telegrams() {
  TelegramQueue& q = telegram_queue();
  {
    std::lock_guard<std::mutex> route(q.route_lock);
    route_queued_locked(q, SendNetvar_Queue_Size());
    // Under the route lock: no pass of the main loop routes from here on.
    CCriticalSection::Guard g(q.lock);
    q.held = true;
    q.queued_at_hold = q.queued.load();
  }
  say_dropped(q);
}

CTelegramPath& Routing_Telegram_Path() {
  class RoutingPath final : public CTelegramPath {
    void Route_Queued_And_Hold() override { Route_Queued_Telegrams(); }
    void Release() override { Release_Routing(); }
    void Shut_Doors() override { ::Shut_Doors(); }
  };
  static RoutingPath path;
  return path;
}

void Release_Routing() {
  TelegramQueue& q = telegram_queue();
  {
    CCriticalSection::Guard g(q.lock);
    q.held = false;
  }
  q.wake.Wake();
}

bool Routing_Held() {
  TelegramQueue& q = telegram_queue();
  CCriticalSection::Guard g(q.lock);
  return q.held;
}

std::size_t SendNetvar_Queue_Size() {
  TelegramQueue& q = telegram_queue();
  CCriticalSection::Guard g(q.lock);
  return q.items.size();
}

uint64_t SendNetvar_Queued_While_Held() {
  TelegramQueue& q = telegram_queue();
  CCriticalSection::Guard g(q.lock);
  return q.held ? q.queued.load() - q.queued_at_hold : 0;
}

bool SendNetvar_Queue_Waiting() {
  TelegramQueue& q = telegram_queue();
  CCriticalSection::Guard g(q.lock);
  return !q.held && q.items.size() != 0;
}

void Clear_SendNetvar_Queue() {
  TelegramQueue& q = telegram_queue();
  {
    CCriticalSection::Guard g(q.lock);
    q.items.clear();
    q.held = false;
    q.doors_shut = false;
    q.taken = q.queued.load();
  }
  q.lost.Report_All([](TelegramWriter, uint64_t) {});
}

void Get_Sender_Address(uint8_t (&addr)[3]) {
  std::memcpy(addr, g_settings.m_eibd_config.Get()->Addr_Sender, 3);
}

void Update_Eib_Unit(TelegramRecord& t) {
  EibUnitTable& units = g_settings.m_eib_units;

  if (t.cmd == CMD_READ) {
    // Reads of bus addresses travel on to the bus; the server answers reads
    // of its internal addresses itself, one response per unit.
    if (!is_internal_address(t.dst_addr)) return;
    uint8_t own[3];
    Get_Sender_Address(own);
    std::vector<TelegramRecord> answers;
    units.For_Each_By_Address(t.dst_addr, [&](const EibUnit& u, EibUnitAddressMatch how) {
      if (!how.write) return;
      TelegramRecord r;
      answers.push_back(EibUnit_To_Netvar(r, u, CMD_RESPONSE, own));
    });
    for (const TelegramRecord& r : answers) SendNetvar_Intern(r, FROM_SVR);
    return;
  }

  std::vector<TelegramRecord> listen_copies;
  units.Update_By_Address(t.dst_addr, [&](EibUnit& u, EibUnitAddressMatch how) {
    // The const form of the decoder leaves the stored bytes as they are.
    const double before = eis_decode(u.Eis_Typ, std::as_const(u.Value), u.Signed);
    std::memcpy(u.Value, t.data, kEisDataSize);
    const double after = eis_decode(u.Eis_Typ, std::as_const(u.Value), u.Signed);
    if (before != after && how.listen) {
      TelegramRecord copy = t;
      copy.eis_typ = u.Eis_Typ;
      copy.from = FROM_LISTEN;
      std::memcpy(copy.dst_addr, u.Addr_Write, 3);
      listen_copies.push_back(copy);
    }
    if (how.write && t.eis_typ == 0) t.eis_typ = u.Eis_Typ;
    u.Valid = 1;
    if (t.cmd == CMD_RESPONSE || t.cmd == CMD_WRITE) u.Response_Countdown = 0;
  });
  // To the clients only; these copies are not routed to the daemons.
  for (const TelegramRecord& c : listen_copies) send_to_clients(c);
}

void SendNetvar(TelegramRecord t, int32_t origin, TelegramWriter writer) {
  if (origin == kFromClient) {
    SendNetvar_Client(t, writer.sub);
    return;
  }
  t.from = static_cast<uint8_t>(origin);
  if (is_zero_address(t.dst_addr)) {
    log_printf("SendNetvar - unknown address 0/0/0\n");
    return;
  }

  Update_Linked_Addresses(t);
  Update_Eib_Unit(t);
  route_to_daemons(t, origin, writer);
  send_to_clients(t);
}

void SendNetvar_Client(TelegramRecord t, int32_t sock) {
  if (is_zero_address(t.dst_addr)) {
    log_printf("Network_Msg::NetVar - unknown address 0/0/0\n");
    return;
  }
  Update_Eib_Unit(t);
  Update_Linked_Addresses(t);
  route_client_write(t, TelegramWriter{FROM_QVN, sock});
  uint8_t wire[kTelegramSize];
  telegram_to_wire(t, wire);
  if (is_internal_address(t.dst_addr)) Clients().send_msg(netmsg::NetVar, sizeof wire, wire, sock);
  Clients().send_msg_others(netmsg::NetVar, sizeof wire, wire, sock);
}

Delivery Route_Delivery(const RouteEntry& route, int32_t daemon_origin, const TelegramRecord& t, int32_t origin) {
  if (route.daemon == DAEMON_LOGIC && origin == daemon_origin) {
    // A logic value for an internal address comes back to the logic as a
    // response, so blocks that listen on it see what another block wrote.
    return is_internal_address(t.dst_addr) && t.cmd != CMD_READ ? Delivery::AsResponse : Delivery::Skip;
  }
  return route.skipped_for_own && origin == daemon_origin ? Delivery::Skip : Delivery::AsSent;
}
