// os.execute for our scripts. The server blocks SIGTERM, SIGHUP, SIGCHLD and
// the other signals its signal thread waits for in every thread, and ignores
// SIGPIPE; a program started with the C library's system() would inherit
// that mask and those actions through exec (system() spawns the shell with
// the calling thread's mask), so "timeout 5 cmd" or a shell's trap would
// never see its signals. This os.execute starts the shell the same way but
// with an empty signal mask and the default action for every signal; its
// results are those of Lua's own os.execute.
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "services/lua/lua_functions.h"

extern char** environ;

namespace {

// Runs "/bin/sh -c command" and waits for it: its wait status, or -1 with
// errno set when it could not be started.
int run_shell(const char* command) {
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return -1;
  sigset_t none;
  sigemptyset(&none);
  sigset_t every;
  sigfillset(&every);
  sigdelset(&every, SIGKILL);
  sigdelset(&every, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &every);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char sh[] = "sh";
  char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

int l_os_execute(lua_State* L) {
  const char* command = luaL_optstring(L, 1, nullptr);
  if (command == nullptr) {
    lua_pushboolean(L, access("/bin/sh", X_OK) == 0);
    return 1;
  }
  return luaL_execresult(L, run_shell(command));
}

}  // namespace

void lua_replace_os_execute(lua_State* L) {
  lua_getglobal(L, "os");
  if (lua_istable(L, -1)) {
    lua_pushcfunction(L, l_os_execute);
    lua_setfield(L, -2, "execute");
  }
  lua_pop(L, 1);
}
