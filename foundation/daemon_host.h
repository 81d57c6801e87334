// What a daemon needs from the server around it, in one place: routing a
// telegram, reaching the panels, the server's own KNX address, whether a
// re-initialisation pause runs, the time, the settings, the board, what
// the server is doing (stopping, a republication of the units due, a
// panel's debug switches, the thread watchdog, a demonstration) and the
// time switches and mail outbox that daemons register. Every daemon gets its host when
// it is constructed (the server's implementation in the program, a recording
// host in tests), so no driver, device or service reaches up into the
// server, and a test sees every telegram and client message a module sends
// and gives each module settings and a board of its own.
//
// Every operation may be called from any thread and never waits for another
// daemon's work.
#pragma once

#include <cstdint>

#include "foundation/clock.h"
#include "foundation/telegram.h"
#include "foundation/telegram_writer.h"

class CMailOutbox;
class CPlatform;
class CSettings;
class CTimeSwitches;

// Which key of "quorvan_watchdog.ini" switches the check of a supervised
// thread on; it also names the thread's tick counter.
enum class WatchdogSwitch { LogicGui, Can, ModbusRead };

class CDaemonHost {
 public:
  virtual ~CDaemonHost() = default;

  // Queues a telegram for routing with the producer's origin id (a FROM_
  // code); routing then skips the daemon of that origin.
  virtual void Route(const TelegramRecord& t, int32_t origin) = 0;
  // A write that one of a module's doors took from outside (an app's user,
  // a Modbus master, a linked or broadcasting server): the writer travels
  // with it, so that it gets its own share of the queues and of the lines'
  // turns, and it goes the one way every write goes. False, and nothing
  // queued, once the server takes no more writes (the first step of its
  // stop): the door then says so to its writer, or in a counted line. The
  // base routes it as the module's.
  virtual bool Route_Written(const TelegramRecord& t, TelegramWriter writer) {
    Route(t, writer.origin);
    return true;
  }

  // One client message to a client (target 0: every client). `data` may be
  // nullptr when len is 0; the host copies what it needs.
  virtual void SendToClients(int32_t typ, int32_t len, const void* data, int32_t target) = 0;
  // One copy to every client except `exclude` (0 excludes nobody).
  virtual void SendToOtherClients(int32_t typ, int32_t len, const void* data, int32_t exclude) = 0;
  // Sends a file of the configuration directory to the clients (target 0:
  // every panel client), as the configuration transfer does.
  virtual void SendConfigFile(const char* file_name, int32_t target) = 0;
  // The panel controls depend on a file a module just rewrote: read them
  // again (and let the apps know).
  virtual void ControlsChanged() = 0;

  // The server's own physical address (area, line, device), the source of
  // every telegram a module builds.
  virtual void SenderAddress(uint8_t (&out)[3]) const = 0;
  // True while a re-initialisation (or the shutdown) runs. A write a door
  // takes meanwhile still goes to Route_Written: it waits, and is routed
  // once the re-initialisation is over.
  virtual bool ReinitPause() const = 0;
  // Monotonic time for intervals, wall and local time for calendar work.
  virtual const CClock& Clock() const = 0;

  // The settings a daemon works with: it takes the snapshot of its records
  // (and of the log switches it reads) from here at start.
  virtual CSettings& Settings() const = 0;
  // The board: watchdog, clock, commands, CAN link, serial number.
  virtual CPlatform& Platform() const = 0;
  // True from the start of the server's stop: a module ends its waits and
  // gives up what it retries.
  virtual bool Stopping() const = 0;
  // The moment, on Clock()'s monotonic ms, by which the server's stop ends
  // the sends of what is still queued for the lines: one for every daemon.
  // 0 while none is set (a daemon then gives itself its own bound).
  virtual int64_t StopSendDeadline() const { return 0; }
  // Publishes every unit's value to the logic again in `seconds`; a new
  // request restarts a running countdown.
  virtual void RepublishUnitsIn(int32_t seconds) = 0;
  // True while such a republication is still to come.
  virtual bool RepublishPending() const = 0;
  // True while a panel follows the logic blocks' states (LogicDebug) or the
  // scripts' debug lines (ScriptDebug).
  virtual bool LogicDebug() const = 0;
  virtual bool ScriptDebug() const = 0;
  // One pass of a thread that the thread watchdog supervises.
  virtual void WatchdogTick(WatchdogSwitch thread) = 0;
  // True when the server runs as a demonstration ("-demosvr"): the web app
  // lets every log-in in.
  virtual bool DemoServer() const = 0;
  // The time-switch daemon registers its table here, and takes it back when
  // it goes, so that the server loads and edits the programs it runs.
  virtual void RegisterTimeSwitches(CTimeSwitches& switches) = 0;
  virtual void UnregisterTimeSwitches(CTimeSwitches& switches) = 0;
  // The registered time switches, for a module that shows or edits their
  // points (the web app); nullptr while none are registered.
  virtual CTimeSwitches* TimeSwitches() const = 0;
  // The mail daemon registers its outbox here for its lifetime; the script
  // functions hand their mails to it (nullptr while none is registered).
  virtual void RegisterMailOutbox(CMailOutbox& outbox) = 0;
  virtual void UnregisterMailOutbox(CMailOutbox& outbox) = 0;
  virtual CMailOutbox* MailOutbox() const = 0;

  // Convenience forms.
  void SendToClients(int32_t typ, int32_t target) { SendToClients(typ, 0, nullptr, target); }
  // A message whose payload is one 4-byte little-endian value.
  void SendIntToClients(int32_t typ, int32_t value, int32_t target);
};
