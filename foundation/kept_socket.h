// A bound socket that outlives its owner's close for a re-initialisation.
// A UDP socket kept bound keeps what arrives meanwhile for the next reader,
// and a TCP listener kept open keeps its port and the connections waiting
// in its backlog: a listener without address reuse would otherwise find
// its port taken for a minute by the old connections. The owner's next
// open takes the socket back when it is for the same port; one for
// another port, or one nobody takes back (the owner stays closed), is
// closed then, with one line that says how long the port was not listened
// to and what came meanwhile.
//
// The owner hands its socket back at every close; its daemon's base says
// whether that close is for good (the program's stop: the socket is closed)
// or a start follows (a re-initialisation, a module's reload: it is kept).
// Any thread; a socket is closed exactly once.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace qv {

// The line of a UDP socket closed for good with `waiting` datagrams in it
// that nobody read, or will read (none: no line):
// "<tag>::close - N datagrams on UDP port P not read, lost". Before the
// socket is closed: its port is read from it.
void say_datagrams_not_read(const std::string& tag, int waiting, int fd);

class KeptSocket {
 public:
  enum class Kind : uint8_t { kUdp, kTcpListener };
  struct Key {
    Kind kind = Kind::kUdp;
    int port = 0;
    bool operator==(const Key& o) const { return kind == o.kind && port == o.port; }
  };
  // What Take found.
  struct Taken {
    int fd = -1;  // the kept socket, or -1: open a new one
    // A socket was kept for another port (or kind) and is closed now: the
    // old port had nobody reading it for `unheard_ms` (from the keeping to
    // now), and `waiting` datagrams or connections that came meanwhile are
    // gone with it: those it held, and for a UDP socket those the kernel
    // dropped meanwhile because it was full.
    bool replaced = false;
    int old_port = 0;
    int64_t unheard_ms = 0;
    int waiting = 0;
  };

  // `tag`: the owner's, for the line about a socket given up.
  explicit KeptSocket(std::string tag) : m_tag(std::move(tag)) {}
  ~KeptSocket() { Drop(); }
  KeptSocket(const KeptSocket&) = delete;
  KeptSocket& operator=(const KeptSocket&) = delete;

  // The owner hands its socket over: at its close (`keep`), kept for the
  // next open unless the close is for good (a socket kept before is
  // closed); when it replaces the socket with another, closed. `now_ms`
  // on the monotonic clock. fd < 0: nothing.
  void Put(int fd, Key key, bool keep, int64_t now_ms);
  // Set by the owner's daemon base when its close is decided: for good (the
  // program's stop), what is kept is closed now, and what is put from now
  // on is closed too; otherwise what is put is kept. A UDP socket closed
  // for good says the datagrams still waiting in it, which nobody reads
  // now: "<tag>::close - N datagrams on UDP port P not read, lost".
  void For_Good(bool for_good);
  // The kept socket when its key is `key`; otherwise the kept one (if any)
  // is closed, said, and described in the answer.
  Taken Take(Key key, int64_t now_ms);
  // A start that leaves the owner closed: what is kept is closed and said.
  void Give_Up(int64_t now_ms);
  // The owner's end: what is kept is closed without a word (at the
  // program's stop its daemon base has closed it for good before, said).
  void Drop();
  bool Holding() const;

 private:
  void say(const Taken& t, Kind kind) const;
  void close_for_good(int fd, Kind kind) const;

  const std::string m_tag;
  mutable std::mutex m_lock;
  int m_fd = -1;
  bool m_for_good = false;
  Key m_key;
  // The port it is bound to (the key's may be 0: any).
  int m_bound = 0;
  int64_t m_since = 0;
  // The kernel's count of datagrams a kept UDP socket dropped, at the
  // keeping (-1: it does not say).
  int64_t m_drops_at_keep = -1;
};

}  // namespace qv
