// Shared test doubles for the server core: recording daemons in all 35
// places of the daemon list, a recording client sink, a recording platform
// (no real watchdog, sync or exit) and a capture of the log lines.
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
#include "server/main_loop.h"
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
  bool paused;       // Reinit_Pause at the time
};

class EventLog {
 public:
  void Add(const std::string& what, int daemon, const TelegramRecord* t = nullptr) {
    Event e{what, daemon, {}, Reinit_Pause.load()};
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

// A daemon that records its life cycle and the telegrams it is handed
// instead of running a worker.
// Every recorder reaches the server through the server's own host, so what
// it sends arrives at the recording client sink.
template <class Base>
class Recorder : public Base {
 public:
  explicit Recorder(int id) : Base(Server_Host(), FROM_SVR), m_id(id) {}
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
  void OnNetvar(TelegramRecord t) override { Events().Add("netvar", m_id, &t); }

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
