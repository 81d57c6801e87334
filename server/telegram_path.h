// What the re-initialisation and the stop need of the telegram path
// (routing.h), which comes before them and which they may not include: one
// object with its three steps, handed over whole by main before the first
// re-initialisation (Set_Telegram_Path, reinit.h), so that none of the
// steps can be left out on its own.
#pragma once

class CTelegramPath {
 public:
  virtual ~CTelegramPath() = default;
  // Routes what producers queued before the daemons close, then holds
  // routing: what is queued from now on waits.
  virtual void Route_Queued_And_Hold() = 0;
  // Ends the hold once the daemons run again: what waited is routed, in
  // its order.
  virtual void Release() = 0;
  // The stop's first step: from now on no door takes a write.
  virtual void Shut_Doors() = 0;
};
