// The positions of the server's 35 daemons in its daemon list (their
// creation order); the list (server/daemons.cpp) names each daemon's id
// beside it, and the build checks that every one stands at its id. The
// module file table names the daemon a file belongs to by this id, so the
// settings can describe their files without knowing the server that
// creates the daemons.
#pragma once

enum DaemonId : int {
  DAEMON_EIBD = 0,
  DAEMON_LOGD,
  DAEMON_CLOCKD,
  DAEMON_SCENED,
  DAEMON_MAILD,
  DAEMON_ABID,
  DAEMON_MBUSD,
  DAEMON_HERZD,
  DAEMON_ELSNERD,
  DAEMON_AW_SIM,
  DAEMON_WR_KOSTALD,
  DAEMON_CSYSD,
  DAEMON_LOGIC,
  DAEMON_SCRIPT,
  DAEMON_CAND,
  DAEMON_BROADCASTD,
  DAEMON_VPND,
  DAEMON_MODBUS_MASTER,
  DAEMON_HELIO,
  DAEMON_ADS,
  DAEMON_SVR_CMD,
  DAEMON_EKEY,
  DAEMON_INTER_SVR,
  DAEMON_WR_FRONIUSD,
  DAEMON_VICTRON_BMV,
  DAEMON_MODBUS_SLAVE,
  DAEMON_API,
  DAEMON_WEBAPP,
  DAEMON_PLC_BUS,
  DAEMON_WR_REFUSOL,
  DAEMON_DMX,
  DAEMON_SONOS,
  DAEMON_AVR_NET_IO,
  DAEMON_HANAZEDER,
  DAEMON_SENTIOTEC,
  DAEMON_COUNT
};
static_assert(DAEMON_COUNT == 35, "the server has 35 daemons");
// A module file that belongs to no daemon.
inline constexpr int kNoDaemon = -1;
