// The script block; see script_block.h.
#include "logic/blocks/script_block.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/daemon_host.h"
#include "foundation/log.h"
#include "foundation/release.h"
#include "logic/engine/logic_block_list.h"

namespace {

// Held around every callback of any script block (at release 5.403).
std::mutex& lua_lock() {
  // A function-local static, built on first use and shared by every script block in the process.
  static std::mutex lock;
  return lock;
}

struct LuaLockGuard {
  LuaLockGuard() {
    // When qv::kRelease5308 is set the guard takes no lock at all.
    if (!qv::kRelease5308) lua_lock().lock();
  }
  ~LuaLockGuard() {
    if (!qv::kRelease5308) lua_lock().unlock();
  }
  // Not copyable, so each guard unlocks exactly once.
  LuaLockGuard(const LuaLockGuard&) = delete;
  LuaLockGuard& operator=(const LuaLockGuard&) = delete;
};

}  // namespace

CLogic_GUI_Control_SCRIPT::CLogic_GUI_Control_SCRIPT() { m_name_is_path = true; }

CLogic_GUI_Control_SCRIPT::~CLogic_GUI_Control_SCRIPT() {
  m_ready = false;
  m_lua.reset();
  m_serial.Close();
}

CDaemonHost& CLogic_GUI_Control_SCRIPT::Server() { return List()->Host(); }

const CSettings& CLogic_GUI_Control_SCRIPT::Settings() { return *List()->Settings(); }

EibUnitTable& CLogic_GUI_Control_SCRIPT::Units() {
  // The engine hands its blocks the settings read-only, as no block rewrites
  // configuration; the unit table guards its values with its own lock, and
  // the script functions change unit values as routing does.
  return const_cast<EibUnitTable&>(List()->Settings()->m_eib_units);
}

void CLogic_GUI_Control_SCRIPT::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  m_script_path.clear();
  // With no list, no settings or an empty name the path stays empty, and Lua_Create then never
  // builds a state.
  if (List() == nullptr || List()->Settings() == nullptr || m_rec.Name[0] == '\0') return;
  m_script_path = List()->Settings()->Config_Path(m_rec.Name) + ".lua";
}

void CLogic_GUI_Control_SCRIPT::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  Lua_Create();
  DoVKE();
}

void CLogic_GUI_Control_SCRIPT::Lua_Create() {
  log_printf("CLogic_GUI_Control_SCRIPT::Lua_Create()\n");
  // The old state goes first, so a failed reload leaves the block with no state and RunCallback
  // returns at once.
  m_ready = false;
  m_lua.reset();
  if (m_script_path.empty()) return;
  // The open only tests that the file can be read; it is closed again before Run loads it.
  std::FILE* f = std::fopen(m_script_path.c_str(), "r");
  if (f == nullptr) return;  // no state until the file exists and changes
  std::fclose(f);
  m_lua = std::make_unique<CLuaScript>(static_cast<CLuaScriptHost&>(*this));
  if (!m_lua->Create()) {
    m_lua.reset();
    return;
  }
  // All unit values are published again shortly, so the new script sees them.
  Server().RepublishUnitsIn(3);
  m_lua->Run(m_script_path);
  // Set after Run, so P, E and A globals assigned by the script's top level are overwritten with
  // the block's values.
  SetGlobals(true);
  m_ready = true;
  LuaLockGuard lock;
  m_lua->Call("OnPostCreateOk");
  ReadOutputs();
  // A non-zero P11 is the start delay: outputs are read back but not sent until OnTimer_1s has
  // counted it to zero.
  if (m_rec.Param[11] == 0.0) SendOutputs(false);
}

void CLogic_GUI_Control_SCRIPT::SetGlobals(bool with_params) {
  char name[32];
  for (int i = 0; i < kLogicSlots; ++i) {
    if (with_params) {
      std::snprintf(name, sizeof name, "P%d", i);
      m_lua->SetNumber(name, m_rec.Param[i]);
    }
    std::snprintf(name, sizeof name, "E%d", i);
    m_lua->SetNumber(name, m_rec.ValueIn[i]);
    std::snprintf(name, sizeof name, "A%d", i);
    m_lua->SetNumber(name, m_rec.ValueOut[i]);
    std::snprintf(name, sizeof name, "E_NAME_%d", i);
    m_lua->SetString(name, m_rec.EibUnitIn[i].Name);
    std::snprintf(name, sizeof name, "A_NAME_%d", i);
    m_lua->SetString(name, m_rec.EibUnitOut[i].Name);
  }
}

void CLogic_GUI_Control_SCRIPT::ReadOutputs() {
  char name[16];
  for (int i = 0; i < kLogicSlots; ++i) {
    std::snprintf(name, sizeof name, "A%d", i);
    m_rec.ValueOut[i] = m_lua->GetNumber(name);
  }
}

