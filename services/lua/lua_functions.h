// Internal to the script library: the registration of our functions and of
// the os.execute that starts programs with default signals.
#pragma once

#include "services/lua/lua_script.h"

// Registers the functions of the host's kind as globals of L.
void lua_register_qvn_functions(lua_State* L, LuaHostKind kind);
// Replaces os.execute (the os library must be open).
void lua_replace_os_execute(lua_State* L);
// Sends one debug text to every client in a zero-filled buffer of `size`
// bytes (256 or 512), cut to size - 1 characters.
void lua_send_debug(CDaemonHost& server, const std::string& text, std::size_t size);
