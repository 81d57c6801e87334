// What the tests of the serial device drivers share: units with an address,
// the telegrams routed to one address, and the settings' text fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/eis_codec.h"
#include "settings/eib_unit.h"
#include "tests/support/pty_pair.h"
#include "tests/support/recording_host.h"
#include "tests/support/wait_for.h"

// A unit of the given type on main/middle/sub.
inline EibUnit Device_Unit(uint8_t eis, uint8_t main, uint8_t middle, uint8_t sub) {
  EibUnit u;
  EibUnit_Clear(u);
  std::snprintf(u.Name, sizeof u.Name, "u%d_%d_%d", main, middle, sub);
  u.Eis_Typ = eis;
  u.Addr_Write[0] = main;
  u.Addr_Write[1] = middle;
  u.Addr_Write[2] = sub;
  return u;
}

// The telegrams routed to main/middle/sub, in order.
inline std::vector<TelegramRecord> Routed_To(const RecordingHost& host, uint8_t main, uint8_t middle, uint8_t sub) {
  std::vector<TelegramRecord> out;
  for (const TelegramRecord& t : host.Telegrams())
    if (t.IsDestination(main, middle, sub)) out.push_back(t);
  return out;
}

// The value a routed telegram carries, by its EIS type.
inline double Telegram_Value(const TelegramRecord& t) { return eis_decode(t.eis_typ, t.data, 0); }

template <std::size_t N>
void Set_Text(char (&field)[N], const char* text) {
  std::snprintf(field, N, "%s", text);
}

// A device that talks on its own: the daemon flushes its line when it opens
// it, so `text` is sent again until `done()` holds.
template <class Pred>
bool Send_Until(PtyPair& line, const std::string& text, Pred done) {
  return WaitFor([&] {
    line.Send(text.data(), text.size());
    return WaitFor(done, std::chrono::milliseconds(300));
  }, std::chrono::seconds(30));
}

// Waits for `done()` while the daemon's 100 ms tick runs (the recording
// host has no tick thread).
template <class Daemon, class Pred>
bool Wait_Ticking(Daemon& daemon, Pred done) {
  return WaitFor([&] {
    daemon.Thread_OnTimer_100ms();
    return done();
  });
}
