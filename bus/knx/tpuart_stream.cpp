// Incremental decoder of the TP-UART receive stream. A frame is collected
// byte by byte: the control byte, five more header bytes, then L + 2 bytes
// (transport control, data, checksum) as the length byte announces. There is
// no resynchronisation beyond the control-byte test: after a dropped frame
// decoding goes on with the next byte.
#include "bus/knx/tpuart_stream.h"

#include "foundation/log.h"
#include "foundation/release.h"

TpUartItem CTpUartStream::Push(uint8_t byte) {
  TpUartItem item;
  if (m_have == 0) {
    if (byte == kTpUartConfirmOk || byte == kTpUartConfirmFail || tpuart_is_state_indication(byte)) {
      item.kind = byte == kTpUartConfirmOk     ? TpUartItemKind::kConfirmOk
                  : byte == kTpUartConfirmFail ? TpUartItemKind::kConfirmFail
                                               : TpUartItemKind::kStateIndication;
      item.byte = byte;
      item.count = 1;
      return item;
    }
    if (!tp1_is_frame_start(byte)) {
      if (byte == kTpUartResetIndication) {
        m_drops.DropAt(qv::LogPriority::kNotice, kDropResetAnswer, "EIBD_UART WRONG CONTROL BYTE: 0x%x\n", byte);
      } else {
        m_drops.Drop(kDropWrongControl, "EIBD_UART WRONG CONTROL BYTE: 0x%x\n", byte);
      }
      item.kind = TpUartItemKind::kWrongControl;
      item.byte = byte;
      item.count = 1;
      return item;
    }
  }

  m_buf[m_have++] = byte;
  if (m_have < kTp1HeaderSize) return item;
  // The length byte is the sixth, so the full size is known from here on and
  // never exceeds the 23 bytes of m_buf.
  const std::size_t frame_size = (m_buf[5] & 0x0Fu) + 8u;
  if (m_have < frame_size) return item;

  m_have = 0;
  // Control byte and size were checked on the way in; only the checksum
  // can still be wrong.
  if (parse_tp1_frame(m_buf, frame_size, m_frame) != Tp1Result::kOk) {
    if (m_drops.Drop(kDropChecksum, "EIBD_UART check_eib_message - wrong checksum\n")) m_frame.Dump("<-TPUART\n");
    item.kind = TpUartItemKind::kDropped;
    return item;
  }
  item.kind = TpUartItemKind::kFrame;
  item.count = static_cast<int>(frame_size);
  item.not_repeated = m_frame.NotRepeated();
  return item;
}

TpUartItem CTpUartStream::Timeout() {
  TpUartItem item;
  if (m_have == 0) return item;
  const unsigned have = static_cast<unsigned>(m_have);
  const bool logged =
      m_have < kTp1HeaderSize
          ? m_drops.DropAt(qv::LogPriority::kWarning, kDropShortHeader,
                           "EIBD_UART BYTES_READ_COMPLETE: %d != EIB_HEADER_SIZE: %d\n", static_cast<int>(have),
                           static_cast<int>(kTp1HeaderSize))
          : m_drops.DropAt(qv::LogPriority::kWarning, kDropShortBody, "EIBD_UART bytes_read: %d != bytes_to_read: %d\n",
                           static_cast<int>(have - kTp1HeaderSize), (m_buf[5] & 0x0F) + 2);
  if (logged) log_hex_line("<-EIBD_UART", m_buf, have);
  m_have = 0;
  item.kind = TpUartItemKind::kDropped;
  return item;
}

void tpuart_trace_state(const TpUartItem& item, const CEibMessage_Uart& frame) {
  if (item.count == 0) return;
  if (item.count > 1) {
    frame.Trace("<-TPUART: ");
    return;
  }
  const uint8_t b = item.byte;
  const bool state = tpuart_is_state_indication(b);
  if (b == kTpUartConfirmFail) {
    log_printf("EIBD_UART::GOT RESPONSE ERROR: 0x%x\n", b);
  } else if (b == kTpUartConfirmOk) {
    log_printf("EIBD_UART::GOT RESPONSE OK: 0x%x\n", b);
  } else if (state) {
    log_printf("EIBD_UART::GOT RESPONSE ERROR: 0x%x\n", b);
  }
  // A flag that is set is a warning, one that is clear (the earlier
  // release shows them all) is information: the value decides, not the
  // words "ERROR" and "WARN." of the line.
  const auto flag = [b](const char* text, uint8_t mask) {
    const bool set = (b & mask) != 0;
    log_printf_at(set ? qv::LogPriority::kWarning : qv::LogPriority::kInfo, text, set ? 1 : 0);
  };
  if (qv::kRelease5308 && !state) return;
  const bool all = qv::kRelease5308;
  if (all || (b & kTpUartSlaveCollision))
    flag(QV_LOG_FORMAT("EIBD_UART::SC SLAVE COLLISION   = %d\n"), kTpUartSlaveCollision);
  if (all || (b & kTpUartReceiveError))
    flag(QV_LOG_FORMAT("EIBD_UART::RE RECEIVE ERROR     = %d\n"), kTpUartReceiveError);
  if (all || (b & kTpUartTransmitError))
    flag(QV_LOG_FORMAT("EIBD_UART::TE TRANSMIT ERROR    = %d\n"), kTpUartTransmitError);
  if (all || (b & kTpUartTemperatureWarning))
    flag(QV_LOG_FORMAT("EIBD_UART::TW TEMPERATURE WARN. = %d\n"), kTpUartTemperatureWarning);
}
