// The client message dispatcher; see dispatcher.h.
#include "server/dispatcher.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/client_messages.h"
#include "foundation/countdowns.h"
#include "foundation/fixed_text.h"
#include "foundation/log.h"
#include "foundation/md5.h"
#include "foundation/platform.h"
#include "foundation/process_flags.h"
#include "foundation/release.h"
#include "foundation/telegram.h"
#include "server/clients.h"
#include "server/config_transfer.h"
#include "server/controls.h"
#include "server/daemon_list.h"
#include "server/date_network.h"
#include "server/network_svr.h"
#include "server/reinit.h"
#include "server/routing.h"
#include "server/signals.h"
#include "settings/module_file_names.h"
#include "settings/settings.h"

using namespace netmsg;

namespace {

NETWORK_SVR* g_server = nullptr;

constexpr int32_t kPasswordField = 64;
constexpr int32_t kVersionRecord = 128;
constexpr int32_t kVersionField = 32;
constexpr int32_t kDaemonStateSize = 64;

bool open_server() { return g_settings.m_network_config.Get()->PW_Server[0] == '\0'; }

bool logged_in(int32_t sock) { return open_server() || (g_server && g_server->Logged_In(sock)); }

// Served before the log-in: what a client needs to find out who we are and
// to log in, and the keep-alive of other servers.
bool allowed_before_login(int32_t typ) { return typ == ReqVersion || typ == CheckPassword || typ == DummyTGM; }

// Constant time over the longer text, so the answer time tells nothing
// about how much of a guess was right.
bool same_text(const char* a, const char* b) {
  const std::size_t la = std::strlen(a), lb = std::strlen(b);
  const std::size_t n = la > lb ? la : lb;
  unsigned diff = static_cast<unsigned>(la ^ lb);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned ca = i < la ? static_cast<unsigned char>(a[i]) : 0u;
    const unsigned cb = i < lb ? static_cast<unsigned char>(b[i]) : 0u;
    diff |= ca ^ cb;
  }
  return diff == 0;
}

std::string service_code() {
  const auto n_snapshot = g_settings.m_network_config.Get();
  const NetworkConfig& n = *n_snapshot;
  return qv::field_text(n.ServiceCode);
}

// A text payload: the bytes up to the first zero, which must lie within len.
bool payload_text(const uint8_t* data, int32_t len, std::string& out) {
  if (!data || len <= 0) return false;
  const void* nul = std::memchr(data, 0, static_cast<std::size_t>(len));
  if (!nul) return false;
  out.assign(reinterpret_cast<const char*>(data), static_cast<const uint8_t*>(nul) - data);
  return true;
}

void echo_all(int32_t typ) { Clients().send_msg_id(typ, 0); }

void on_netvar(int32_t len, const uint8_t* data, int32_t sock) {
  TelegramRecord t;
  if (len != static_cast<int32_t>(kTelegramSize) || !telegram_from_wire(data, kTelegramSize, t)) return;
  if (g_settings.m_daemon_config.LogNetworkIn.load()) log_tgm("<-TCP: ", t);
  // Through the one entrance, behind what waits for routing; the main loop
  // routes it in this pass.
  SendNetvar_Written(t, TelegramWriter{FROM_QVN, sock});
}

void on_check_password(int32_t len, const uint8_t* data, int32_t sock) {
  if (Password_Accepted(data, len)) {
    if (!g_server || g_server->Set_Logged_In(sock)) {
      Clients().send_msg_id(CheckPassword_Ok, sock);
      return;
    }
    // No slot left among the logged-in connections (said by the server):
    // refused, and the connection has nothing more to do.
    Clients().send_msg_id(CheckPassword_Error, sock);
    g_server->Disconnect(sock);
    return;
  }
  Clients().send_msg_id(CheckPassword_Error, sock);
  const int failed = g_server ? g_server->Failed_Login(sock) : 0;
  if (g_server && !open_server() && failed >= kMaxFailedLogins) {
    g_server->Client_Line(sock, NETWORK_SVR::kLineFailedChecks,
                          "Network_Msg::CheckPassword - %d failed checks, closing the connection\n", kMaxFailedLogins);
    g_server->Disconnect(sock);
  }
}

void on_daemon_state(int32_t sock) {
  uint8_t state[kDaemonStateSize] = {};
  for (std::size_t i = 0; i < Daemon_List.size() && i < sizeof state; ++i)
    state[i] = (Daemon_List[i] && Daemon_List[i]->m_thread_running.load()) ? 1 : 0;
  Clients().send_msg(Daemon_State, sizeof state, state, sock);
  // Then each running daemon's own report (the KNX bus state, the inverters).
  for (CQuorvan_DAEMOND* d : Daemon_List)
    if (d && d->m_thread_running.load()) d->Report_State(sock);
}

// Replies that a client has no reason to send: the server takes them
// without answering, as it takes the ids without a name.
constexpr int32_t kIgnoredMessages[] = {
    Transver_Config_To_Client_Ok,  File_List_Entry, CheckPassword_Ok, CheckPassword_Error,
    Transver_Dialogs_To_Client_Ok, DummyTGM,
};

