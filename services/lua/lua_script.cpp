// The Lua state of a script and its protected calls; see lua_script.h.
#include "services/lua/lua_script.h"

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/daemon_host.h"
#include "foundation/eis_codec.h"
#include "foundation/log.h"
#include "foundation/release.h"
#include "services/lua/lua_functions.h"
#include "settings/settings.h"

namespace {

// The registry key is this constant's address, not its value, so it cannot clash with another key.
const char kScriptKey = 0;  // registry key of the CLuaScript of a state

// The globals are read and written raw: a metatable that a script puts on
// its global table can then not raise an error outside a protected call.
void push_global(lua_State* L, const char* name) {
  // lua_rawget skips any __index on the global table; only the value is left on the stack.
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  lua_pushstring(L, name);
  lua_rawget(L, -2);
  lua_remove(L, -2);
}

// Pops the value on top into the global `name`.
void pop_to_global(lua_State* L, const char* name) {
  // The stack holds value, globals, name; the copy at -3 is stored, then the globals and the
  // original value are popped.
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  lua_pushstring(L, name);
  lua_pushvalue(L, -3);
  lua_rawset(L, -3);
  lua_pop(L, 2);
}

bool is_block(const CLuaScriptHost& host) { return host.Kind() == LuaHostKind::Block; }

const char* load_text(const CLuaScriptHost& host) {
  return is_block(host) ? QV_LOG_FORMAT("CLogic_GUI_Control_SCRIPT::Lua_Create - %s\n")
                        : QV_LOG_FORMAT("SCRIPT::Load_Script - %s\n");
}

}  // namespace

// Splits an error text at ':' into at most max non-empty pieces and returns their count.
// "f.lua:12: boom" gives "f.lua", "12" and " boom"; empty pieces are skipped, and pieces beyond
// max are dropped.
int lua_error_pieces(const std::string& text, std::string* pieces, int max) {
  int n = 0;
  std::size_t pos = 0;
  while (n < max && pos < text.size()) {
    std::size_t end = text.find(':', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) pieces[n++] = text.substr(pos, end - pos);
    pos = end + 1;
  }
  return n;
}

// Only stores the host; Create makes the state.
CLuaScript::CLuaScript(CLuaScriptHost& host) : m_host(host) {}

CLuaScript::~CLuaScript() { Close(); }

// Returns null when the state holds no CLuaScript pointer, as lua_touserdata does for nil.
CLuaScript* CLuaScript::From(lua_State* L) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kScriptKey);
  auto* script = static_cast<CLuaScript*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return script;
}

void CLuaScript::Close() {
  if (m_L == nullptr) return;
  // Finalizers that run while the state closes are not counted.
  lua_sethook(m_L, nullptr, 0, 0);
  lua_close(m_L);
  m_L = nullptr;
}

bool CLuaScript::Create() {
  // A second Create closes the earlier state and replaces it.
  Close();
  m_L = luaL_newstate();
  if (m_L == nullptr) {
    log_printf_at(qv::LogPriority::kError, load_text(m_host), "not enough memory for a Lua state");
    return false;
  }
  // The pointer is stored before the libraries open, so that Hook and the qvn functions can find
  // this script while they run.
  lua_pushlightuserdata(m_L, this);
  lua_rawsetp(m_L, LUA_REGISTRYINDEX, &kScriptKey);
  Begin();
  luaL_openlibs(m_L);
  lua_replace_os_execute(m_L);
  lua_register_qvn_functions(m_L, m_host.Kind());
  return true;
}

// Run before every top-level call: the instruction budget is per call, and the hook step is set
// back after Hook has dropped it to 1.
void CLuaScript::Begin() {
  m_instructions = 0;
  lua_sethook(m_L, &CLuaScript::Hook, LUA_MASKCOUNT, kHookStep);
}

// The hook fires every kHookStep instructions, so adding kHookStep per call counts them. It stops
// the script once the count passes kInstructionLimit, or when the host asks to stop.
void CLuaScript::Hook(lua_State* L, lua_Debug* /*ar*/) {
  CLuaScript* self = From(L);
  if (self == nullptr) return;
  self->m_instructions += kHookStep;
  const bool stop = self->m_host.StopRequested();
  if (self->m_instructions <= kInstructionLimit && !stop) return;
  // From now on every instruction raises, so that a script that catches the
  // error with pcall cannot go on either.
  lua_sethook(L, &CLuaScript::Hook, LUA_MASKCOUNT, 1);
  if (stop) luaL_error(L, "script stopped: its host is stopping");
  // luaL_error does not return, so this line is reached only when the host is not stopping.
  luaL_error(L, "script stopped: more than %d instructions in one call", static_cast<int>(kInstructionLimit));
}

// Runs a file, logging any load or run error, and leaves the stack as it was.
void CLuaScript::Run(const std::string& path) {
  if (m_L == nullptr) return;
  Begin();
  const int top = lua_gettop(m_L);
  int status = luaL_loadfile(m_L, path.c_str());
  // LUA_MULTRET keeps every value the chunk returns, so that the last one can be checked below.
  if (status == LUA_OK) status = lua_pcall(m_L, 0, LUA_MULTRET, 0);
  if (status != LUA_OK) {
    const char* text = lua_tostring(m_L, -1);
    log_printf_at(qv::LogPriority::kError, load_text(m_host), text != nullptr ? text : "(error without text)");
    lua_settop(m_L, top);
    return;
  }
  // Whatever the chunk returned last is called once, when it is a function.
  if (lua_gettop(m_L) > top && lua_isfunction(m_L, -1)) {
    // The returned function gets a budget of its own.
    Begin();
    status = lua_pcall(m_L, 0, 0, 0);
    if (status != LUA_OK) {
      const char* text = lua_tostring(m_L, -1);
      log_printf_at(qv::LogPriority::kError, load_text(m_host), text != nullptr ? text : "(error without text)");
    }
  }
  lua_settop(m_L, top);
}

