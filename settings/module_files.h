// The one table of configuration files: for every file of the configuration
// directory that the server reads or watches, its name, its reader, the
// daemon it belongs to and what a change of it does. The settings derive
// their load order (Read_All) and their change watch from it; the server's
// change check walks it in its order and reloads a module through it, the
// same way whether the file changed or a client asked.
//
// Adding a module file: a record, a reader and a keys view in the settings,
// and one row here.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/daemon_ids.h"

class CSettings;

// What the change check does when the file changed.
enum class ModuleReload {
  None,     // watched, never asked about
  LogOnly,  // only the "changed" line
  Read,     // read the file (the module's settings are replaced)
  Restart,  // close the daemon, read the file, start the daemon
  Reinit,   // a full re-initialisation 5 s later
  Network,  // the network file: read, restart the broadcast and VPN daemons, cipher mode
  Timers,   // the timer file: reload the time-switch programs and the panel controls
  Logic,    // save the unit values, restart the logic, publish the values again
  Script,   // restart the script daemon, publish the values again
};

// A module's record written out through its key table: as the settings
// hold it, and as the table's defaults give it (read from an empty file).
// After the reader has read an empty or missing file the two are the same.
struct ModuleKeys {
  std::string held;
  std::string defaults;
};

struct ModuleFile {
  const char* name;
  void (CSettings::*read)();  // nullptr: the file has no reader of its own
  // nullptr: no key table of its own (the units, the timers, the users).
  ModuleKeys (CSettings::*keys)() const;
  int daemon;                 // a DaemonId, or kNoDaemon
  ModuleReload reload;
  int load;                   // position in Read_All's order (1 = first), 0 = not read there
};

// The rows in the order of the change check; the files that are watched but
// never asked about come last.
const ModuleFile* Module_Files(std::size_t& count);
// The row of a file name, or nullptr.
const ModuleFile* Find_Module_File(const char* name);
