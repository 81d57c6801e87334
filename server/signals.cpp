// Signals and the shutdown; see signals.h.
#include "server/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "foundation/log.h"
#include "foundation/platform.h"
#include "foundation/process_flags.h"
#include "foundation/thread_name.h"
#include "server/clients.h"
#include "server/daemon_list.h"
#include "server/main_loop.h"
#include "server/reinit.h"
#include "server/routing.h"
#include "server/server_host.h"
#include "server/server_ticks.h"
#include "server/watchdog.h"
#include "settings/settings.h"

std::atomic<bool> Stop_Requested{false};

namespace {

// How long the stop waits for the main loop to dispatch what panels sent.
constexpr int kDispatchAtStopMs = 2000;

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
  qv::name_this_thread("signals");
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
  if (!stop) {
    // Ctrl-C on a console: say once how the server stops instead.
    static std::atomic<bool> told{false};
    if (sig == SIGINT && !told.exchange(true)) {
      log_printf(
          "main - SIGINT is ignored without -debug; stop the server with SIGTERM (kill %d, or systemctl "
          "stop quorvan4)\n",
          static_cast<int>(getpid()));
    }
    return;
  }
  // After a panel's reboot, which shut down already, Shutdown returns at
  // once.
  Stop_Requested = true;
  Main_Loop_Exit(Shutdown() ? 0 : 1);
}

bool Shutdown() {
  // Once only: a second call (main after a stop during start-up, or a
  // panel's reboot racing a SIGTERM) waits for the first to end.
  static std::mutex shutdown_lock;
  static bool done = false;
  static bool saved = true;
  static bool values_saved = true;
  std::lock_guard<std::mutex> lock(shutdown_lock);
  if (done) return saved && values_saved;
  // The service manager learns that the stop has begun: a stop that takes
  // its time is a stop, not a hang.
  Platform().Notify_Service_Manager("STOPPING=1");
  // A re-initialisation in progress ends first: the daemons it opens are
  // then closed with the others, and none opens after the close.
  Run_Without_Reinit([] {
    // Every daemon knows its close is the stop's before anything below
    // wakes its worker: a worker that leaves its loop for the stop ends as
    // the stop's, whether its close has come yet or not.
    for (CQuorvan_DAEMOND* d : Daemon_List) {
      if (d) d->Tell_Close(CloseKind::kStop);
    }
    g_hw_watchdog.Close(true);
    // One bound for the sends of every daemon's send stage, from now.
    Set_Stop_Send_Deadline(Server_Host().Clock().MonotonicMs() + CQuorvan_DAEMOND::kStopSendMs);
    // No door takes a write from now on (a door that is asked says so to
    // its writer), and no more from the panels; what they sent before
    // reaches the daemons, and so does what producers and doors queued for
    // routing, while the daemons' workers still take it. Then every worker
    // sends what waits for its line, all at once.
    Shut_Doors_For_Stop();
    Clients().close();
    Main_Loop_Dispatch_Queued(kDispatchAtStopMs);
    Route_Queued_Before_Close();
    Shutdown_Flag = true;
    Reinit_Pause = true;
    g_rt_timer.stop();
    for (CQuorvan_DAEMOND* d : Daemon_List) {
      if (d && d->close() != 1) saved = false;
    }
    // What the bus and the devices said after routing's last pass, and what
    // the closes themselves gave, reaches no module any more: every one of
    // them, also those the held queue's bound dropped.
    if (const uint64_t late = SendNetvar_Queued_While_Held()) {
      log_printf("main - shutdown: %llu telegrams that came during the stop were not routed\n",
                 static_cast<unsigned long long>(late));
    }
    // The clients and the modules are gone: the values are final, and the
    // next start takes them as initial values.
    values_saved = g_settings.Save_Debit_Values_For_Reload() == 1;
    Reinit_Pause = false;
  });
  if (!saved) log_printf("main - shutdown: data of a module lost, exit status 1\n");
  if (!values_saved) log_printf("main - shutdown: unit values not saved, exit status 1\n");
  done = true;
  return saved && values_saved;
}
