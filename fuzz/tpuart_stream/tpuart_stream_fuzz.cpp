// Feeds arbitrary serial bytes to the TP-UART stream decoder; the first byte
// chooses after how many bytes the line is declared quiet. Every frame the
// decoder delivers must read back as a frame and, where it is a group
// telegram, survive the way back onto the bus unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bus/knx/tp1_frame.h"
#include "bus/knx/tpuart_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned quiet_every = data[0];
  ++data;
  --size;

  CEibMessage_Uart direct;
  (void)parse_tp1_frame(data, size, direct);

  CTpUartStream stream;
  for (size_t i = 0; i < size; ++i) {
    const TpUartItem item = stream.Push(data[i]);
    if (item.kind == TpUartItemKind::kFrame) {
      const CEibMessage_Uart& frame = stream.Frame();
      if (item.count != frame.FrameSize() || !frame.check_eib_message()) __builtin_trap();
      TelegramRecord t;
      if (tp1_frame_to_telegram(frame, t) == Tp1Telegram::kOk && t.cmd <= CMD_WRITE) {
        CEibMessage_Uart back;
        const uint8_t src[3] = {t.src_addr[0], t.src_addr[1], t.src_addr[2]};
        if (!tp1_frame_from_telegram(t, src, false, back)) __builtin_trap();
        TelegramRecord again;
        if (tp1_frame_to_telegram(back, again) != Tp1Telegram::kOk) __builtin_trap();
        if (memcmp(&again, &t, sizeof t) != 0) __builtin_trap();
      }
      CEibMessage_Uart copy = frame;
      (void)copy.EncodeUart();
    }
    if (quiet_every && (i + 1) % quiet_every == 0) (void)stream.Timeout();
  }
  (void)stream.Timeout();
  return 0;
}
