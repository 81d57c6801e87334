// quorvan4: the building-automation server. main reads the command line,
// creates the daemons, runs the first re-initialisation before any client
// can connect, then starts the client server and the ticks and stays in the
// main loop. A command line it does not know starts nothing; with
// -first-start it only closes the base directory's open doors
// (server/first_start.h).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "foundation/cipher_keys.h"
#include "foundation/log.h"
#include "foundation/log_priority.h"
#include "foundation/memory.h"
#include "foundation/platform.h"
#include "foundation/process_flags.h"
#include "foundation/release.h"
#include "foundation/sleep.h"
#include "server/clients.h"
#include "server/command_line.h"
#include "server/daemons.h"
#include "server/dispatcher.h"
#include "server/first_start.h"
#include "server/main_loop.h"
#include "server/message_hook.h"
#include "server/network_svr.h"
#include "server/reinit.h"
#include "server/routing.h"
#include "server/server_ticks.h"
#include "server/signals.h"
#include "server/startup_cleanup.h"
#include "settings/settings.h"

namespace {
void reset_ticks() { Server_Ticks().Reset_Last_Calls(); }
}  // namespace

int main(int argc, char** argv) {
  qv::limit_heaps();
  // Under systemd the lines go to the journal, each with its priority:
  // the log's on standard output, and the reason a start fails on standard
  // error when that is the journal too.
  const char* journal_stream = std::getenv("JOURNAL_STREAM");
  log_set_journal(qv::journal_stream_matches(journal_stream, STDOUT_FILENO));
  log_set_journal_stderr(qv::journal_stream_matches(journal_stream, STDERR_FILENO));
  g_command_line = Parse_Command_Line(argc, argv);
  if (!g_command_line.refused.empty()) {
    log_direct(stderr, qv::LogPriority::kError, "quorvan4: %s\n", g_command_line.refused.c_str());
    log_direct(stderr, qv::LogPriority::kInfo, "%s", Command_Line_Usage());
    return 2;
  }
  if (g_command_line.help) {
    std::fputs(Command_Line_Usage(), stdout);
    return 0;
  }
  if (g_command_line.version) {
    std::printf("quorvan4 %s, built %s\n", qv::kReleaseText, qv::kBuildDate);
    return 0;
  }
  if (!g_command_line.config_dir.empty()) g_settings.Set_Config_Override(g_command_line.config_dir.c_str());
  if (g_command_line.first_start) return First_Start(g_command_line);
  Debug_Mode = g_command_line.debug != 0;
  Demo_Server_Mode = g_command_line.demo_server != 0;
  log_set_trace_sink(&Trace_Svr_Message);
  log_printf("main - quorvan4 %s, built %s, starts\n", qv::kReleaseText, qv::kBuildDate);
  if (Demo_Server_Mode.load()) {
    log_printf(
        "main - warning - demonstration mode (-demosvr): every web-app log-in is accepted, whatever its "
        "user and password\n");
  }

  if (g_command_line.start_delay_ms > 0) {
    log_printf("Startdelay %dms, sleeping...\n", g_command_line.start_delay_ms);
    qv::sleep_ms(g_command_line.start_delay_ms);
  }

  Block_Signals();
  Start_Signal_Thread();
  Remove_Leftover_Temp_Files();
  if (!g_command_line.reboot_command.empty()) Platform().reboot_commands = {{g_command_line.reboot_command}};

  Create_Daemons();
  Set_Reset_Ticks_Hook(&reset_ticks);
  Set_Telegram_Path(Routing_Telegram_Path());
  Reinit();
  if (Stop_Requested.load()) {
    // Stopped by a signal while the daemons were still starting: the
    // signal thread's shutdown runs (or ran) after this re-initialisation;
    // wait for it to end.
    return Shutdown() ? 0 : 1;
  }

  // Clients connect only now, after the first re-initialisation. The
  // server lives for the whole run: threads of any module send through it.
  const auto main_config = g_settings.m_main_config.Get();
  cipher_keys_load(main_config->m_base_dir);
  NETWORK_SVR* network_svr = new NETWORK_SVR;
  Dispatcher_Install(network_svr);
  Set_Client_Message_Handler(&Network_Msg);
  Set_Clients(network_svr);
  Clients().start();
  Clients().set_crypto_mode(g_settings.m_network_config.Get()->CryptoMode);
  Install_Tick_Demand();
  g_rt_timer.start(&OnTimer_10ms_Tick, &OnTimer_100ms_Tick);

  return Main_Loop();
}
