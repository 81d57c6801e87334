// Re-initialisation, configuration reload and system information.
//
// Reinit stops every daemon, reloads every configuration file, rebuilds the
// unit table and starts the daemons again: once by main before any client
// can connect, later 5 s after a request, from the 1 s housekeeping.
// Check_Config_Changed compares the modification times of the watched files
// and, for a changed module file, closes that module, re-reads its file and
// starts it again; a changed unit or watchdog file asks for a full
// re-initialisation instead. Both run under one configuration lock, so a
// client's check and the housekeeping never reload at once.
#pragma once

#include <cstdint>

#include "server/telegram_path.h"

void Reinit();
void Check_Config_Changed();
// Runs stop under the configuration lock: waits for a re-initialisation or
// a reload in progress, and none starts while stop runs. Reinit and the
// reloads do nothing once the shutdown flag is set.
void Run_Without_Reinit(void (*stop)());
// A client's request to reload one module's file: the same close, read and
// start as for a change of the file. 0 for a file that restarts no module.
int Reload_Module_File(const char* name);

// "sysinfo.ini" in the base directory: the version the server reports.
void Write_Sysinfo();

// Publishes every unit that has a write address as a response telegram:
// with intern to the logic, script, time-switch and presence-simulation
// daemons, with extern to the client (0 = every client); then message 3 to
// that client. Does nothing while the pause flag is set.
void Update_Status(int intern, int extern_, int32_t client);

// Tells the CODESYS and broadcast daemons' peers that this server
// restarted: a write to 255/255/255 handed to those two daemons directly.
void Announce_Restart();

// The tick object's hook that forgets lateness accrued so far; the
// re-initialisation calls it before it starts the daemons.
using Reset_Ticks_Hook = void (*)();
void Set_Reset_Ticks_Hook(Reset_Ticks_Hook hook);

// The telegram path (main hands over routing.h's whole, before the first
// re-initialisation; neither the re-initialisation nor the stop runs
// without it): the re-initialisation and the stop call
// Route_Queued_Before_Close before they set the pause flag and close the
// daemons, so what was queued before reaches them (a line's send stage
// keeps it or sends it); routing is then held, and what is queued
// meanwhile waits until the re-initialisation calls
// Release_Routing_After_Pause, once the daemons run again and have the
// units' status. The stop calls Shut_Doors_For_Stop first: from then on no
// door takes a write.
void Set_Telegram_Path(CTelegramPath& path);
void Route_Queued_Before_Close();
void Release_Routing_After_Pause();
void Shut_Doors_For_Stop();
