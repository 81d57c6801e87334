// The logic engine's entry points under the engine lock; see logic_engine.h.
#include "logic/engine/logic_engine.h"

#include "foundation/bytes.h"
#include "foundation/client_messages.h"
#include "foundation/log.h"
#include "logic/engine/logic_control.h"
#include "settings/eib_unit.h"
#include "settings/logic_record.h"
#include "settings/settings.h"

CLogicEngine::CLogicEngine(CDaemonHost& host, const CSettings& settings) : m_settings(settings), m_list(host) {}

void CLogicEngine::Start() {
  // Pass holds the engine lock for the whole start and, on leaving, records whether outputs wait
  // for the 100 ms tick.
  Pass g(*this);
  m_list.Load(m_settings, m_factory);
  // A restart ends a delay that still counts down when the new one is 0.
  m_list.VerzAktiv_Countdown = m_list.VerzAktiv;
  // With VerzAktiv 500 the countdown starts at 500 and the delay runs for 50 ten-millisecond
  // ticks; with 0 it is not running.
  m_list.VerzAktiv_Running = m_list.VerzAktiv > 0 ? 1 : 0;
  m_delay_counting = m_list.VerzAktiv_Countdown > 0;
  // Logic_Realtime 1 propagates on the 10 ms tick, so that tick is wanted even when no block
  // declares a 10 ms handler.
  m_has_10ms_work = m_list.Blocks_With_Tick(kLogicTick10ms) > 0 || m_list.Logic_Realtime == 1;
  m_has_100ms_work = m_list.Blocks_With_Tick(kLogicTick100ms) > 0;
  m_list.SendAllBlockStates();
  m_list.OnCreate();
  // Refreshing before OnStartValues gives the state-keeping blocks the table values as their
  // earlier values, so none counts as an event. Propagation runs only after that.
  refresh_inputs_locked();
  // The values the units hold at start are no events for the blocks that
  // count or store what their inputs do.
  m_list.OnStartValues();
  m_list.PropagateOutputs();
  m_list.OnPostCreate();
}

std::vector<std::string> CLogicEngine::Stop() {
  // Stop takes a plain guard rather than a Pass, so the propagation flags are not noted.
  // UnsavedFiles is read after Clear, so it holds failures from the writes the deleted blocks just
  // made.
  CCriticalSection::Guard g(m_lock);
  m_list.Clear();
  std::vector<std::string> unsaved;
  for (const auto& [path, file] : m_list.UnsavedFiles()) unsaved.push_back(std::string(file.what) + " " + path);
  return unsaved;
}

void CLogicEngine::note_propagation_locked() {
  // Only modes 0 and 2 wait for the 100 ms tick.
  const bool due = (m_list.Logic_Realtime == 0 || m_list.Logic_Realtime == 2) && m_list.Propagate_Pending;
  // Only a change is stored. raised is set only when due goes from false to true, so the daemon
  // wakes a sleeping tick once per change.
  if (due == m_propagation_due.load(std::memory_order_relaxed)) return;
  m_propagation_due.store(due);
  if (due) m_propagation_raised.store(true);
}

void CLogicEngine::OnNetvar(const TelegramRecord& t) {
  Pass g(*this);
  m_list.OnNetvar(t);
}

void CLogicEngine::OnClientMessage(int32_t typ, int32_t len, const uint8_t* data) {
  if (typ == netmsg::Logic_Gui_Dbg_Enable) {
    Pass g(*this);
    m_list.SendAllBlockStates();
    return;
  }
  if (typ != netmsg::Logic_Gui_Block_Update) return;
  // The size is checked before the Id is read, so get_i32le stays inside the buffer.
  if (data == nullptr || len != static_cast<int32_t>(kLogicBlockRecordSize)) {
    log_printf("LOGIC_GUI::Logic_Gui_Block_Update - wrong size: %d, expected %d\n", static_cast<int>(len),
               static_cast<int>(kLogicBlockRecordSize));
    return;
  }
  const int32_t id = qv::get_i32le(data + logic_record_offset::Id);
  Pass g(*this);
  if (m_list.FindById(id) == nullptr) {
    log_printf("LOGIC_GUI::Logic_Gui_Block_Update - unknown block id: %d\n", static_cast<int>(id));
    return;
  }
  m_list.ApplyBlockUpdate(data, kLogicBlockRecordSize);
}

void CLogicEngine::OnTimer_10ms(bool passes) {
  Pass g(*this);
  if (m_list.VerzAktiv_Countdown > 0) {
    m_list.VerzAktiv_Running = 1;
    // With a countdown of 25, the ticks leave 15, then 5, then -5. The third tick clamps it to 0,
    // clears the running flag and the 10 ms demand, and resends every state.
    m_list.VerzAktiv_Countdown -= 10;
    if (m_list.VerzAktiv_Countdown <= 0) {
      m_list.VerzAktiv_Countdown = 0;
      m_list.VerzAktiv_Running = 0;
      m_delay_counting = false;
      m_list.SendAllBlockStates();
    }
  }
  if (passes) m_list.OnTimer_10ms();
}

void CLogicEngine::OnTimer_100ms() {
  Pass g(*this);
  m_list.OnTimer_100ms();
}

void CLogicEngine::OnTimer_1s() {
  Pass g(*this);
  m_list.OnTimer_1s();
}

void CLogicEngine::RefreshInputs() {
  Pass g(*this);
  refresh_inputs_locked();
}

void CLogicEngine::refresh_inputs_locked() {
  // Before the first Load there are no blocks to refresh.
  if (!m_list.Loaded()) return;
  EibUnit unit;
  for (std::size_t b = 0; b < m_list.Size(); ++b) {
    CLogic_GUI_Control* block = m_list.At(b);
    LogicBlockData& rec = block->Record();
    for (int i = 0; i < kLogicSlots; ++i) {
      const EibUnit& in = rec.EibUnitIn[i];
      if (in.Name[0] == '\0' || in.Name[0] == '#') continue;
      // A unit without a type links blocks by name only: the table never
      // gets its value, which lives in the forwarded input alone.
      if (in.Eis_Typ == 0) continue;
      // An input whose name is missing from the table keeps its current value and valid flag.
      if (!m_settings.m_eib_units.Find_By_Name(in.Name, unit)) continue;
      const double value = EibUnit_Get_Value(unit);
      rec.Encode(LogicInSlot(i), value);
      rec.ValueIn[i] = value;
      const uint8_t valid = unit.Valid != 0 ? 1 : 0;
      // The state is resent only when the valid flag changes; no block is evaluated.
      if (rec.ValueInValid[i] != valid) {
        rec.ValueInValid[i] = valid;
        block->SendBlockState();
      }
    }
  }
}
