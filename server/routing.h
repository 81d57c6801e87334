// Telegram routing. Producers on any thread queue a telegram with their
// origin id (SendNetvar_Intern, main_loop.h); the main loop hands each one
// to SendNetvar, which copies it to linked panel addresses and the unit
// table, gives it to every daemon except its producer, and sends it to
// every client. Update_Eib_Unit is the unit-table step, which the
// dispatcher also runs for values that clients write.
#pragma once

#include <cstdint>

#include "foundation/telegram.h"
#include "server/daemon_list.h"
#include "server/main_loop.h"

// Who gets a telegram, whether a producer queued it (SendNetvar) or a
// client wrote it (the dispatcher): the daemons in the order they get it,
// and the origin for which each is skipped (kNeverSkipped for the scene
// daemon). Route_Delivery is the one decision per daemon.
inline constexpr int kNeverSkipped = -1;
struct RouteEntry {
  DaemonId daemon;
  int exclusion;
};
inline constexpr int kRouteCount = DAEMON_COUNT;
extern const RouteEntry kRoutingTable[kRouteCount];

// The origin of a telegram a client wrote: above every origin id, so no
// daemon is skipped for it.
inline constexpr int32_t kFromClient = 0x100;

enum class Delivery {
  Skip,        // the daemon produced it
  AsSent,      // the telegram as it is
  AsResponse,  // the logic's own internal write or response, back as a response
};
// What the daemon of `route` gets of telegram t from origin.
Delivery Route_Delivery(const RouteEntry& route, const TelegramRecord& t, int32_t origin);
// Gives t to every daemon of the routing table as Route_Delivery says.
void Route_To_Daemons(const TelegramRecord& t, int32_t origin);

// Main thread only.
void SendNetvar(TelegramRecord telegram, int32_t origin);

// Stores the telegram's value in every unit it addresses (by write or
// listen address) and answers reads of internal addresses from the table.
// May fill in the telegram's eis_typ from the unit it writes.
void Update_Eib_Unit(TelegramRecord& telegram);

// The server's own physical address, the source of the telegrams it builds.
void Get_Sender_Address(uint8_t (&addr)[3]);
