// The server's daemon host: the one implementation of CDaemonHost that the
// program gives every daemon it creates. Routing goes to the telegram path's
// send queue, client messages to the client server, files through the
// configuration transfer, time to the system clock; the settings are the
// process's, the flags, countdowns and tick counters the server core's, and
// the time switches those the clock daemon registers, the mail outbox the
// mail daemon's.
#pragma once

#include <atomic>

#include "foundation/countdowns.h"
#include "foundation/daemon_host.h"
#include "foundation/time_switches.h"

class CServerHost : public CDaemonHost {
 public:
  void Route(const TelegramRecord& t, int32_t origin) override;
  bool Route_Written(const TelegramRecord& t, TelegramWriter writer) override;
  void SendToClients(int32_t typ, int32_t len, const void* data, int32_t target) override;
  void SendToOtherClients(int32_t typ, int32_t len, const void* data, int32_t exclude) override;
  void SendConfigFile(const char* file_name, int32_t target) override;
  void ControlsChanged() override;
  void SenderAddress(uint8_t (&out)[3]) const override;
  bool ReinitPause() const override;
  const CClock& Clock() const override;
  CSettings& Settings() const override;
  CPlatform& Platform() const override;
  bool Stopping() const override;
  int64_t StopSendDeadline() const override;
  void RepublishUnitsIn(int32_t seconds) override;
  bool RepublishPending() const override;
  bool LogicDebug() const override;
  bool ScriptDebug() const override;
  void WatchdogTick(WatchdogSwitch thread) override;
  bool DemoServer() const override;
  void RegisterTimeSwitches(CTimeSwitches& switches) override;
  void UnregisterTimeSwitches(CTimeSwitches& switches) override;
  CTimeSwitches* TimeSwitches() const override { return m_time_switches.load(); }
  void RegisterMailOutbox(CMailOutbox& outbox) override;
  void UnregisterMailOutbox(CMailOutbox& outbox) override;
  CMailOutbox* MailOutbox() const override { return m_mail_outbox.load(); }

 private:
  std::atomic<CTimeSwitches*> m_time_switches{nullptr};
  std::atomic<CMailOutbox*> m_mail_outbox{nullptr};
};

// The tick counter of a daemon's supervised thread.
CWatchdogTicks& Watchdog_Ticks(WatchdogSwitch thread);

// The moment (monotonic ms of the system clock) by which the stop ends the
// sends of the daemons' send stages; the shutdown sets it at its start, one
// for every daemon; 0: none (tests that stop a daemon on their own).
void Set_Stop_Send_Deadline(int64_t mono_ms);

// The host of the program's daemons; lives for the whole run.
CServerHost& Server_Host();
