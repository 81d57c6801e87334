// The creation of the daemons; see daemons.h.
#include "server/daemons.h"

#include "bus/ads/ads_daemon.h"
#include "bus/avr_net_io/avr_net_io.h"
#include "bus/can/cand.h"
#include "bus/csys/csysd.h"
#include "bus/dmx/dmx.h"
#include "bus/knx/eibd.h"
#include "bus/mbus/mbusd.h"
#include "bus/modbus/modbus_master.h"
#include "bus/modbus/modbus_slave.h"
#include "bus/plc_bus/plc_bus.h"
#include "devices/abi/abid.h"
#include "devices/ekey/ekey.h"
#include "devices/elsner/elsnerd.h"
#include "devices/hanazeder/hanazeder.h"
#include "devices/helio/helio.h"
#include "devices/herz/herzd.h"
#include "devices/sentiotec/sentiotec.h"
#include "devices/sonos/sonos.h"
#include "devices/victron_bmv/victron_bmv.h"
#include "devices/wr_fronius/wr_froniusd.h"
#include "devices/wr_kostal/wr_kostald.h"
#include "devices/wr_refusol/wr_refusol.h"
#include "logic/blocks/generic_blocks.h"
#include "logic/building/building_blocks.h"
#include "logic/engine/logic_daemon.h"
#include "server/app_servers/api_daemon.h"
#include "server/app_servers/webapp_daemon.h"
#include "server/controls.h"
#include "server/daemon_list.h"
#include "server/server_host.h"
#include "services/aw_sim/aw_sim.h"
#include "services/broadcastd/broadcastd.h"
#include "services/clockd/clockd.h"
#include "services/inter_svr/inter_svr.h"
#include "services/logd/logd.h"
#include "services/maild/maild.h"
#include "services/scened/scened.h"
#include "services/script/script.h"
#include "services/svr_cmd/svr_cmd.h"
#include "services/vpnd/vpnd.h"
#include "settings/settings.h"

// Fills the factory with both groups of program blocks, generic ones first; make_logic hands this
// function to the logic daemon, which calls it itself.
void Register_Program_Blocks(CLogicBlockFactory& factory) {
  LogicBlocks_Register(factory);
  BuildingBlocks_Register(factory);
}

