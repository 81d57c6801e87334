// The script block (type 93): a function block whose behaviour is a Lua
// script, the file "<Name>.lua" of the configuration directory, run in a
// Lua state of the block's own. The script sees the block's parameters,
// inputs and outputs as the globals P0.., E0.., A0.., E_NAME_0.., A_NAME_0..,
// computes outputs in its callbacks ("OnPostCreateOk", "DoVKE", "OnNetvar",
// "OnTimer_1s") and uses the script functions (services/lua) for everything
// else. The block reloads its script when the file changes.
//
// Parameters: P10 non-zero queues telegrams for "OnNetvar" (P12 non-zero:
// every telegram to any unit's address, else only those to the block's own
// units); P11 is a start delay in seconds during which no output is sent;
// P13 non-zero calls "OnTimer_1s" every second.
//
// Every entry point runs under the engine lock; the callbacks also under
// the process-wide Lua lock of the script blocks. The queues are bounded
// (the oldest entries go first, with one log line).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "foundation/serial.h"
#include "logic/engine/logic_control.h"
#include "services/lua/lua_script.h"
#include "settings/settings.h"

class CLogic_GUI_Control_SCRIPT : public CLogic_GUI_Control, private CLuaScriptHost {
 public:
  static constexpr std::size_t kQueueLimit = 1000;

  CLogic_GUI_Control_SCRIPT();
  ~CLogic_GUI_Control_SCRIPT() override;

  void DoVKE() override;
  void OnTimer_1s() override;
  void OnTimer_10ms() override;
  void OnTimer_100ms() override;
  bool OnNetvar(TelegramRecord t) override;
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnPostCreate() override;
  // With P10 and P12 set, telegrams to every unit are queued.
  bool TakesEveryTelegram() const override { return m_rec.Param[10] != 0.0 && m_rec.Param[12] != 0.0; }

  bool Ready() const { return m_ready; }
  const std::string& ScriptPath() const { return m_script_path; }

 private:
  // CLuaScriptHost
  LuaHostKind Kind() const override { return LuaHostKind::Block; }
  CDaemonHost& Server() override;
  const CSettings& Settings() override;
  EibUnitTable& Units() override;
  CSerial& Serial() override { return m_serial; }
  void UpdateOutput(int index) override;

  void Lua_Create();
  void SetGlobals(bool with_params);
  void ReadOutputs();
  template <class F>
  void RunCallback(bool set_globals, bool read_back, F&& call);
  void Queue(const TelegramRecord& t);

  std::string m_script_path;
  std::unique_ptr<CLuaScript> m_lua;
  bool m_ready = false;
  FileTimeCell m_file_cell;
  std::deque<int> m_out_queue;
  std::deque<TelegramRecord> m_tgm_queue;
  bool m_tgm_overflow = false;
  CSerial m_serial;
};