template <class F>
void CLogic_GUI_Control_SCRIPT::RunCallback(bool set_globals, bool read_back, F&& call) {
  // Without a ready state the callback is skipped silently, as after a failed or missing script.
  if (!m_ready || !m_lua || !m_lua->HasState()) return;
  LuaLockGuard lock;
  if (set_globals) SetGlobals(false);
  call(*m_lua);
  if (!read_back) return;
  ReadOutputs();
  if (m_rec.Param[11] == 0.0) SendOutputs(false);
}

void CLogic_GUI_Control_SCRIPT::DoVKE() {
  RunCallback(true, true, [](CLuaScript& lua) { lua.Call("DoVKE"); });
}

void CLogic_GUI_Control_SCRIPT::UpdateOutput(int index) {
  // When full the oldest index is dropped without a log line, unlike the telegram queue.
  if (m_out_queue.size() >= kQueueLimit) m_out_queue.pop_front();
  m_out_queue.push_back(index);
}

void CLogic_GUI_Control_SCRIPT::OnTimer_10ms() {
  if (m_out_queue.empty()) return;
  const int index = m_out_queue.front();
  m_out_queue.pop_front();
  // One queued output per 10 ms tick, always sent.
  SendOutput(index, true);
}

void CLogic_GUI_Control_SCRIPT::Queue(const TelegramRecord& t) {
  if (m_tgm_queue.size() >= kQueueLimit) {
    m_tgm_queue.pop_front();
    // Logs once per overflow episode; the flag clears only when a telegram arrives at an empty
    // queue, that is after it has drained.
    if (!m_tgm_overflow) {
      log_printf("CLogic_GUI_Control_SCRIPT::OnNetvar - block %d: telegram queue full (%u), oldest dropped\n", m_rec.Id,
                 static_cast<unsigned>(kQueueLimit));
    }
    m_tgm_overflow = true;
  } else if (m_tgm_queue.empty()) {
    m_tgm_overflow = false;
  }
  m_tgm_queue.push_back(t);
}

bool CLogic_GUI_Control_SCRIPT::OnNetvar(TelegramRecord t) {
  const bool r = CLogic_GUI_Control::OnNetvar(t);
  // Except at release 5.308, internal update telegrams neither reach the script nor trigger output
  // sends.
  if (!qv::kRelease5308 && t.from == FROM_UPDATE_INTERN) return r;
  const bool queue_on = m_rec.Param[10] != 0.0;
  const bool every = m_rec.Param[12] != 0.0;
  // This runs even when the telegram missed the block's own units: its data goes into the first
  // unit with a write match, the search then stops, and it is queued only if such a unit exists.
  if (queue_on && every && t.cmd != CMD_READ && List() != nullptr && List()->Settings() != nullptr) {
    bool found = false;
    Units().Update_By_Address(t.dst_addr, [&](EibUnit& unit, EibUnitAddressMatch how) {
      if (!how.write) return true;
      std::memcpy(unit.Value, t.data, sizeof unit.Value);
      found = true;
      return false;
    });
    if (found) Queue(t);
  }
  if (!r) return false;
  // The telegram is queued once, however many of the block's units match.
  if (queue_on && !every && t.cmd != CMD_READ) {
    for (int i = 0; i < kLogicSlots; ++i) {
      if (EibUnit_Match(m_rec.EibUnitIn[i], t.dst_addr) || EibUnit_Match(m_rec.EibUnitOut[i], t.dst_addr)) {
        Queue(t);
        break;
      }
    }
  }
  if (m_rec.Param[11] == 0.0) SendOutputs(false);
  return true;
}

// One telegram per 100 ms, so a full queue of 1000 takes about 100 s to drain.
void CLogic_GUI_Control_SCRIPT::OnTimer_100ms() {
  if (m_tgm_queue.empty()) return;
  const TelegramRecord t = m_tgm_queue.front();
  m_tgm_queue.pop_front();
  // At release 5.308 outputs set in "OnNetvar" wait for the next other callback.
  RunCallback(true, !qv::kRelease5308, [&](CLuaScript& lua) { lua.CallOnNetvar(t); });
}

void CLogic_GUI_Control_SCRIPT::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  // P11 drops by one each second; 3 lets sends resume on the third second.
  if (m_rec.Param[11] > 0.0) m_rec.Param[11] -= 1.0;
  // After a reload this second's "OnTimer_1s" is skipped.
  if (!m_script_path.empty() && file_changed(m_script_path.c_str(), m_file_cell) == 1) {
    Lua_Create();
    Server().RepublishUnitsIn(3);
    DoVKE();
    return;
  }
  // The script's timer waits while a unit republish is pending.
  if (m_ready && !Server().RepublishPending() && m_rec.Param[13] != 0.0) {
    RunCallback(false, true, [](CLuaScript& lua) { lua.Call("OnTimer_1s"); });
  }
}
