// The main loop. It drains three queues on the main thread: the telegram
// path's send queue (routing.h), whose telegrams it routes, and its own two,
// the client messages, which it dispatches, and the trace lines, which it
// sends to the clients. Producers on any thread append under the queue's
// lock; each queue has a per-pass limit, so that one busy queue never
// starves the others. One rule goes before the telegrams' limit: a client
// message whose dispatch queued telegrams (a panel's write) has them routed
// at once, with everything queued before them, however many that is: the
// writes to an address keep their order whichever door took them, and the
// panel's next message finds its write in the units. That costs no more
// routing, only sooner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/network_msg.h"

// Per-pass limits (the telegrams' but for what a panel's write brings, see
// above), and the most items each of the main loop's own queues
// holds. A producer that finds its queue full loses only the item it
// brings, which is counted; the main loop says at most once per
// kOverflowReportMs how many went (the texts below, with the count), as the
// telegram queue does (routing.h), so an overload drops its excess and
// never the queue. Client messages are also bounded in bytes, since one may
// carry up to 4 MiB.
inline constexpr int kTelegramsPerPass = 20;
inline constexpr int kMessagesPerPass = 10;
inline constexpr int kTracesPerPass = 4;
inline constexpr std::size_t kMessageQueueLimit = 5000;
inline constexpr std::size_t kMessageQueueByteCap = 64u * 1024 * 1024;
inline constexpr std::size_t kTraceQueueLimit = 2000;

// Client messages one connection may have waiting: its fair share of the
// queue. The client server's readers wait for room (Wait_Message_Share), so
// a connection that floods slows only itself and never makes the queue
// overflow and drop the messages of the others.
inline constexpr std::size_t kMessagesPerConnection = 16;

// Queue fillers (the telegram queue's is SendNetvar_Intern, routing.h).
// Takes over the item's payload buffer.
void on_data_read_server_intern(Network_Msg_Item item);
void on_data_read_server_intern(int32_t typ, int32_t len, std::vector<uint8_t> data, int32_t sock);
// Waits until fewer than `share` messages of the connection `sock` wait in
// the queue: a pass that takes messages wakes it. False when give_up()
// turned true first; whoever makes it true calls Wake_Message_Share_Waiters,
// which has every waiter ask again.
bool Wait_Message_Share(int32_t sock, std::size_t share, const std::function<bool()>& give_up);
void Wake_Message_Share_Waiters();
// Messages of one connection waiting in the queue.
std::size_t Network_Msg_Queued_For(int32_t sock);
// The log's trace sink: queues a copy of the line while the server trace
// is on; empty lines and lines containing "DEBUG" never reach the clients.
void Trace_Svr_Message(const char* line);

// True when the telegram and client message queues are both empty; the
// telegrams a re-initialisation holds do not count (its release wakes the
// loop).
bool Main_Queues_Idle();
// One pass without its pause; true when it routed a telegram or
// dispatched a client message. What the dispatch of a message queued for
// routing (a panel's write) is routed before the next message, behind
// everything queued before it, beyond the pass's 20 telegrams.
bool Main_Loop_Pass();
// The longest the main loop waits without work: the thread watchdog wants
// passes in every 10 s.
inline constexpr int kMainLoopIdleWaitMs = 1000;

// Passes until Main_Loop_Exit is called, and returns the code given there.
// With both queues empty the loop waits until a telegram or a client
// message is queued (trace lines alone keep the pace of 10 ms; without any
// work it passes after idle_wait_ms; -1, for tests: never); after a pass
// that routed or dispatched something it pauses 1 ms, so a burst is taken
// in passes of up to 20 telegrams (and what the panels' writes among the
// messages bring) and 10 messages rather than one by one.
int Main_Loop(int idle_wait_ms = kMainLoopIdleWaitMs);
// Makes Main_Loop return the code after its current pass.
void Main_Loop_Exit(int code);
// Waits until the main loop has dispatched every client message queued when
// this is called, at most max_ms: the stop calls it once the client server
// no longer reads, so what panels sent before reaches the daemons before they
// close. False at once when the caller is the main loop's own thread or no
// main loop runs, or when the time ran out.
bool Main_Loop_Dispatch_Queued(int max_ms);

// Queue sizes, for tests and statistics (the telegram queue's is
// SendNetvar_Queue_Size, routing.h).
std::size_t Network_Msg_Queue_Size();
std::size_t Trace_Svr_Queue_Size();
// Drops every queued item of the three queues and forgets the counts of
// refused ones (tests).
void Clear_Main_Queues();