namespace {
// The daemons live for the whole run and are never destroyed; this plain
// array (which no static destructor empties) is their owner.
CQuorvan_DAEMOND* g_created[DAEMON_COUNT] = {};

using DaemonMaker = CQuorvan_DAEMOND* (*)(CDaemonHost&);
// One instantiation per daemon type gives each type a maker of the common DaemonMaker signature,
// so the table can hold them all as plain function pointers.
template <class T>
CQuorvan_DAEMOND* make_daemon(CDaemonHost& host) {
  return New_Daemon<T>(host);
}
// The logic daemon needs the settings and the block registration besides the host, so it gets its
// own maker that still fits DaemonMaker.
CQuorvan_DAEMOND* make_logic(CDaemonHost& host) {
  return New_Daemon<CQuorvan_LOGIC>(host, g_settings, &Register_Program_Blocks);
}

// The web app shows the panel controls: every pass that reads them has it
// rebuild its export.
void webapp_controls_reread() {
  // The cast holds because the static_asserts below pin the web app maker to the DAEMON_WEBAPP
  // slot; while that slot is still null the hook does nothing.
  if (auto* webapp = static_cast<CQuorvan_WEBAPP*>(g_created[DAEMON_WEBAPP])) webapp->Controls_Reread();
}

// One table entry: the id a position stands for and the function that builds that daemon from the
// host.
struct DaemonPlace {
  DaemonId id;
  DaemonMaker make;
};
// The list in creation order. Each place names the id it stands for, and
// the compiler checks below that every daemon stands at the position of
// its id, so the list cannot drift from the ids the settings use.
constexpr DaemonPlace kDaemonPlaces[] = {
    {DAEMON_EIBD, &make_daemon<CQuorvan_EIBD>},
    {DAEMON_LOGD, &make_daemon<CQuorvan_LOGD>},
    {DAEMON_CLOCKD, &make_daemon<CQuorvan_CLOCKD>},
    {DAEMON_SCENED, &make_daemon<CQuorvan_SCENED>},
    {DAEMON_MAILD, &make_daemon<CQuorvan_MAILD>},
    {DAEMON_ABID, &make_daemon<CQuorvan_ABID>},
    {DAEMON_MBUSD, &make_daemon<CQuorvan_MBUSD>},
    {DAEMON_HERZD, &make_daemon<CQuorvan_HERZD>},
    {DAEMON_ELSNERD, &make_daemon<CQuorvan_ELSNERD>},
    {DAEMON_AW_SIM, &make_daemon<CQuorvan_AW_Sim>},
    {DAEMON_WR_KOSTALD, &make_daemon<CQuorvan_WR_KOSTALD>},
    {DAEMON_CSYSD, &make_daemon<CQuorvan_CSYSD>},
    {DAEMON_LOGIC, &make_logic},
    {DAEMON_SCRIPT, &make_daemon<CQuorvan_SCRIPT>},
    {DAEMON_CAND, &make_daemon<CQuorvan_CAND>},
    {DAEMON_BROADCASTD, &make_daemon<CQuorvan_BROADCASTD>},
    {DAEMON_VPND, &make_daemon<CQuorvan_VPND>},
    {DAEMON_MODBUS_MASTER, &make_daemon<CQuorvan_MODBUS_MASTER>},
    {DAEMON_HELIO, &make_daemon<CQuorvan_HELIO>},
    {DAEMON_ADS, &make_daemon<CQuorvan_ADS>},
    {DAEMON_SVR_CMD, &make_daemon<CQuorvan_SVR_CMD>},
    {DAEMON_EKEY, &make_daemon<CQuorvan_EKEY>},
    {DAEMON_INTER_SVR, &make_daemon<CQuorvan_Inter_Svr>},
    {DAEMON_WR_FRONIUSD, &make_daemon<CQuorvan_WR_FRONIUSD>},
    {DAEMON_VICTRON_BMV, &make_daemon<CQuorvan_Victron_BMV>},
    {DAEMON_MODBUS_SLAVE, &make_daemon<CQuorvan_MODBUS_SLAVE>},
    {DAEMON_API, &make_daemon<CQuorvan_API>},
    {DAEMON_WEBAPP, &make_daemon<CQuorvan_WEBAPP>},
    {DAEMON_PLC_BUS, &make_daemon<CQuorvan_PLC_BUS>},
    {DAEMON_WR_REFUSOL, &make_daemon<CQuorvan_WR_REFUSOL>},
    {DAEMON_DMX, &make_daemon<CQuorvan_DMX>},
    {DAEMON_SONOS, &make_daemon<CQuorvan_SONOS>},
    {DAEMON_AVR_NET_IO, &make_daemon<CQuorvan_AVR_NET_IO>},
    {DAEMON_HANAZEDER, &make_daemon<CQuorvan_Hanazeder>},
    {DAEMON_SENTIOTEC, &make_daemon<CQuorvan_SENTIOTEC>},
};
// Fails to compile when DAEMON_COUNT and the table disagree in length, for example when an id is
// added without a place.
static_assert(sizeof kDaemonPlaces / sizeof kDaemonPlaces[0] == DAEMON_COUNT, "one place for every daemon id");

// Evaluated at compile time: position i must name id i, so swapping two entries, say EIBD and
// LOGD, stops the build.
constexpr bool places_follow_ids() {
  for (int i = 0; i < DAEMON_COUNT; ++i) {
    if (kDaemonPlaces[i].id != i) return false;
  }
  return true;
}
static_assert(places_follow_ids(), "a daemon stands away from the position of its id");

}  // namespace

// A list that is already filled, whether by an earlier call or by Install_Daemons with test
// doubles, returns at once, so nothing is created twice.
void Create_Daemons() {
  if (!Daemon_List.empty()) return;
  CDaemonHost& host = Server_Host();
  Daemon_List.reserve(DAEMON_COUNT);
  for (const DaemonPlace& place : kDaemonPlaces) {
    // Stored under its id before the append; because the places follow their ids, g_created[i] and
    // Daemon_List[i] end up naming the same daemon.
    g_created[place.id] = place.make(host);
    Daemon_List.push_back(g_created[place.id]);
  }
  // Installed only after the loop, when the web app daemon exists, so any Read_Controls pass from
  // here on has its export rebuilt.
  Set_Controls_Reread_Hook(&webapp_controls_reread);
}
