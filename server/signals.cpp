// Signals and the shutdown; see signals.h.
#include "server/signals.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>

#include "foundation/log.h"
#include "foundation/process_flags.h"
#include "server/clients.h"
#include "server/daemon_list.h"
#include "server/housekeeping.h"
#include "server/main_loop.h"
#include "server/server_ticks.h"

namespace {

sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTTIN);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGIO);
  return set;
}

void* signal_thread(void*) {
  const sigset_t set = handled_signals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) OnSignal(sig);
  }
  return nullptr;
}

}  // namespace

void Block_Signals() {
  signal(SIGPIPE, SIG_IGN);
  const sigset_t set = handled_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void Start_Signal_Thread() {
  pthread_t thread;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (pthread_create(&thread, &attr, &signal_thread, nullptr) != 0) log_printf("main - signal thread not started\n");
  pthread_attr_destroy(&attr);
}

void OnSignal(int sig) {
  if (sig != SIGIO) log_printf("Signal: %d\n", sig);
  const bool stop = sig == SIGTERM || ((sig == SIGINT || sig == SIGTTIN) && Debug_Mode.load());
  if (!stop) return;
  // A reboot asked for by a panel has shut down already; the service
  // manager's stop that the reboot brings needs nothing more.
  if (!Shutdown_Flag.load()) Shutdown();
  Main_Loop_Exit(0);
}

void Shutdown() {
  static std::mutex shutdown_lock;
  std::lock_guard<std::mutex> lock(shutdown_lock);
  g_hw_watchdog.Close(true);
  Shutdown_Flag = true;
  Reinit_Pause = true;
  g_rt_timer.stop();
  Clients().close();
  for (CQuorvan_DAEMOND* d : Daemon_List) {
    if (d) d->close();
  }
  Reinit_Pause = false;
}
