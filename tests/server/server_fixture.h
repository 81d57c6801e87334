// Shared test doubles for the server core: recording daemons in all 35
// places of the daemon list, each with the origin of the daemon it stands
// for, a recording client sink, a recording platform (no real watchdog,
// sync or exit) and a capture of the log lines.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/countdowns.h"
#include "foundation/eis_codec.h"
#include "foundation/log.h"
#include "foundation/process_flags.h"
#include "logic/engine/logic_daemon.h"
#include "server/clients.h"
#include "server/daemon_list.h"
#include "server/main_loop.h"
#include "server/reinit.h"
#include "server/routing.h"
#include "server/server_host.h"
#include "services/clockd/clockd.h"
#include "settings/settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_platform.h"

namespace qvtest {

// One event seen by a recording double, in the order of all events.
struct Event {
  std::string what;  // "start", "close", "netvar", "refresh", "timers"
  int daemon;        // DaemonId, -1 for none
  TelegramRecord tgm;
  bool paused;            // Reinit_Pause at the time
  TelegramWriter writer;  // who wrote a netvar's telegram
  bool held = false;      // routing held at the time
};

class EventLog {
 public:
  void Add(const std::string& what, int daemon, const TelegramRecord* t = nullptr, TelegramWriter writer = {}) {
    Event e{what, daemon, {}, Reinit_Pause.load(), writer, Routing_Held()};
    if (t) e.tgm = *t;
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(e);
  }
  std::vector<Event> Take() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<Event> out;
    out.swap(m_events);
    return out;
  }

 private:
  std::mutex m_lock;
  std::vector<Event> m_events;
};

inline EventLog& Events();

// The 35 daemons in the order routing hands a telegram on, each with the
// origin it is created with and routes with. Routing skips a daemon for
// its own origin, except the scene daemon. Written out as the server's
// routing order stands, not taken from the routing table it checks.
struct GoldenRoute {
  DaemonId daemon;
  int32_t origin;
  bool skipped_for_own;
};
inline constexpr GoldenRoute kGoldenRouting[DAEMON_COUNT] = {
    {DAEMON_EIBD, FROM_EIBD, true},
    {DAEMON_CAND, FROM_CAND, true},
    {DAEMON_MBUSD, FROM_MBUSD, true},
    {DAEMON_HERZD, FROM_HERZ, true},
    {DAEMON_ELSNERD, FROM_ELSNER, true},
    {DAEMON_AW_SIM, FROM_AW_SIM, true},
    {DAEMON_WR_KOSTALD, FROM_KOSTAL, true},
    {DAEMON_WR_FRONIUSD, FROM_FRONIUS, true},
    {DAEMON_WR_REFUSOL, FROM_REFUSOL, true},
    {DAEMON_DMX, FROM_DMX, true},
    {DAEMON_VICTRON_BMV, FROM_VICTRON_BMV, true},
    {DAEMON_CSYSD, FROM_CSYSD, true},
    {DAEMON_ABID, FROM_ABID, true},
    {DAEMON_LOGD, FROM_LOGD, true},
    {DAEMON_CLOCKD, FROM_CLOCKD, true},
    {DAEMON_SCENED, FROM_SCENED, false},
    {DAEMON_MAILD, FROM_MAILD, true},
    {DAEMON_LOGIC, FROM_LOGIC, true},
    {DAEMON_SCRIPT, FROM_SCRIPT, true},
    {DAEMON_VPND, FROM_VPN, true},
    {DAEMON_MODBUS_MASTER, FROM_MODBUS_MA, true},
    {DAEMON_MODBUS_SLAVE, FROM_MODBUS_SL, true},
    {DAEMON_API, FROM_API, true},
    {DAEMON_PLC_BUS, FROM_PLC_BUS, true},
    {DAEMON_ADS, FROM_ADS, true},
    {DAEMON_SVR_CMD, FROM_SVR_CMD, true},
    {DAEMON_SONOS, FROM_SONOS, true},
    {DAEMON_AVR_NET_IO, FROM_AVR_NET_IO, true},
    {DAEMON_HANAZEDER, FROM_HANAZEDER, true},
    {DAEMON_SENTIOTEC, FROM_SENTIOTEC, true},
    {DAEMON_WEBAPP, FROM_WEBAPP, true},
    {DAEMON_EKEY, FROM_EKEY, true},
    {DAEMON_INTER_SVR, FROM_INTER_SVR, true},
    {DAEMON_HELIO, FROM_HELIO, true},
    {DAEMON_BROADCASTD, FROM_BROADCAST, true},
};

// The origin of the daemon at a position of the list.
inline int32_t Golden_Origin(int id) {
  for (const GoldenRoute& r : kGoldenRouting)
    if (r.daemon == id) return r.origin;
  return FROM_SVR;
}

// A daemon that records its life cycle and the telegrams it is handed
// instead of running a worker.
// Every recorder reaches the server through the server's own host, so what
// it sends arrives at the recording client sink.
template <class Base>
class Recorder : public Base {
 public:
  explicit Recorder(int id) : Base(Server_Host(), Golden_Origin(id)), m_id(id) {}
  template <class... Args>
  Recorder(int id, Args&&... args) : Base(std::forward<Args>(args)...), m_id(id) {}
  int start() override {
    Events().Add("start", m_id);
    return 1;
  }
  int close() override {
    Events().Add("close", m_id);
    return 1;
  }
  using Base::OnNetvar;
  void OnNetvar(TelegramRecord t, TelegramWriter writer) override { Events().Add("netvar", m_id, &t, writer); }

