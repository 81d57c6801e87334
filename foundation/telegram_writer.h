// Who wrote a telegram: the module that produced it (its FROM_ code) and,
// for a module that speaks for many (a client connection of the client
// server, a connection of the web app or the text API), which of them. The
// writer travels beside the telegram, never in it (the 24 bytes stay as
// they are), from its producer through the routing queue and a daemon's
// queue to the send stage of a line: each writer gets its share of the room
// and its turn on the line, and what a full queue drops is said with the
// writer named. Eight bytes, copied by value; nothing allocates per
// telegram.
#pragma once

#include <cstdint>
#include <string>

struct TelegramWriter {
  int32_t origin = 0;  // a FROM_ code (FROM_QVN for a client connection)
  int32_t sub = 0;     // the module's connection that wrote it; 0: the module itself

  friend constexpr bool operator==(TelegramWriter a, TelegramWriter b) {
    return a.origin == b.origin && a.sub == b.sub;
  }
  friend constexpr bool operator!=(TelegramWriter a, TelegramWriter b) { return !(a == b); }
};

// The module of origin `origin` itself.
constexpr TelegramWriter Module_Writer(int32_t origin) { return TelegramWriter{origin, 0}; }

// How many writer names are kept; a newer one replaces the oldest.
inline constexpr std::size_t kWriterNamesKept = 256;

// Gives a writer the name its lines use ("client 10.0.0.5:40412"): a
// server names each connection when it takes it. The name stays after the
// connection ends, so a line said later still names it. Any thread.
void Name_Writer(TelegramWriter w, const std::string& name);
// The writer as the log names it: the name it was given, else its module
// ("LOGIC", "WEBAPP connection 12", "client connection 7").
std::string Writer_Text(TelegramWriter w);
