// Panel controls and linked addresses: the pass that reads the panel
// controls (Read_Controls) and the copy of a written value to the
// addresses a control links (Update_Linked_Addresses). The server core
// calls both at their places; they take effect with the panel controls.
#pragma once

#include <cstddef>
#include <functional>

#include "foundation/telegram.h"
#include "settings/panel_controls.h"

void Read_Controls();
void Update_Linked_Addresses(const TelegramRecord& telegram);

// Called at the end of every Read_Controls pass, so the web app rebuilds
// its export of the controls (daemons.h sets it). nullptr removes it.
using Controls_Reread_Hook = void (*)();
void Set_Controls_Reread_Hook(Controls_Reread_Hook hook);

// Number of controls in Control_List.
std::size_t Control_List_Size();
// Visits every control of Control_List in order, under the Control_List lock.
void For_Each_Control(const std::function<void(const PanelControl&)>& f);
// Release 5.308: the phone app's summaries built by the last pass, visited
// in order under the Control_List lock (the dispatcher sends them as 600).
void For_Each_Control_Summary(const std::function<void(const ControlSummary&)>& f);