// A type the server does not serve itself is known when it is ignored or
// some daemon serves it; anything else is answered as unknown.
bool known_elsewhere(int32_t typ) {
  for (int32_t id : kIgnoredMessages)
    if (id == typ) return true;
  for (int32_t id : kIdsWithoutName)
    if (id == typ) return true;
  for (CQuorvan_DAEMOND* d : Daemon_List)
    if (d && d->Served_Messages().Contains(typ)) return true;
  return false;
}

// Release 5.308: the phone app's summary of every panel control, framed by
// ControlSummariesBegin and ControlSummariesEnd. The summaries are sent
// under the Control_List lock, so a pass of Read_Controls cannot change the
// list halfway through the reply; the frame goes to the same connection in
// order, so it needs no lock.
void send_control_summaries(int32_t sock) {
  Clients().send_msg_id(ControlSummariesBegin, sock);
  uint8_t wire[kControlSummarySize];
  For_Each_Control_Summary([&wire, sock](const ControlSummary& summary) {
    ControlSummary_ToBytes(summary, wire);
    Clients().send_msg(No_Read_Requests, sizeof wire, wire, sock);
  });
  Clients().send_msg_id(ControlSummariesEnd, sock);
}

void on_config_name(int32_t sock) {
  const auto main_config = g_settings.m_main_config.Get();
  const char* path = main_config->m_path_config;
  const std::size_t n = strnlen(path, sizeof main_config->m_path_config - 1);
  std::vector<uint8_t> text(path, path + n);
  text.push_back(0);
  Clients().send_msg(ReqConfigName_Ok, static_cast<int32_t>(text.size()), text.data(), sock);
}

void on_svr_cmd(int32_t len, const uint8_t* data) {
  std::string cmd;
  if (len <= 0) return;
  if (!payload_text(data, len, cmd)) {
    log_printf("NETWORK_MSG::SVR_CMD - text without end, refused\n");
    return;
  }
  if (cmd.empty()) return;
  log_printf("NETWORK_MSG::SVR_CMD: %s\n", cmd.c_str());
  Platform().Run({"/bin/sh", "-c", cmd}, true);
}

void on_reboot() {
  log_printf("Network_Msg::Reboot\n");
  // The daemons close first, so the logger's records and every state file
  // are on the disk before the board goes down. What the stop lost makes
  // the exit status 1, as at any stop.
  const bool kept = Shutdown();
  const int status = Platform().Reboot();
  if (status != 0) {
    // The board stays up without its server: ending as a failure has the
    // service manager start it again.
    const std::string how = status == CPlatform::kRunNotRun  ? "it could not be run"
                            : status == CPlatform::kRunNoEnd ? "it did not run to its end"
                                                             : "exit status " + std::to_string(status);
    log_printf(
        "Network_Msg::Reboot - the reboot command failed (%s): the board stays up, the server ends with "
        "exit status 1\n",
        how.c_str());
    Platform().Exit_Process(1);
    return;
  }
  Platform().Exit_Process(kept ? 0 : 1);
}

bool demo_refused(int32_t typ) {
  switch (typ) {
    case Transver_File_To_Server:
    case Select_Config:
    case Set_Network_Config:
    case Delete_File:
    case SetTime:
    case Req_Reinit:
    case Reboot:
      return true;
    default:
      return false;
  }
}

// The server's own part. Returns false for a type without a case.
bool serve(int32_t typ, int32_t len, const uint8_t* data, int32_t sock) {
  if (Demo_Server_Mode.load() && demo_refused(typ)) return true;
  // At the older release the controls could not be deleted from a panel.
  if (!(qv::kRelease5308 && typ == Delete_Controls) && Config_Transfer_On_Message(typ, len, data, sock)) return true;
  if (Date_Network_On_Message(typ, len, data, sock)) return true;

  switch (typ) {
    case NetVar:
      on_netvar(len, data, sock);
      return true;
    case ReqEibUpdate:
      Update_Status(0, 1, sock);
      return true;
    case Check_Ini_Changes:
    case Check_Ini_Changes2:
    case Check_Ini_Changes3:
      Check_Config_Changed();
      return true;
    case Logic_Gui_Dbg_Enable:
      log_printf("Network_Msg::Logic_Gui_Dbg_Enable\n");
      Logic_Gui_Dbg_Countdown = 1800;
      echo_all(typ);
      return true;
    case Logic_Gui_Dbg_Disable:
      log_printf("Network_Msg::Logic_Gui_Dbg_Disable\n");
      Logic_Gui_Dbg_Countdown = 0;
      echo_all(typ);
      return true;
    case Trace_Svr_Enable:
      Trace_Svr_Countdown = 600;
      echo_all(typ);
      log_printf("Network_Msg::Trace_Svr_Enable\n");
      return true;
    case Trace_Svr_Disable:
      log_printf("Network_Msg::Trace_Svr_Disable\n");
      Trace_Svr_Countdown = 0;
      echo_all(typ);
      return true;
    case Logic_Script_Dbg_Enable:
      log_printf("Network_Msg::Logic_Script_Dbg_Enable\n");
      Logic_Script_Dbg_Countdown = 1800;
      echo_all(typ);
      return true;
    case Logic_Script_Dbg_Disable:
      log_printf("Network_Msg::Logic_Script_Dbg_Disable\n");
      Logic_Script_Dbg_Countdown = 0;
      echo_all(typ);
      return true;
    case Req_Daemon_State:
      on_daemon_state(sock);
      return true;
    case ReqConfigName:
      on_config_name(sock);
      return true;
    case ReqVersion:
      Send_Version(sock);
      return true;
    case CheckPassword:
      on_check_password(len, data, sock);
      return true;
    case Mbus_Ini_Changed:
      Reload_Module_File(kMbusFileName);
      return true;
    case Req_Reinit:
      Reinit_Countdown = 5;
      return true;
    case Reboot:
      on_reboot();
      return true;
    case Sync_Fs:
      Fs_Sync_Countdown = 5;
      return true;
    case Config_Changed:
      Clients().send_msg_others(Config_Changed, 0, nullptr, sock);
      Check_Config_Changed();
      return true;
    case Reload_Controls:
      Check_Config_Changed();
      Controls_Countdown = 1;
      return true;
    case Save_State:
      Save_Debit_Values();
      return true;
    case SVR_CMD:
      on_svr_cmd(len, data);
      return true;
    case No_Read_Requests:
      // Marked here rather than in the reader, after the log-in gate and in
      // order with the password check that precedes it.
      if (g_server) g_server->Set_No_Read(sock);
      if constexpr (qv::kRelease5308) send_control_summaries(sock);
      return true;
    default:
      return false;
  }
}

}  // namespace

