// The telegram path: the send queue and routing, in one place. Producers
// on any thread queue a telegram with their origin id and, for a module's
// connection, the writer it came from (SendNetvar_Intern);
// the main loop (main_loop.h) takes them off in passes
// (SendNetvar_Queue_Pass) and SendNetvar routes each one: it copies the
// value to linked panel addresses and into the unit table (Update_Eib_Unit,
// whose answers to reads of internal addresses go back on the queue), gives
// it to the daemons (daemon_list.h) in the routing table's order, and sends
// it to every client. A value a client writes takes the same steps at once
// (SendNetvar_Client), reaching the daemons in the list's order;
// Route_Delivery decides for both what each daemon gets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/daemon_ids.h"
#include "foundation/telegram.h"
#include "foundation/telegram_writer.h"
#include "foundation/wake_event.h"

// ------------------------------------------------------------------ queue

// The most telegrams the queue holds, shared fairly by their writers
// (foundation/writer_queue.h): when it is full, the writer that holds the
// most gives up its oldest, so a flood fills only its own share; the main
// loop routes them in the order they came. What is dropped is said per
// writer by the main loop, at once and then once
// every kWriterDropReportMs with the count ("SendNetvar_Intern - buffer
// overflow, %llu telegrams of %s dropped\n"). The main loop's other queues
// are reported once per kOverflowReportMs.
inline constexpr std::size_t kTelegramQueueLimit = 8000;
inline constexpr int64_t kOverflowReportMs = 1000;
inline constexpr int64_t kWriterDropReportMs = 60000;

// Queues a telegram for routing; its `from` becomes the origin. `writer_sub`
// names the origin's connection that wrote it (0: the module itself). Any
// thread.
void SendNetvar_Intern(TelegramRecord telegram, int32_t origin, int32_t writer_sub = 0);

// What the main thread sleeps on while its queues are empty: a queued
// telegram gives it, and so does every other queue the main loop drains.
qv::WakeEvent& Main_Thread_Wake();

// Main thread: routes up to `most` queued telegrams with SendNetvar and
// says what the full queue refused since the last report; the number routed.
int SendNetvar_Queue_Pass(int most);

std::size_t SendNetvar_Queue_Size();
// Drops every queued telegram and forgets the count of refused ones (tests).
void Clear_SendNetvar_Queue();

// Routes, on the calling thread, what the queue holds now (no more than it
// holds when called: producers that go on queuing do not keep it here), one
// pass at a time with the main loop's. A re-initialisation and the stop call
// it (through their hook) before the pause flag is set and the daemons
// close, so what was queued before reaches them.
void Route_Queued_Telegrams();

// ---------------------------------------------------------------- routing

// Who gets a telegram: the daemons in the order routing hands it on. Each
// is skipped for its own origin, the one it was created with and routes
// with (CQuorvan_DAEMOND::Origin), except the scene daemon, which gets its
// own telegrams too.
struct RouteEntry {
  DaemonId daemon;
  bool skipped_for_own = true;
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
// What the daemon of `route`, created with `daemon_origin`, gets of
// telegram t from origin: the one decision for routed telegrams and client
// writes alike.
Delivery Route_Delivery(const RouteEntry& route, int32_t daemon_origin, const TelegramRecord& t, int32_t origin);

// Routes one telegram taken from the queue, as `writer` wrote it. Main
// thread only (and Route_Queued_Telegrams, one at a time with it).
void SendNetvar(TelegramRecord telegram, int32_t origin, TelegramWriter writer);
inline void SendNetvar(TelegramRecord telegram, int32_t origin) { SendNetvar(telegram, origin, Module_Writer(origin)); }
// Routes a value that the client `sock` wrote, at once rather than through
// the queue: into the unit table and the linked panel addresses, to every
// daemon in the list's order as written by that client (writer FROM_QVN,
// the socket), back to the writer when the
// address is internal (no bus answers it) and to every other client. A
// write to 0/0/0 is refused with a line. Main thread only.
void SendNetvar_Client(TelegramRecord telegram, int32_t sock);

// Stores the telegram's value in every unit it addresses (by write or
// listen address) and answers reads of internal addresses from the table,
// one response per unit, queued from the server (FROM_SVR). May fill in
// the telegram's eis_typ from the unit it writes. Main thread only.
void Update_Eib_Unit(TelegramRecord& telegram);

// The server's own physical address, the source of the telegrams it builds.
void Get_Sender_Address(uint8_t (&addr)[3]);
