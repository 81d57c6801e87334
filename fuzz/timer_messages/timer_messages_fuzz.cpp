// The time-switch messages a panel sends (124, 126, 505, 611, 612) with any
// payload: the first byte picks the message, the rest is its payload. Then
// one second of switching runs at a time of day taken from the input, over
// whatever the messages stored. No state file is set, so nothing is written.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "foundation/client_messages.h"
#include "services/clockd/timer_schedule.h"
#include "tests/support/recording_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static CTimerTable table;
  static const int32_t kTypes[] = {netmsg::Req_Timer, netmsg::Set_Timer_Channel, netmsg::Save_State,
                                   netmsg::Timer_Ignored, netmsg::Set_Timer};
  if (size == 0) return 0;
  const int32_t typ = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  static RecordingHost host;
  host.Clear();
  CTimerMessageIo io;
  io.save_timer = [](int p) {
    TimerProgram prog;
    table.Copy_Program(p, prog);
  };
  Timer_Client_Message(table, typ, static_cast<int32_t>(size - 1), size > 1 ? data + 1 : nullptr, 1, host, io);
  struct tm now {};
  now.tm_wday = data[0] % 7;
  now.tm_hour = size > 1 ? data[size - 1] % 24 : 0;
  now.tm_min = size > 2 ? data[size - 2] % 60 : 0;
  now.tm_mday = 1;
  static const uint8_t kSender[3] = {15, 15, 250};
  std::vector<TelegramRecord> out;
  table.Clock(now, 0, kSender, out);
  return 0;
}
