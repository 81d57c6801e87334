// The 35 daemons of the server, created once by main in a fixed order and
// never destroyed. Daemon_List keeps that order, which the
// re-initialisation, the shutdown, the tick steps and the dispatcher walk;
// routing has an order of its own. The typed pointers name each daemon for
// the operations that only one of them has.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "foundation/daemon.h"
#include "foundation/daemon_ids.h"

class CQuorvan_EIBD;
class CQuorvan_LOGD;
class CQuorvan_CLOCKD;
class CQuorvan_SCENED;
class CQuorvan_MAILD;
class CQuorvan_ABID;
class CQuorvan_MBUSD;
class CQuorvan_HERZD;
class CQuorvan_ELSNERD;
class CQuorvan_AW_Sim;
class CQuorvan_WR_KOSTALD;
class CQuorvan_CSYSD;
class CQuorvan_LOGIC;
class CQuorvan_SCRIPT;
class CQuorvan_CAND;
class CQuorvan_BROADCASTD;
class CQuorvan_VPND;
class CQuorvan_MODBUS_MASTER;
class CQuorvan_HELIO;
class CQuorvan_ADS;
class CQuorvan_SVR_CMD;
class CQuorvan_EKEY;
class CQuorvan_Inter_Svr;
class CQuorvan_WR_FRONIUSD;
class CQuorvan_Victron_BMV;
class CQuorvan_MODBUS_SLAVE;
class CQuorvan_API;
class CQuorvan_WEBAPP;
class CQuorvan_PLC_BUS;
class CQuorvan_WR_REFUSOL;
class CQuorvan_DMX;
class CQuorvan_SONOS;
class CQuorvan_AVR_NET_IO;
class CQuorvan_Hanazeder;
class CQuorvan_SENTIOTEC;



extern std::vector<CQuorvan_DAEMOND*> Daemon_List;

extern CQuorvan_EIBD* g_eibd;
extern CQuorvan_LOGD* g_logd;
extern CQuorvan_CLOCKD* g_clockd;
extern CQuorvan_SCENED* g_scened;
extern CQuorvan_MAILD* g_maild;
extern CQuorvan_ABID* g_abid;
extern CQuorvan_MBUSD* g_mbusd;
extern CQuorvan_HERZD* g_herzd;
extern CQuorvan_ELSNERD* g_elsnerd;
extern CQuorvan_AW_Sim* g_aw_sim;
extern CQuorvan_WR_KOSTALD* g_wr_kostald;
extern CQuorvan_CSYSD* g_csysd;
extern CQuorvan_LOGIC* g_logic;
extern CQuorvan_SCRIPT* g_script;
extern CQuorvan_CAND* g_cand;
extern CQuorvan_BROADCASTD* g_broadcastd;
extern CQuorvan_VPND* g_vpnd;
extern CQuorvan_MODBUS_MASTER* g_modbus_master;
extern CQuorvan_HELIO* g_helio;
extern CQuorvan_ADS* g_ads;
extern CQuorvan_SVR_CMD* g_svr_cmd;
extern CQuorvan_EKEY* g_ekey;
extern CQuorvan_Inter_Svr* g_inter_svr;
extern CQuorvan_WR_FRONIUSD* g_wr_froniusd;
extern CQuorvan_Victron_BMV* g_victron_bmv;
extern CQuorvan_MODBUS_SLAVE* g_modbus_slave;
extern CQuorvan_API* g_api;
extern CQuorvan_WEBAPP* g_webapp;
extern CQuorvan_PLC_BUS* g_plc_bus;
extern CQuorvan_WR_REFUSOL* g_wr_refusol;
extern CQuorvan_DMX* g_dmx;
extern CQuorvan_SONOS* g_sonos;
extern CQuorvan_AVR_NET_IO* g_avr_net_io;
extern CQuorvan_Hanazeder* g_hanazeder;
extern CQuorvan_SENTIOTEC* g_sentiotec;

// The daemon at a position; nullptr before the list is built.
CQuorvan_DAEMOND* Daemon(DaemonId id);

class CLogicBlockFactory;
// Every block class of the program: the generic and the building-services
// blocks.
void Register_Program_Blocks(CLogicBlockFactory& factory);

// Creates the 35 daemons with their constructors and fills Daemon_List and
// the typed pointers. main calls it once.
void Create_Daemons();

// Fills Daemon_List with the given daemons (tests). A typed pointer is set
// only where the daemon is of that class.
void Install_Daemons(const std::array<CQuorvan_DAEMOND*, DAEMON_COUNT>& daemons);
