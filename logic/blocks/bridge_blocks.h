// The telegram bridge INTER_SVR (98): input unit i and output unit i form a
// pair; a write to either is re-sent as a write to the other, re-encoded in
// that unit's EIS type and with the original sender as source. No logic of
// its own: it bridges whatever the block's lock and Active are.
#pragma once

#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_INTER_SVR : public CLogic_GUI_Control {
 public:
  bool OnNetvar(TelegramRecord t) override;

 private:
  // Takes t's value into unit slot `from` (decoded with t's type and from's
  // signed flag), stores it into both slots' value bytes and pair i, and
  // sends it to the unit of slot `to`. t becomes the telegram built for it.
  void Bridge(int i, int from, int to, TelegramRecord& t);
};
