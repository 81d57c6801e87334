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

CQuorvan_EIBD* g_eibd = nullptr;
CQuorvan_LOGD* g_logd = nullptr;
CQuorvan_CLOCKD* g_clockd = nullptr;
CQuorvan_SCENED* g_scened = nullptr;
CQuorvan_MAILD* g_maild = nullptr;
CQuorvan_ABID* g_abid = nullptr;
CQuorvan_MBUSD* g_mbusd = nullptr;
CQuorvan_HERZD* g_herzd = nullptr;
CQuorvan_ELSNERD* g_elsnerd = nullptr;
CQuorvan_AW_Sim* g_aw_sim = nullptr;
CQuorvan_WR_KOSTALD* g_wr_kostald = nullptr;
CQuorvan_CSYSD* g_csysd = nullptr;
CQuorvan_LOGIC* g_logic = nullptr;
CQuorvan_SCRIPT* g_script = nullptr;
CQuorvan_CAND* g_cand = nullptr;
CQuorvan_BROADCASTD* g_broadcastd = nullptr;
CQuorvan_VPND* g_vpnd = nullptr;
CQuorvan_MODBUS_MASTER* g_modbus_master = nullptr;
CQuorvan_HELIO* g_helio = nullptr;
CQuorvan_ADS* g_ads = nullptr;
CQuorvan_SVR_CMD* g_svr_cmd = nullptr;
CQuorvan_EKEY* g_ekey = nullptr;
CQuorvan_Inter_Svr* g_inter_svr = nullptr;
CQuorvan_WR_FRONIUSD* g_wr_froniusd = nullptr;
CQuorvan_Victron_BMV* g_victron_bmv = nullptr;
CQuorvan_MODBUS_SLAVE* g_modbus_slave = nullptr;
CQuorvan_API* g_api = nullptr;
CQuorvan_WEBAPP* g_webapp = nullptr;
CQuorvan_PLC_BUS* g_plc_bus = nullptr;
CQuorvan_WR_REFUSOL* g_wr_refusol = nullptr;
CQuorvan_DMX* g_dmx = nullptr;
CQuorvan_SONOS* g_sonos = nullptr;
CQuorvan_AVR_NET_IO* g_avr_net_io = nullptr;
CQuorvan_Hanazeder* g_hanazeder = nullptr;
CQuorvan_SENTIOTEC* g_sentiotec = nullptr;

CQuorvan_DAEMOND* Daemon(DaemonId id) {
  const std::size_t i = static_cast<std::size_t>(id);
  return i < Daemon_List.size() ? Daemon_List[i] : nullptr;
}

namespace {

template <class T>
void assign(T*& typed, CQuorvan_DAEMOND* d) {
  typed = dynamic_cast<T*>(d);
}

void assign_all() {
  assign(g_eibd, Daemon_List[DAEMON_EIBD]);
  assign(g_logd, Daemon_List[DAEMON_LOGD]);
  assign(g_clockd, Daemon_List[DAEMON_CLOCKD]);
  assign(g_scened, Daemon_List[DAEMON_SCENED]);
  assign(g_maild, Daemon_List[DAEMON_MAILD]);
  assign(g_abid, Daemon_List[DAEMON_ABID]);
  assign(g_mbusd, Daemon_List[DAEMON_MBUSD]);
  assign(g_herzd, Daemon_List[DAEMON_HERZD]);
  assign(g_elsnerd, Daemon_List[DAEMON_ELSNERD]);
  assign(g_aw_sim, Daemon_List[DAEMON_AW_SIM]);
  assign(g_wr_kostald, Daemon_List[DAEMON_WR_KOSTALD]);
  assign(g_csysd, Daemon_List[DAEMON_CSYSD]);
  assign(g_logic, Daemon_List[DAEMON_LOGIC]);
  assign(g_script, Daemon_List[DAEMON_SCRIPT]);
  assign(g_cand, Daemon_List[DAEMON_CAND]);
  assign(g_broadcastd, Daemon_List[DAEMON_BROADCASTD]);
  assign(g_vpnd, Daemon_List[DAEMON_VPND]);
  assign(g_modbus_master, Daemon_List[DAEMON_MODBUS_MASTER]);
  assign(g_helio, Daemon_List[DAEMON_HELIO]);
  assign(g_ads, Daemon_List[DAEMON_ADS]);
  assign(g_svr_cmd, Daemon_List[DAEMON_SVR_CMD]);
  assign(g_ekey, Daemon_List[DAEMON_EKEY]);
  assign(g_inter_svr, Daemon_List[DAEMON_INTER_SVR]);
  assign(g_wr_froniusd, Daemon_List[DAEMON_WR_FRONIUSD]);
  assign(g_victron_bmv, Daemon_List[DAEMON_VICTRON_BMV]);
  assign(g_modbus_slave, Daemon_List[DAEMON_MODBUS_SLAVE]);
  assign(g_api, Daemon_List[DAEMON_API]);
  assign(g_webapp, Daemon_List[DAEMON_WEBAPP]);
  assign(g_plc_bus, Daemon_List[DAEMON_PLC_BUS]);
  assign(g_wr_refusol, Daemon_List[DAEMON_WR_REFUSOL]);
  assign(g_dmx, Daemon_List[DAEMON_DMX]);
  assign(g_sonos, Daemon_List[DAEMON_SONOS]);
  assign(g_avr_net_io, Daemon_List[DAEMON_AVR_NET_IO]);
  assign(g_hanazeder, Daemon_List[DAEMON_HANAZEDER]);
  assign(g_sentiotec, Daemon_List[DAEMON_SENTIOTEC]);
}

}  // namespace