// The caller has pushed the function and nargs arguments; results are dropped, and an error is
// reported and popped.
void CLuaScript::ProtectedCall(int nargs) {
  Begin();
  const int status = lua_pcall(m_L, nargs, 0, 0);
  if (status != LUA_OK) ReportError(status);
}

void CLuaScript::ReportError(int status) {
  std::string text;
  // Only a string or number error has a text; any other error object gives an empty one.
  if (lua_type(m_L, -1) == LUA_TSTRING || lua_type(m_L, -1) == LUA_TNUMBER) text = lua_tostring(m_L, -1);
  lua_pop(m_L, 1);

  std::string pieces[3];
  const int n = lua_error_pieces(text, pieces, 3);
  // Three pieces mean the chunk name and the line precede the message; the SOURCE line carries the
  // line (pieces[1]) and the message (pieces[2]).
  const bool has_position = n >= 3;
  const bool debug = m_host.Server().ScriptDebug();
  char line[1024];
  if (is_block(m_host)) {
    log_printf("GUI_CONTROL_SCRIPT::Error:(ErrNum: %d) - %s\n", status, text.c_str());
    if (!debug) return;
    if (has_position) {
      std::snprintf(line, sizeof line, "SOURCE\t%s\t%s\n", pieces[1].c_str(), pieces[2].c_str());
      lua_send_debug(m_host.Server(), line, 512);
      // With qv::kRelease5308 the block host sends only the SOURCE line; otherwise the error line
      // follows it.
      if (qv::kRelease5308) return;
    }
    std::snprintf(line, sizeof line, "Error: Num: %d,\t%s\n", status, pieces[0].c_str());
    lua_send_debug(m_host.Server(), line, 512);
  } else {
    log_printf("SCRIPT::Error:(ErrNum: %d) %s\n", status, text.c_str());
    if (!debug) return;
    if (has_position) {
      std::snprintf(line, sizeof line, "SOURCE\t%s\t%s\n", pieces[1].c_str(), pieces[2].c_str());
    } else {
      std::snprintf(line, sizeof line, "Error: Num: %d,\t%s\n", status, pieces[0].c_str());
    }
    // The daemon host sends a single line in a 256-byte buffer; the block host uses 512.
    lua_send_debug(m_host.Server(), line, 256);
  }
}

void CLuaScript::Call(const char* name) {
  if (m_L == nullptr) return;
  // A global that is not a function makes the protected call fail, and ReportError logs it.
  push_global(m_L, name);
  ProtectedCall(0);
}

void CLuaScript::CallWithNumber(const char* name, double arg) {
  if (m_L == nullptr) return;
  push_global(m_L, name);
  lua_pushnumber(m_L, arg);
  ProtectedCall(1);
}

// Calls OnNetvar(name, value, source, destination, command, from, type) for a unit whose write
// address matches the destination; returns false without calling when none matches.
bool CLuaScript::CallOnNetvar(const TelegramRecord& t) {
  if (m_L == nullptr) return false;
  EibUnit unit;
  bool found = false;
  m_host.Units().For_Each_By_Address(t.dst_addr, [&](const EibUnit& u, EibUnitAddressMatch how) {
    if (!how.write) return true;
    unit = u;
    found = true;
    return false;
  });
  if (!found) return false;

  static const char* const kCommands[] = {"CMD_READ", "CMD_RESPONSE", "CMD_WRITE"};
  char src[16];
  char dst[16];
  // A source of {1,1,5} becomes "1.1.5" and a destination of {1,2,3} becomes "1/2/3".
  std::snprintf(src, sizeof src, "%d.%d.%d", t.src_addr[0], t.src_addr[1], t.src_addr[2]);
  std::snprintf(dst, sizeof dst, "%d/%d/%d", t.dst_addr[0], t.dst_addr[1], t.dst_addr[2]);
  push_global(m_L, "OnNetvar");
  lua_pushstring(m_L, unit.Name);
  if (unit.Eis_Typ == EIS_TEXT) {
    lua_pushlstring(m_L, reinterpret_cast<const char*>(unit.Value), strnlen(reinterpret_cast<const char*>(unit.Value), 14));
  } else {
    lua_pushnumber(m_L, EibUnit_Get_Value(unit));
  }
  lua_pushstring(m_L, src);
  lua_pushstring(m_L, dst);
  // Commands above CMD_WRITE go as "CMD_UNKNOWN"; the others index the table.
  lua_pushstring(m_L, t.cmd <= CMD_WRITE ? kCommands[t.cmd] : "CMD_UNKNOWN");
  lua_pushnumber(m_L, t.from);
  lua_pushnumber(m_L, t.eis_typ);
  ProtectedCall(7);
  return true;
}

// Stored raw, past any __newindex on the global table.
void CLuaScript::SetNumber(const char* name, double value) {
  if (m_L == nullptr) return;
  lua_pushnumber(m_L, value);
  pop_to_global(m_L, name);
}

void CLuaScript::SetString(const char* name, const char* value) {
  if (m_L == nullptr) return;
  lua_pushstring(m_L, value);
  pop_to_global(m_L, name);
}

// Non-numbers read as 0.0; a numeric string converts to its number.
double CLuaScript::GetNumber(const char* name) {
  if (m_L == nullptr) return 0.0;
  push_global(m_L, name);
  const double v = lua_tonumber(m_L, -1);
  lua_pop(m_L, 1);
  return v;
}
