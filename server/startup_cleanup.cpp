// Start-up cleanup; see startup_cleanup.h.
#include "server/startup_cleanup.h"

#include <string>

#include "foundation/atomic_file.h"
#include "settings/settings.h"

// Reads the main file to learn the base directory and the configuration path, then removes
// left-over temporary files in both, skipping the second pass when the two are the same directory.
void Remove_Leftover_Temp_Files() {
  g_settings.Read_Main();
  const auto main_config = g_settings.m_main_config.Get();
  const std::string base = main_config->m_base_dir;
  const std::string config = g_settings.Config_Path(nullptr);
  qv::remove_temp_leftovers(base, "main - ");
  if (config != base) qv::remove_temp_leftovers(config, "main - ");
}