void Dispatcher_Install(NETWORK_SVR* server) { g_server = server; }

bool Password_Accepted(const uint8_t* field, int32_t len) {
  if (len != kPasswordField || !field) return false;
  std::string text;
  if (!payload_text(field, len, text)) return false;
  const auto n_snapshot = g_settings.m_network_config.Get();
  const NetworkConfig& n = *n_snapshot;
  char expected[64];
  const std::string code = service_code();
  bool code_usable = !code.empty();
  if (n.EncryptPassword) {
    char hex[33];
    code_usable = md5_string_hex(code.c_str(), hex) && code_usable;
    std::snprintf(expected, sizeof expected, "%s", hex);
  } else {
    std::snprintf(expected, sizeof expected, "%s", code.c_str());
  }
  char stored[sizeof n.PW_Server];
  std::snprintf(stored, sizeof stored, "%s", n.PW_Server);
  // Both are compared whatever the first gives, so the time is the same.
  const bool by_code = code_usable && same_text(text.c_str(), expected);
  const bool by_password = same_text(text.c_str(), stored);
  return by_code || by_password;
}

void Send_Version(int32_t sock) {
  uint8_t rec[kVersionRecord] = {};
  const auto main_config = g_settings.m_main_config.Get();
  const char* fake = main_config->Fake_Version;
  const bool faked = !qv::kRelease5308 && fake[0] != '\0';
  const char* version = qv::kRelease5308 ? "5.308" : (faked ? fake : "5.403");
  const char* build = faked ? "--.--.--" : qv::kReleaseDate;
  // Each text is cut to fit its field with its terminating zero.
  auto put = [&rec](int field, const char* text) {
    std::memcpy(rec + field * kVersionField, text, strnlen(text, kVersionField - 1));
  };
  put(0, "LINUX");
  put(1, version);
  put(2, build);
  Clients().send_msg(ReqVersion_Ok, sizeof rec, rec, sock);
}

void Network_Msg(int32_t typ, int32_t len, uint8_t* data, int32_t sock) {
  if (len < 0 || (len > 0 && !data)) return;
  if (!logged_in(sock) && !allowed_before_login(typ)) {
    const char* name = Name(typ);
    if (!g_server) {
      log_printf("Network_Msg - message %d (%s) before log-in refused\n", typ, name ? name : "?");
    } else if (g_server->First_Refusal(sock)) {
      g_server->Client_Line(sock, NETWORK_SVR::kLineRefusedBeforeLogIn,
                            "Network_Msg - message %d (%s) before log-in refused\n", typ, name ? name : "?");
    }
    return;
  }
  if (!serve(typ, len, data, sock) && !known_elsewhere(typ)) {
    // A refusal like any other: a panel sending it again and again, on one
    // connection or many, costs a line a minute. Said before the answer:
    // a panel that closes once answered would leave the line without the
    // connection it is counted by.
    if (g_server) {
      g_server->Client_Line(sock, NETWORK_SVR::kLineUnknownType, "unknown msg.typ: %d\n", typ);
    } else {
      log_printf("unknown msg.typ: %d\n", typ);
    }
    Clients().send_msg_int(Unknown_Msg_Typ, typ, sock);
  }
  if (typ == Transver_File_To_Server) return;
  for (CQuorvan_DAEMOND* d : Daemon_List)
    if (d) d->ON_DATA_READ_SERVER(typ, len, data, sock);
}