void Register_Program_Blocks(CLogicBlockFactory& factory) {
  LogicBlocks_Register(factory);
  BuildingBlocks_Register(factory);
}

void Create_Daemons() {
  if (!Daemon_List.empty()) return;
  CDaemonHost& host = Server_Host();
  Daemon_List.reserve(DAEMON_COUNT);
  Daemon_List.push_back(new CQuorvan_EIBD(host));
  Daemon_List.push_back(new CQuorvan_LOGD(host));
  Daemon_List.push_back(new CQuorvan_CLOCKD(host));
  Daemon_List.push_back(new CQuorvan_SCENED(host));
  Daemon_List.push_back(new CQuorvan_MAILD(host));
  Daemon_List.push_back(new CQuorvan_ABID(host));
  Daemon_List.push_back(new CQuorvan_MBUSD(host));
  Daemon_List.push_back(new CQuorvan_HERZD(host));
  Daemon_List.push_back(new CQuorvan_ELSNERD(host));
  Daemon_List.push_back(new CQuorvan_AW_Sim(host));
  Daemon_List.push_back(new CQuorvan_WR_KOSTALD(host));
  Daemon_List.push_back(new CQuorvan_CSYSD(host));
  Daemon_List.push_back(new CQuorvan_LOGIC(host, g_settings, &Register_Program_Blocks));
  Daemon_List.push_back(new CQuorvan_SCRIPT(host));
  Daemon_List.push_back(new CQuorvan_CAND(host));
  Daemon_List.push_back(new CQuorvan_BROADCASTD(host));
  Daemon_List.push_back(new CQuorvan_VPND(host));
  Daemon_List.push_back(new CQuorvan_MODBUS_MASTER(host));
  Daemon_List.push_back(new CQuorvan_HELIO(host));
  Daemon_List.push_back(new CQuorvan_ADS(host));
  Daemon_List.push_back(new CQuorvan_SVR_CMD(host));
  Daemon_List.push_back(new CQuorvan_EKEY(host));
  Daemon_List.push_back(new CQuorvan_Inter_Svr(host));
  Daemon_List.push_back(new CQuorvan_WR_FRONIUSD(host));
  Daemon_List.push_back(new CQuorvan_Victron_BMV(host));
  Daemon_List.push_back(new CQuorvan_MODBUS_SLAVE(host));
  Daemon_List.push_back(new CQuorvan_API(host));
  Daemon_List.push_back(new CQuorvan_WEBAPP(host));
  Daemon_List.push_back(new CQuorvan_PLC_BUS(host));
  Daemon_List.push_back(new CQuorvan_WR_REFUSOL(host));
  Daemon_List.push_back(new CQuorvan_DMX(host));
  Daemon_List.push_back(new CQuorvan_SONOS(host));
  Daemon_List.push_back(new CQuorvan_AVR_NET_IO(host));
  Daemon_List.push_back(new CQuorvan_Hanazeder(host));
  Daemon_List.push_back(new CQuorvan_SENTIOTEC(host));
  assign_all();
}

void Install_Daemons(const std::array<CQuorvan_DAEMOND*, DAEMON_COUNT>& daemons) {
  Daemon_List.assign(daemons.begin(), daemons.end());
  assign_all();
}
