// A script host for tests: a CLuaScript on a recording server side and a
// settings object of a private directory, and a way to run a piece of Lua.
#pragma once

#include <memory>
#include <string>

#include "foundation/serial.h"
#include "services/lua/lua_script.h"
#include "settings/settings.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/recording_host.h"

class TestLuaHost : public CLuaScriptHost {
 public:
  explicit TestLuaHost(LuaHostKind kind, const std::string& units = "") : m_kind(kind) {
    dir.write_config("quorvan_eib_units.ini", units);
    settings = dir.settings();
    settings->Read_Eib_Units();
    server.sender[0] = 1;
    server.sender[1] = 1;
    server.sender[2] = 250;
    lua = std::make_unique<CLuaScript>(*this);
    lua->Create();
  }

  // Runs `code` as a script file's top level.
  void Run(const std::string& code) {
    dir.write_config("test.lua", code);
    lua->Run(dir.config("test.lua"));
  }

  LuaHostKind Kind() const override { return m_kind; }
  CDaemonHost& Server() override { return server; }
  const CSettings& Settings() override { return *settings; }
  EibUnitTable& Units() override { return settings->m_eib_units; }
  CSerial& Serial() override { return serial; }
  bool FunctionsAllowed() const override { return !server.ReinitPause(); }
  void UpdateOutput(int index) override { updated.push_back(index); }

  SettingsDir dir;
  std::unique_ptr<CSettings> settings;
  RecordingHost server;
  CSerial serial;
  std::vector<int> updated;
  std::unique_ptr<CLuaScript> lua;

 private:
  LuaHostKind m_kind;
};
