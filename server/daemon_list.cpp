// The daemon list and the typed daemon pointers; see daemon_list.h.
#include "server/daemon_list.h"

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
#include "server/api_daemon.h"
#include "server/server_host.h"
#include "server/webapp_daemon.h"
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

std::vector<CQuorvan_DAEMOND*> Daemon_List;

CQuorvan_DAEMOND* Daemon(DaemonId id) {
  const std::size_t i = static_cast<std::size_t>(id);
  return i < Daemon_List.size() ? Daemon_List[i] : nullptr;
}

namespace {

}  // namespace

void Register_Program_Blocks(CLogicBlockFactory& factory) {
  LogicBlocks_Register(factory);
  BuildingBlocks_Register(factory);
}

namespace {
// The daemons live for the whole run and are never destroyed; this plain
// array (which no static destructor empties) is their owner.
CQuorvan_DAEMOND* g_created[DAEMON_COUNT] = {};
}  // namespace

void Create_Daemons() {
  if (!Daemon_List.empty()) return;
  CDaemonHost& host = Server_Host();
  Daemon_List.reserve(DAEMON_COUNT);
  Daemon_List.push_back(New_Daemon<CQuorvan_EIBD>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_LOGD>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_CLOCKD>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_SCENED>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_MAILD>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_ABID>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_MBUSD>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_HERZD>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_ELSNERD>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_AW_Sim>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_WR_KOSTALD>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_CSYSD>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_LOGIC>(host, g_settings, &Register_Program_Blocks));
  Daemon_List.push_back(New_Daemon<CQuorvan_SCRIPT>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_CAND>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_BROADCASTD>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_VPND>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_MODBUS_MASTER>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_HELIO>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_ADS>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_SVR_CMD>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_EKEY>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_Inter_Svr>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_WR_FRONIUSD>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_Victron_BMV>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_MODBUS_SLAVE>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_API>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_WEBAPP>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_PLC_BUS>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_WR_REFUSOL>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_DMX>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_SONOS>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_AVR_NET_IO>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_Hanazeder>(host));
  Daemon_List.push_back(New_Daemon<CQuorvan_SENTIOTEC>(host));
  for (std::size_t i = 0; i < Daemon_List.size() && i < DAEMON_COUNT; ++i) g_created[i] = Daemon_List[i];
}

void Install_Daemons(const std::array<CQuorvan_DAEMOND*, DAEMON_COUNT>& daemons) {
  Daemon_List.assign(daemons.begin(), daemons.end());
}
