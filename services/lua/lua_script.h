// The script interface that the script block of the logic engine and the
// script daemon share: one Lua state with the standard libraries and our
// functions (qvn_write_var, qvn_get_var, qvn_sendmail, qvn_print, the serial
// functions, ...), the protected call of the script's callbacks, and the
// report of a script error to the log and to the panels' script debug.
//
// Lua is linked as its C++ build, so a Lua error raised inside one of our
// functions unwinds C++ destructors and locks. No script can hang its host:
// an instruction-count hook ends a call that runs longer than
// kInstructionLimit instructions (or whose host is stopping) with an
// ordinary Lua error, which the protected call reports. Programs that a
// script starts with os.execute get a default signal mask and default
// signal actions, not the server's blocked signals.
//
// A state is used by one thread at a time (the host's): the logic engine's
// threads under the engine lock for a block, the worker for the daemon.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/telegram.h"

struct lua_State;
class CDaemonHost;
class CSerial;
class CSettings;
class EibUnitTable;

enum class LuaHostKind { Block, Daemon };

// What the functions need of the host that runs a script.
class CLuaScriptHost {
 public:
  virtual ~CLuaScriptHost() = default;
  virtual LuaHostKind Kind() const = 0;
  // Routing, the panels, the server's own address.
  virtual CDaemonHost& Server() = 0;
  // Paths (also of mail attachments); the unit table the functions read and
  // write. Mails go to the server's mail outbox (CDaemonHost::MailOutbox).
  virtual const CSettings& Settings() = 0;
  virtual EibUnitTable& Units() = 0;
  // The serial port of the serial functions.
  virtual CSerial& Serial() = 0;
  // False while the functions must do nothing (the daemon during a
  // re-initialisation or without a script).
  virtual bool FunctionsAllowed() const { return true; }
  // True when the host is being stopped: the running script ends at its next
  // instruction hook.
  virtual bool StopRequested() const { return false; }
  // qvn_update_output of a block: output index 0 .. 15.
  virtual void UpdateOutput(int index) { (void)index; }
};

class CLuaScript {
 public:
  // Instructions one call (a callback, or the script's top level) may run.
  static constexpr long kInstructionLimit = 10000000;
  static constexpr int kHookStep = 1000;

  explicit CLuaScript(CLuaScriptHost& host);
  ~CLuaScript();
  CLuaScript(const CLuaScript&) = delete;
  CLuaScript& operator=(const CLuaScript&) = delete;

  // A new state with the standard libraries and the host's functions; an
  // existing one is closed first. False (logged) when no state can be made.
  bool Create();
  // Loads and runs the script file, then calls what its top level returned
  // when that is a function. Errors are logged with the host's prefix.
  void Run(const std::string& path);
  void Close();
  bool HasState() const { return m_L != nullptr; }

  // Protected calls of the script's global functions; an error (also of a
  // function the script does not define) is reported and removed.
  void Call(const char* name);
  void CallWithNumber(const char* name, double arg);
  // "OnNetvar" with the seven arguments of a telegram: false (and no call)
  // when no unit has the telegram's destination as write address.
  bool CallOnNetvar(const TelegramRecord& t);

  void SetNumber(const char* name, double value);
  void SetString(const char* name, const char* value);
  // A global as a number: 0 when missing or not numeric.
  double GetNumber(const char* name);

  CLuaScriptHost& Host() { return m_host; }
  // The script of a Lua state (nullptr for a state not made here).
  static CLuaScript* From(lua_State* L);

 private:
  void Begin();
  void ProtectedCall(int nargs);
  void ReportError(int status);
  static void Hook(lua_State* L, struct lua_Debug* ar);

  CLuaScriptHost& m_host;
  lua_State* m_L = nullptr;
  long m_instructions = 0;  // of the current call
};

// Splits an error text at ':' into at most `max` pieces, empty pieces left
// out (source, line and message of "file:12: message").
int lua_error_pieces(const std::string& text, std::string* pieces, int max);
