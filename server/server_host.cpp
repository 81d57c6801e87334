// The server's daemon host; see server_host.h.
#include "server/server_host.h"

#include "foundation/process_flags.h"
#include "server/clients.h"
#include "server/config_transfer.h"
#include "server/controls.h"
#include "server/main_loop.h"
#include "server/routing.h"
#include "settings/settings.h"

void CServerHost::Route(const TelegramRecord& t, int32_t origin) { SendNetvar_Intern(t, origin); }

void CServerHost::SendToClients(int32_t typ, int32_t len, const void* data, int32_t target) {
  Clients().send_msg(typ, len, data, target);
}

void CServerHost::SendToOtherClients(int32_t typ, int32_t len, const void* data, int32_t exclude) {
  Clients().send_msg_others(typ, len, data, exclude);
}

void CServerHost::SendConfigFile(const char* file_name, int32_t target) {
  send_config_file(g_settings.m_main_config.m_path_config, file_name, target, false);
}

void CServerHost::ControlsChanged() { Read_Controls(); }

void CServerHost::SenderAddress(uint8_t (&out)[3]) const { Get_Sender_Address(out); }

bool CServerHost::ReinitPause() const { return Reinit_Pause.load(); }

const CClock& CServerHost::Clock() const { return System_Clock(); }

CServerHost& Server_Host() {
  // Stateless and never destroyed before the daemons, which live to the end.
  static CServerHost* host = new CServerHost();
  return *host;
}
