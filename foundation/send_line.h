// What a line's send stage (send_stage.h) needs of its daemon: how one
// telegram is sent and whether the line is up, and for a line that serves
// devices of its own, which device a telegram goes to and how an away
// device is tried apart from the worker (send_lanes.h).
#pragma once

#include <atomic>
#include <cstddef>

#include "foundation/telegram.h"
#include "foundation/wake_event.h"

// What became of one telegram given to a line.
enum class LineSend {
  kSent,      // the line took it
  kNoLink,    // not sent: the line is not up (a device of a lane: away)
  kFailed,    // tried and failed (the daemon said why)
  kNoTarget,  // not sent: its unit is gone (a re-initialisation removed it
              // while the telegram waited); dropped, and said by the stage
};

// What a try of a device apart from the worker watches: set and woken when
// the daemon closes, so a connect or a wait for an answer gives up.
struct SendTryCut {
  const std::atomic<bool>& stop;
  qv::WakeEvent& wake;
};

class CSendLine {
 public:
  virtual ~CSendLine() = default;
  // Sends one telegram; returns what became of it.
  virtual LineSend Send_One(const TelegramRecord& t) = 0;
  // Whether the line is up: telegrams that waited for it may go.
  virtual bool Up() const = 0;
  // A telegram the line could not take waits for it (true) or is
  // dropped and counted (false).
  virtual bool Holds_While_Down() const = 0;
  // The worker is asked to stop: a pass ends after its current telegram.
  virtual bool Stopped() const = 0;
  // A re-initialisation's close is under way: a send that fails now was
  // cut short by it, and its telegram waits for the next opening.
  virtual bool Cut_Short() const { return false; }
  // The lane of a telegram, of those Set_Lanes named (0 for a line of
  // one device; beyond them, 0). Any thread; must be cheap.
  virtual std::size_t Lane_Of(const TelegramRecord&) const { return 0; }
  // Whether the lane's device, once away, is tried again by Try on the
  // stage's try thread instead of by the worker. Asked at the opening.
  virtual bool Tries_Apart(std::size_t) const { return false; }
  // Tries the away device of `lane` again, on the try thread, with what
  // is the daemon's own for it (its own connection): sends t, the lane's
  // first telegram, or without one asks the device what a poll would.
  // kNoLink: still away; kFailed: t is given up (the daemon said why)
  // and nothing is known of the device, which is tried again at once;
  // anything else: it answered (t went as the result says). Its waits
  // end at cut.
  virtual LineSend Try(std::size_t, const TelegramRecord*, const SendTryCut&) { return LineSend::kNoLink; }
  // A lane the try thread heard from may go: the worker is woken.
  virtual void Work_Ready() {}
  // The program stops: a telegram that fails now is the stop's loss.
  virtual bool Stopping() const { return false; }
  // The daemon's name, the tag of the stage's lines.
  virtual const char* Name() const = 0;
};
