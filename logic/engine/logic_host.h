// What the blocks of the logic engine need from the server around them:
// queueing a telegram for routing, reaching the panels, the server's own KNX
// address and the local time. The logic daemon hands the engine the server's
// implementation; tests hand it their own, so a block runs the same code in
// both and a test controls the clock and sees every telegram a block sends.
#pragma once

#include <cstdint>
#include <ctime>

#include "foundation/telegram.h"

class CLogicHost {
 public:
  virtual ~CLogicHost() = default;

  // Queues a telegram for routing with origin FROM_LOGIC (never blocks).
  virtual void SendTelegram(const TelegramRecord& t) = 0;
  // True while the panels' logic debug mode runs; block states go out only then.
  virtual bool BlockStateWanted() const = 0;
  // A client message to every connected client.
  virtual void SendClientMessage(int typ, const uint8_t* payload, uint32_t size) = 0;
  // The server's own KNX address (area, line, device): the source of every
  // telegram the blocks build.
  virtual void SenderAddress(uint8_t (&out)[3]) const = 0;
  // The server's local time, for the calendar work of some blocks.
  virtual void LocalTime(std::tm& out) const = 0;
};
