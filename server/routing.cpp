// Telegram routing and unit updates; see routing.h.
#include "server/routing.h"

#include <cstring>
#include <utility>
#include <vector>

#include "foundation/client_messages.h"
#include "foundation/eis_codec.h"
#include "foundation/log.h"
#include "foundation/process_flags.h"
#include "server/clients.h"
#include "server/controls.h"
#include "settings/settings.h"

const RouteEntry kRoutingTable[kRouteCount] = {
    {DAEMON_EIBD, FROM_EIBD},
    {DAEMON_CAND, FROM_CAND},
    {DAEMON_MBUSD, FROM_MBUSD},
    {DAEMON_HERZD, FROM_HERZ},
    {DAEMON_ELSNERD, FROM_ELSNER},
    {DAEMON_AW_SIM, FROM_AW_SIM},
    {DAEMON_WR_KOSTALD, FROM_KOSTAL},
    {DAEMON_WR_FRONIUSD, FROM_FRONIUS},
    {DAEMON_WR_REFUSOL, FROM_REFUSOL},
    {DAEMON_DMX, FROM_DMX},
    {DAEMON_VICTRON_BMV, FROM_VICTRON_BMV},
    {DAEMON_CSYSD, FROM_CSYSD},
    {DAEMON_ABID, FROM_ABID},
    {DAEMON_LOGD, FROM_LOGD},
    {DAEMON_CLOCKD, FROM_CLOCKD},
    {DAEMON_SCENED, kNeverSkipped},
    {DAEMON_MAILD, FROM_MAILD},
    {DAEMON_LOGIC, FROM_LOGIC},
    {DAEMON_SCRIPT, FROM_SCRIPT},
    {DAEMON_VPND, FROM_VPN},
    {DAEMON_MODBUS_MASTER, FROM_MODBUS_MA},
    {DAEMON_MODBUS_SLAVE, FROM_MODBUS_SL},
    {DAEMON_API, FROM_API},
    {DAEMON_PLC_BUS, FROM_PLC_BUS},
    {DAEMON_ADS, FROM_ADS},
    {DAEMON_SVR_CMD, FROM_SVR_CMD},
    {DAEMON_SONOS, FROM_SONOS},
    {DAEMON_AVR_NET_IO, FROM_AVR_NET_IO},
    {DAEMON_HANAZEDER, FROM_HANAZEDER},
    {DAEMON_SENTIOTEC, FROM_SENTIOTEC},
    {DAEMON_WEBAPP, FROM_WEBAPP},
    {DAEMON_EKEY, FROM_EKEY},
    {DAEMON_INTER_SVR, FROM_INTER_SVR},
    {DAEMON_HELIO, FROM_HELIO},
    {DAEMON_BROADCASTD, FROM_BROADCAST},
};

namespace {

void send_to_clients(const TelegramRecord& t) {
  uint8_t wire[kTelegramSize];
  telegram_to_wire(t, wire);
  Clients().send_msg(netmsg::NetVar, static_cast<int32_t>(kTelegramSize), wire, 0);
}

bool is_zero_address(const uint8_t (&a)[3]) { return a[0] == 0 && a[1] == 0 && a[2] == 0; }

}  // namespace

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

void SendNetvar(TelegramRecord t, int32_t origin) {
  t.from = static_cast<uint8_t>(origin);
  if (Reinit_Pause.load()) return;
  if (is_zero_address(t.dst_addr)) {
    log_printf("SendNetvar - unknown address 0/0/0\n");
    return;
  }

  Update_Linked_Addresses(t);
  Update_Eib_Unit(t);
  Route_To_Daemons(t, origin);
  send_to_clients(t);
}

Delivery Route_Delivery(const RouteEntry& route, const TelegramRecord& t, int32_t origin) {
  if (route.daemon == DAEMON_LOGIC && origin == FROM_LOGIC) {
    // A logic value for an internal address comes back to the logic as a
    // response, so blocks that listen on it see what another block wrote.
    return is_internal_address(t.dst_addr) && t.cmd != CMD_READ ? Delivery::AsResponse : Delivery::Skip;
  }
  return route.exclusion == origin ? Delivery::Skip : Delivery::AsSent;
}

void Route_To_Daemons(const TelegramRecord& t, int32_t origin) {
  for (const RouteEntry& route : kRoutingTable) {
    CQuorvan_DAEMOND* d = Daemon(route.daemon);
    if (d == nullptr) continue;
    switch (Route_Delivery(route, t, origin)) {
      case Delivery::Skip:
        break;
      case Delivery::AsSent:
        d->OnNetvar(t);
        break;
      case Delivery::AsResponse: {
        TelegramRecord echo = t;
        echo.cmd = CMD_RESPONSE;
        d->OnNetvar(echo);
        break;
      }
    }
  }
}
