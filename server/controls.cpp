// Panel controls and linked addresses. Control_List holds the controls of
// every dialog file; a written telegram to one address of a linking control
// is copied into the units of the control's other addresses, so a panel
// shows the same value on all of them.
#include "server/controls.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/critical_section.h"
#include "foundation/log.h"
#include "foundation/process_flags.h"
#include "foundation/release.h"
#include "settings/scene_timer_files.h"
#include "settings/settings.h"

namespace {

CCriticalSection g_control_lock;  // the Control_List lock
std::vector<PanelControl> g_control_list;
std::vector<ControlSummary> g_control_summaries;
std::atomic<Controls_Reread_Hook> g_reread_hook{nullptr};

bool Is_Linking_Type(uint8_t typ) {
  switch (typ) {
    case 0: case 1: case 2: case 3: case 4: case 7: case 25: case 27: case 29: case 31: return true;
    default: return false;
  }
}

bool Same_Address(const uint8_t (&a)[3], const uint8_t (&b)[3]) { return std::memcmp(a, b, 3) == 0; }

void Reread() {
  if (Controls_Reread_Hook hook = g_reread_hook.load()) hook();
}

std::vector<ControlSummary> Build_Summaries(const std::vector<PanelControl>& controls) {
  std::vector<ControlSummary> out;
  auto programs = std::make_unique<TimerProgram[]>(kTimerPrograms);
  for (int n = 0; n < kTimerPrograms; ++n) g_settings.Read_Timer(n, programs[n]);
  LogicBlockLookup blocks(g_settings);
  for (const PanelControl& control : controls) {
    ControlSummary summary;
    Control_Summary_Clear(summary);
    if (Control_Summary_Build(control, programs.get(), blocks, summary)) out.push_back(summary);
  }
  return out;
}

}  // namespace

void Set_Controls_Reread_Hook(Controls_Reread_Hook hook) { g_reread_hook = hook; }

void Read_Controls() {
  const bool linked = g_settings.m_eibd_config.Get()->TestLinkedAddress != 0;
  if constexpr (qv::kRelease5308) {
    // The older release reads the pages for the phone app's summaries
    // whatever the linking switch says.
    log_printf("Read Controls...\n");
    std::vector<PanelControl> controls;
    Read_Dialog_Files(g_settings, controls);
    std::vector<ControlSummary> summaries = Build_Summaries(controls);
    {
      CCriticalSection::Guard guard(g_control_lock);
      g_control_list.swap(controls);
      g_control_summaries.swap(summaries);
    }
    log_printf("Read Controls ok\n");
    Reread();
    return;
  }
  if (!linked) {
    {
      CCriticalSection::Guard guard(g_control_lock);
      g_control_list.clear();
    }
    Reread();
    return;
  }
  log_printf("SVR::READ CONTROLS...\n");
  // Read outside the lock, so routing is not held up by the file reads;
  // the list is replaced whole.
  std::vector<PanelControl> controls;
  Read_Dialog_Files(g_settings, controls);
  {
    CCriticalSection::Guard guard(g_control_lock);
    g_control_list.swap(controls);
  }
  log_printf("SVR::READ CONTROLS...OK\n");
  Reread();
}

void Update_Linked_Addresses(const TelegramRecord& telegram) {
  if (Reinit_Pause.load() || g_settings.m_eibd_config.Get()->TestLinkedAddress == 0 || telegram.cmd != CMD_WRITE) return;
  CCriticalSection::Guard guard(g_control_lock);
  for (const PanelControl& control : g_control_list) {
    if (!Is_Linking_Type(control.Typ)) continue;
    bool hit = false;
    for (const EibUnit& slot : control.Eib_Unit) {
      if (Address_Is_Set(slot.Addr_Write) && Same_Address(slot.Addr_Write, telegram.dst_addr)) {
        hit = true;
        break;
      }
    }
    if (!hit) continue;
    for (const EibUnit& slot : control.Eib_Unit) {
      if (slot.Eis_Typ == 0 || !Address_Is_Set(slot.Addr_Write)) continue;
      g_settings.m_eib_units.Update_By_Address(slot.Addr_Write, [&](EibUnit& unit, EibUnitAddressMatch how) {
        if (how.write) std::memcpy(unit.Value, telegram.data, sizeof unit.Value);
      });
    }
  }
}

std::size_t Control_List_Size() {
  CCriticalSection::Guard guard(g_control_lock);
  return g_control_list.size();
}

void For_Each_Control(const std::function<void(const PanelControl&)>& f) {
  CCriticalSection::Guard guard(g_control_lock);
  for (const PanelControl& control : g_control_list) f(control);
}

void For_Each_Control_Summary(const std::function<void(const ControlSummary&)>& f) {
  CCriticalSection::Guard guard(g_control_lock);
  for (const ControlSummary& summary : g_control_summaries) f(summary);
}
