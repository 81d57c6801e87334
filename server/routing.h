// The telegram path: the send queue and routing, in one place. Every
// telegram enters by one queue with its writer: what a module produces
// (SendNetvar_Intern) and every write a door took from outside, a panel's
// included (SendNetvar_Written), so the writes to one address keep their
// order whichever door took them. The main loop (main_loop.h) takes them
// off in passes (SendNetvar_Queue_Pass) and SendNetvar routes each one: it
// copies the value to linked panel addresses and into the unit table
// (Update_Eib_Unit, whose answers to reads of internal addresses go back on
// the queue), gives it to the daemons (daemon_list.h) in the routing
// table's order, and sends it to every client. A panel's write is routed
// with a client's rules (SendNetvar_Client): the daemons in the list's
// order, back to the writer only for an internal address; Route_Delivery
// decides for both what each daemon gets.
//
// A re-initialisation holds the queue while it has the daemons closed and
// the unit table rebuilt: what is queued meanwhile waits (within the
// queue's bound) and is routed once it releases it. The stop shuts the
// doors first: from then on no door takes a write, and what was taken is
// routed before the daemons close.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/daemon_ids.h"
#include "foundation/telegram.h"
#include "foundation/telegram_writer.h"
#include "foundation/wake_event.h"
#include "server/telegram_path.h"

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

// Queues a telegram a module produced for routing; its `from` becomes the
// origin. `writer_sub` names the origin's connection that wrote it (0: the
// module itself). Any thread.
void SendNetvar_Intern(TelegramRecord telegram, int32_t origin, int32_t writer_sub = 0);

// The one entrance of a write that a door took from outside: a panel's
// (writer FROM_QVN and the client's socket; its `from` stays as the panel
// set it, and it is routed with a client's rules), an app's user, the
// Modbus slave's master, a linked or broadcasting server. It waits in the
// one queue with every other telegram. False, and nothing queued, once the
// doors are shut: the door then says so to its writer. A panel's write is
// taken all the same: the client port's door is its reader, which the stop
// closes first, and what it read before is still routed. Any thread.
bool SendNetvar_Written(TelegramRecord telegram, TelegramWriter writer);

// The stop's first step: from now on no door takes a write. Set under the
// queue's lock, so a write is either queued before it, and routed by the
// stop, or refused. For good (tests: Clear_SendNetvar_Queue opens them).
void Shut_Doors();

// What the main thread sleeps on while its queues are empty: a queued
// telegram gives it, and so does every other queue the main loop drains.
qv::WakeEvent& Main_Thread_Wake();
// The main loop's thread, while it runs the loop (true at its start, false
// at its end): the loop looks at the queue before it sleeps
// (Main_Queues_Idle), so a telegram this thread queues (a panel's write it
// dispatched, the answers routing gives) does not wake it.
void Main_Loop_Thread_Looks_Before_Sleep(bool here);

// Main thread: routes up to `most` queued telegrams with SendNetvar and
// says what the full queue refused since the last report; the number routed.
// Routes nothing while the queue is held.
int SendNetvar_Queue_Pass(int most);
// How many telegrams have been queued so far: the main loop routes, once
// it has dispatched a panel's write, what was queued up to the mark taken
// after the dispatch (SendNetvar_Queue_Pass_To), so a panel's write keeps
// its latency, still goes behind what was queued before it, and is in the
// units when the panel's next message is dispatched.
uint64_t SendNetvar_Queue_Mark();
int SendNetvar_Queue_Pass_To(uint64_t mark, int most);

std::size_t SendNetvar_Queue_Size();
// While the queue is held: the telegrams queued since it was, none of them
// routed, those the full queue dropped for room included; else 0.
uint64_t SendNetvar_Queued_While_Held();
// True when the queue holds telegrams that routing may take now (none while
// it is held).
bool SendNetvar_Queue_Waiting();
// Drops every queued telegram, forgets the count of refused ones, releases
// the queue and opens the doors (tests).
void Clear_SendNetvar_Queue();

// Routes, on the calling thread, what the queue holds now (no more than it
// holds when called: producers that go on queuing do not keep it here), one
// pass at a time with the main loop's, and then holds the queue: what is
// queued from then on waits until Release_Routing. A re-initialisation and
// the stop call it (through their hook) before the pause flag is set and
// the daemons close, so what was queued before reaches them and nothing is
// routed while they are closed and the unit table is rebuilt.
void Route_Queued_Telegrams();
// Ends the hold: the main loop, woken, routes what waited, in its order.
// The re-initialisation calls it once the daemons run again and have the
// units' status.
void Release_Routing();
bool Routing_Held();
// These three steps as the re-initialisation and the stop take them.
CTelegramPath& Routing_Telegram_Path();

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

// Routes one telegram taken from the queue, as `writer` wrote it; a panel's
// write (origin kFromClient) with SendNetvar_Client. Main thread only (and
// Route_Queued_Telegrams, one at a time with it).
void SendNetvar(TelegramRecord telegram, int32_t origin, TelegramWriter writer);
inline void SendNetvar(TelegramRecord telegram, int32_t origin) { SendNetvar(telegram, origin, Module_Writer(origin)); }
// Routes a value that the client `sock` wrote, as it is taken from the
// queue: into the unit table and the linked panel addresses, to every
// daemon in the list's order as written by that client (writer FROM_QVN,
// the socket), back to the writer when the address is internal (no bus
// answers it) and to every other client. A write to 0/0/0 is refused with a
// line. Main thread only.
void SendNetvar_Client(TelegramRecord telegram, int32_t sock);

// Stores the telegram's value in every unit it addresses (by write or
// listen address) and answers reads of internal addresses from the table,
// one response per unit, queued from the server (FROM_SVR). May fill in
// the telegram's eis_typ from the unit it writes. Main thread only.
void Update_Eib_Unit(TelegramRecord& telegram);

// The server's own physical address, the source of the telegrams it builds.
void Get_Sender_Address(uint8_t (&addr)[3]);