 protected:
  int m_id;
};

class RecordingLogic : public Recorder<CQuorvan_LOGIC> {
 public:
  explicit RecordingLogic(int id) : Recorder(id, Server_Host(), g_settings, nullptr) {}
  void RefreshInputs() override { Events().Add("refresh", m_id); }
};

class RecordingClock : public Recorder<CQuorvan_CLOCKD> {
 public:
  explicit RecordingClock(int id) : Recorder(id, Server_Host()) {}
  void LoadTimerState() override { Events().Add("timer_state", m_id); }
  void LoadTimers() override { Events().Add("timers", m_id); }
};

struct ClientMsg {
  int32_t typ;
  std::vector<uint8_t> data;
  int32_t target;
};

class RecordingClients : public CClientSink {
 public:
  int send_msg(int32_t typ, int32_t len, const void* data, int32_t target) override {
    ClientMsg m{typ, {}, target};
    if (data && len > 0) m.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len);
    std::lock_guard<std::mutex> lock(m_lock);
    m_msgs.push_back(std::move(m));
    return 1;
  }
  void set_crypto_mode(int32_t mode) override { crypto_mode = mode; }
  std::vector<ClientMsg> Take() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<ClientMsg> out;
    out.swap(m_msgs);
    return out;
  }
  int32_t crypto_mode = -1;

 private:
  std::mutex m_lock;
  std::vector<ClientMsg> m_msgs;
};

// Log lines (time prefix included) while installed.
using ::LogCapture;

// Everything a server-core test needs: recording daemons, clients and
// platform, an empty unit table, cleared queues, flags and countdowns.
class ServerCoreTest {
 public:
  ServerCoreTest();
  ~ServerCoreTest();

  // Telegram helper: a write (or another command) to main/middle/sub.
  static TelegramRecord Tgm(uint8_t cmd, int main, int middle, int sub, uint8_t eis = 0);
  static EibUnit Unit(const char* name, int main, int middle, int sub, uint8_t eis);

  std::vector<std::unique_ptr<CQuorvan_DAEMOND>> daemons;
  RecordingLogic* logic = nullptr;
  RecordingClock* clock = nullptr;
  RecordingClients clients;
  RecordingPlatform platform;
  LogCapture log;
};

// ---------------------------------------------------------------- bodies

inline EventLog& Events() {
  static EventLog log;
  return log;
}

inline void Reset_Countdowns() {
  for (auto* c : {&Reinit_Countdown, &Controls_Countdown, &Ini_Check_Countdown, &Fs_Sync_Countdown,
                  &Trace_Svr_Countdown, &Logic_Gui_Dbg_Countdown, &Logic_Script_Dbg_Countdown, &Publish_Countdown})
    *c = 0;
  for (auto* t : {&Wd_Logic_Gui, &Wd_Can, &Wd_Modbus_Read, &Wd_Main_Thread, &Wd_Net_Svr_Send}) {
    t->ticks = 0;
    t->misses = 0;
  }
}

inline ServerCoreTest::ServerCoreTest() {
  std::array<CQuorvan_DAEMOND*, DAEMON_COUNT> list{};
  for (int i = 0; i < DAEMON_COUNT; ++i) {
    if (i == DAEMON_LOGIC) {
      logic = new RecordingLogic(i);
      daemons.emplace_back(logic);
    } else if (i == DAEMON_CLOCKD) {
      clock = new RecordingClock(i);
      daemons.emplace_back(clock);
    } else {
      daemons.emplace_back(new Recorder<CQuorvan_DAEMOND>(i));
    }
    list[i] = daemons.back().get();
  }
  Install_Daemons(list);
  // As main hands it over: the re-initialisation and the stop run without
  // it nowhere.
  Set_Telegram_Path(Routing_Telegram_Path());
  Set_Clients(&clients);
  Set_Platform(&platform);
  Reinit_Pause = false;
  Shutdown_Flag = false;
  Reset_Countdowns();
  Clear_Main_Queues();
  g_settings.m_eib_units.Clear();
  Events().Take();
}

inline ServerCoreTest::~ServerCoreTest() {
  Install_Daemons({});
  Daemon_List.clear();
  Set_Clients(nullptr);
  // A flush a test asked for runs on its own thread, against this platform.
  Fs_Sync().Wait_Idle(20000);
  Set_Platform(nullptr);
  Reinit_Pause = false;
  Shutdown_Flag = false;
  Reset_Countdowns();
  Clear_Main_Queues();
  g_settings.m_eib_units.Clear();
  Events().Take();
}

inline TelegramRecord ServerCoreTest::Tgm(uint8_t cmd, int main, int middle, int sub, uint8_t eis) {
  TelegramRecord t;
  Netvar_Init(t, cmd);
  Netvar_Set_Address3(t, main, middle, sub);
  t.eis_typ = eis;
  return t;
}

inline EibUnit ServerCoreTest::Unit(const char* name, int main, int middle, int sub, uint8_t eis) {
  EibUnit u;
  EibUnit_Clear(u);
  EibUnit_Set_Name(u, name);
  u.Addr_Write[0] = static_cast<uint8_t>(main);
  u.Addr_Write[1] = static_cast<uint8_t>(middle);
  u.Addr_Write[2] = static_cast<uint8_t>(sub);
  u.Eis_Typ = eis;
  u.Valid = 1;
  return u;
}

}  // namespace qvtest
