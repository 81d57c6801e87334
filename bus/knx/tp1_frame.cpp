// TP1 frame codec: building, checking and decoding standard KNX frames.
#include "bus/knx/tp1_frame.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/log.h"

namespace {

// Names of the application codes in a frame dump: first row whose
// (code AND mask) equals value wins.
struct Tp1CodeName {
  // Mask and value are compared against the 16-bit code that Dump builds from bytes 6 and 7.
  uint16_t mask;
  uint16_t value;
  const char* name;
};

// Order matters: rows are tried top to bottom, so a wide mask placed above a narrower row would
// shadow it. Each name ends in a line feed because Dump appends it straight after the code.
const Tp1CodeName kCodeNames[] = {
    {0xFFC0, 0x0000, "VALUE_READ\n"},
    {0xFFC0, 0x0040, "VALUE_RSP\n"},
    {0xFFC0, 0x0080, "VALUE_WRITE\n"},
    {0xFFFF, 0x00C0, "WRITE_PHYSADDR\n"},
    {0xFFFF, 0x0100, "READ_PHYSADDR_REQ\n"},
    {0xFFFF, 0x0140, "READ_PHYSADDR_RSP\n"},
    {0xFFFF, 0x03DC, "READ_SERNO_REQ\n"},
    {0xFFFF, 0x03DD, "READ_SERNO_RSP\n"},
    {0xFFFF, 0x03DE, "SET_SERNO_REQ \n"},
    {0xFFFF, 0x03DF, "SERVICE_INFO_REQ \n"},
    {0xFFC0, 0x4180, "READ_ADC_REQ\n"},
    {0xFFC0, 0x41C0, "READ_ADC_RSP\n"},
    {0xFFF0, 0x4200, "READ_MEM_REQ\n"},
    {0xFFF0, 0x4240, "READ_MEM_RSP\n"},
    {0xFFF0, 0x4280, "WRITE_MEM_REQ \n"},
    {0xFFFF, 0x42C0, "USR_READ_MEM_REQ \n"},
    {0xFFFF, 0x42C1, "USR_READ_MEM_RSP \n"},
    {0xFFFF, 0x42C2, "USR_WRITE_MEM_REQ\n"},
    {0xFFFF, 0x42C4, "USR_WRITE_MEMBIT_REQ \n"},
    {0xFFFF, 0x42C5, "USR_READ_MFACT_REQ \n"},
    {0xFFFF, 0x42C6, "USR_READ_MFACT_RSP \n"},
    {0xFFC0, 0x4300, "READ_MASKVERSION_REQ \n"},
    {0xFFC0, 0x4340, "READ_MASKVERSION_RSP \n"},
    {0xFFC0, 0x4380, "RESTART_REQ\n"},
    {0xFFFF, 0x43D0, "WRITE_MEMBIT_REQ \n"},
    {0xFFFF, 0x43D1, "AUTHORIZE_REQ \n"},
    {0xFFFF, 0x43D2, "AUTHORIZE_RSP\n"},
    {0xFFFF, 0x43D3, "SETKEY_REQ\n"},
    {0xFFFF, 0x43D4, "SETKEY_RSP\n"},
    {0xFFFF, 0x43D5, "PROPERTY_VALUE_READ\n"},
    {0xFFFF, 0x43D6, "PROPERTY_VALUE_RSP \n"},
    {0xFFFF, 0x43D7, "PROPERTY_VALUE_WRITE \n"},
    {0xFFFF, 0x43D8, "PROPERTY_DESCR_READ\n"},
    {0xFFFF, 0x43D9, "PROPERTY_DESCR_RSP \n"},
    {0xFF00, 0x8000, "OPEN\n"},
    {0xFF00, 0x8001, "CLOSE \n"},
    {0xFF00, 0x8002, "OPEN_CONF \n"},
    {0xFF00, 0x8003, "reserved\n"},
    {0xFF00, 0xC000, "reserved\n"},
    {0xFF00, 0xC001, "CLOSE_CONF\n"},
    {0xFF00, 0xC002, "TL_ACK\n"},
    {0xFF00, 0xC003, "TL_NACK \n"},
};

// Linear scan; a code that no row matches falls back to a name that still ends in a line feed, so
// the next dump line starts cleanly.
const char* code_name(uint16_t code) {
  for (const Tp1CodeName& row : kCodeNames) {
    if ((code & row.mask) == row.value) return row.name;
  }
  return "Unknown code\n";
}

// Only the top two bits of byte 7 are used, so the switch sees 0..3, and any value that is not a
// known command prints as unknown.
const char* command_trace_text(uint8_t byte7) {
  switch (byte7 >> 6) {
    case CMD_READ: return "  CMD_READ";
    case CMD_RESPONSE: return "  CMD_RESPONSE";
    case CMD_WRITE: return "  CMD_WRITE";
    default: return "  CMD_UNKNOWN";
  }
}

// Pads to at least `width` and never shortens, so a long prefix pushes the columns that follow it
// to the right.
void pad_to(std::string& s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
}

}  // namespace

const char* tp1_result_text(Tp1Result result) {
  switch (result) {
    case Tp1Result::kOk: return "ok";
    case Tp1Result::kTooShort: return "frame too short";
    case Tp1Result::kTooLong: return "frame longer than its length field";
    case Tp1Result::kBadControl: return "not a standard frame";
    case Tp1Result::kBadChecksum: return "wrong checksum";
  }
  // Reached only for a value outside the named enumerators.
  return "unknown";
}

CEibMessage_Uart::CEibMessage_Uart() { Init(CMD_READ); }

void CEibMessage_Uart::Clear() {
  memset(m_frame, 0, sizeof m_frame);
  memset(m_stream, 0, sizeof m_stream);
}

void CEibMessage_Uart::Init(uint8_t cmd) {
  Clear();
  m_frame[0] = kTp1ControlStandard;
  // 0x80 | (6 << 4) | 1 gives 0xE1: group bit, hop count 6, L = 1.
  m_frame[5] = static_cast<uint8_t>(0x80 | (kTp1DefaultHopCount << 4) | 1);
  m_frame[6] = 0;
  SetCommand(cmd);
}

void CEibMessage_Uart::SetHopCount(uint8_t hops) {
  // Mask 0x8F keeps the group bit and L and replaces bits 6-4; hops 7 turns 0xE1 into 0xF1.
  m_frame[5] = static_cast<uint8_t>((m_frame[5] & 0x8F) | ((hops & 0x07) << 4));
}

void CEibMessage_Uart::SetSource(const uint8_t (&src)[3]) {
  // Area in the high nibble and line in the low one; 1.1.20 gives byte 1 = 0x11 and byte 2 = 0x14.
  m_frame[1] = static_cast<uint8_t>(((src[0] & 0x0F) << 4) | (src[1] & 0x0F));
  m_frame[2] = src[2];
}

void CEibMessage_Uart::SetDestination(const uint8_t (&dst)[3]) {
  m_frame[3] = static_cast<uint8_t>(((dst[0] & 0x0F) << 3) | (dst[1] & 0x0F));
  m_frame[4] = dst[2];
}

void CEibMessage_Uart::SetCommand(uint8_t cmd) {
  // Keeps the 6-bit value in bits 5-0 and puts the command in bits 7-6.
  m_frame[7] = static_cast<uint8_t>((m_frame[7] & 0x3F) | ((cmd & 0x03) << 6));
}

bool CEibMessage_Uart::SetData(const uint8_t* data, uint8_t len) {
  if (len > kTp1MaxLength) return false;
  if (len <= 1) {
    m_frame[7] = static_cast<uint8_t>((m_frame[7] & 0xC0) | (data[0] & 0x3F));
  } else {
    memcpy(&m_frame[8], data, len - 1u);
  }
  // L goes into the low nibble of byte 5, and the checksum lands just after the data. For len = 1
  // it sits at byte 8; for len = 3, data goes to bytes 8-9 and the checksum to byte 10.
  m_frame[5] = static_cast<uint8_t>((m_frame[5] & 0xF0) | len);
  m_frame[7 + len] = ComputeChecksum();
  return true;
}

void CEibMessage_Uart::GetSource(uint8_t (&src)[3]) const {
  src[0] = m_frame[1] >> 4;
  src[1] = m_frame[1] & 0x0F;
  src[2] = m_frame[2];
}

void CEibMessage_Uart::GetDestination(uint8_t (&dst)[3]) const {
  dst[0] = (m_frame[3] >> 3) & 0x0F;
  dst[1] = m_frame[3] & 0x07;
  dst[2] = m_frame[4];
}

uint8_t CEibMessage_Uart::GetCommand() const { return m_frame[7] >> 6; }

int CEibMessage_Uart::GetData(uint8_t* buffer, std::size_t size) const {
  const uint8_t len = Length();
  // A zero size asks only for L: nothing is written.
  if (size == 0) return len;
  if (len <= 1) {
    buffer[0] = m_frame[7] & 0x3F;
  } else {
    std::size_t n = len - 1u;
    if (n > size) n = size;
    memcpy(buffer, &m_frame[8], n);
  }
  return len;
}

uint8_t CEibMessage_Uart::ComputeChecksum() const {
  uint8_t sum = 0xFF;
  // Starts from 0xFF and XORs bytes 0 through 6 + L, the byte just before the checksum. L = 1
  // covers bytes 0-7.
  for (int i = 0; i <= 6 + Length(); ++i) sum ^= m_frame[i];
  return sum;
}

// Compares the stored byte at 7 + L with a fresh sum, so it depends on byte 5 already holding the
// right L.
bool CEibMessage_Uart::check_eib_message() const { return Checksum() == ComputeChecksum(); }

int CEibMessage_Uart::EncodeUart() {
  // For L = 1, last is 7: eight index/byte pairs give 16 bytes, and the closing pair (0x48,
  // checksum) makes 18.
  const int last = 6 + Length();
  int n = 0;
  for (int i = 0; i <= last; ++i) {
    m_stream[n++] = static_cast<uint8_t>(0x80 + i);
    m_stream[n++] = m_frame[i];
  }
  m_stream[n++] = static_cast<uint8_t>(0x40 + last + 1);
  m_stream[n++] = Checksum();
  return n;
}

void CEibMessage_Uart::Trace(const char* prefix) const {
  // The prefix is padded to 12 columns and the address to 20, so successive trace lines line up.
  std::string line = prefix ? prefix : "";
  pad_to(line, 12);
  char work[64];
  // The destination main is printed from bits 7-3 of byte 3 without masking, unlike
  // GetDestination.
  snprintf(work, sizeof work, " %d.%d.%d->%d/%d/%d ", m_frame[1] >> 4, m_frame[1] & 0x0F, m_frame[2],
           m_frame[3] >> 3, m_frame[3] & 0x07, m_frame[4]);
  std::string addr = work;
  pad_to(addr, 20);
  line += addr;
  line += "NO_EIS  ";
  for (int i = 0; i < FrameSize(); ++i) {
    snprintf(work, sizeof work, i ? " %02X" : "%02X", m_frame[i]);
    line += work;
  }
  line += command_trace_text(m_frame[7]);
  line += "\n";
  log_printf("%s", line.c_str());
}

void CEibMessage_Uart::Dump(const char* title) const {
  const uint8_t len = Length();
  std::string text = title ? title : "";
  char work[1024];
  text += "\n------------- Decode EIB Message -----------\n";
  snprintf(work, sizeof work, "Control Byte:\t0x%0X\n", m_frame[0]);
  text += work;
  snprintf(work, sizeof work, "Address:\t%d.%d.%d -> %d/%d/%d\n", m_frame[1] >> 4, m_frame[1] & 0x0F, m_frame[2],
           m_frame[3] >> 3, m_frame[3] & 0x07, m_frame[4]);
  text += work;
  snprintf(work, sizeof work, "Routing + Length: 0x%0X\n", m_frame[5]);
  text += work;
  snprintf(work, sizeof work, "Data Length:  %d\n", len);
  text += work;
  // Keeps bits 7-6 and 1-0 of byte 6 above byte 7, then clears the low six bits. For byte 6 = 0x00
  // and byte 7 = 0x80 the code is 0x0080, which the table names VALUE_WRITE.
  const uint16_t code = static_cast<uint16_t>((((m_frame[6] & 0xC3) << 8) | m_frame[7]) & ~0x3F);
  snprintf(work, sizeof work, "Message Code 0x%0X:    ", code);
  text += work;
  text += code_name(code);
  snprintf(work, sizeof work, "Command (DATA 0): 0x%0X\n", m_frame[6]);
  text += work;
  snprintf(work, sizeof work, "Command (DATA 1): 0x%0X\n", m_frame[7]);
  text += work;
  if (len < 2) {
    snprintf(work, sizeof work, "User Data:         %d\n", m_frame[7] & 0x3F);
  } else {
    format_hex_line(work, sizeof work, "User Data:", &m_frame[8], len - 1u);
  }
  text += work;
  if (len == 0) {
    text += "Checksum:          No Checksum (length==0)\n";
  } else {
    snprintf(work, sizeof work, "Checksum:          0x%x\n", m_frame[7 + len]);
    text += work;
  }
  text += "------------------------------------------------\n";
  // One log line per line of the dump: the log escapes a line feed inside a
  // line, so that nothing from outside can start a line of its own.
  for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Empty lines are skipped, so a title that ends in a line feed adds no blank log line.
    if (end > start) log_printf("%.*s\n", static_cast<int>(end - start), text.data() + start);
  }
}

Tp1Result parse_tp1_frame(const uint8_t* data, std::size_t size, CEibMessage_Uart& out) {
  // Six bytes are the least that lets data[5], which holds L, be read safely.
  if (data == nullptr || size < kTp1HeaderSize) return Tp1Result::kTooShort;
  if (!tp1_is_frame_start(data[0])) return Tp1Result::kBadControl;
  // For example, data[5] = 0xE1 gives L = 1 and a frame of exactly 9 bytes.
  const std::size_t frame_size = (data[5] & 0x0Fu) + 8u;
  if (size < frame_size) return Tp1Result::kTooShort;
  if (size > frame_size) return Tp1Result::kTooLong;
  // Clearing first means no bytes from an earlier frame remain past frame_size. The copy happens
  // before the checksum test, so a kBadChecksum frame is present for dumping.
  out.Clear();
  memcpy(out.m_frame, data, frame_size);
  return out.check_eib_message() ? Tp1Result::kOk : Tp1Result::kBadChecksum;
}

bool tp1_destination_fits(const uint8_t (&dst)[3]) { return dst[0] <= 15 && dst[1] <= 7; }

bool tp1_frame_from_telegram(const TelegramRecord& t, const uint8_t (&own_addr)[3], bool routing_hops7,
                             CEibMessage_Uart& frame) {
  if (!tp1_destination_fits(t.dst_addr)) {
    log_printf("EIBD_UART::send - destination %d/%d/%d does not fit a bus frame, telegram dropped\n", t.dst_addr[0],
               t.dst_addr[1], t.dst_addr[2]);
    return false;
  }
  if (t.len == 0 || t.len > kTp1MaxLength) {
    log_printf("EIBD_UART::send - data length %d does not fit a bus frame, telegram dropped\n", t.len);
    return false;
  }
  frame.Init(t.cmd);
  // SetHopCount runs after Init, so it overrides Init's default of 6.
  if (routing_hops7) frame.SetHopCount(7);
  frame.SetSource(own_addr);
  frame.SetDestination(t.dst_addr);
  frame.SetCommand(t.cmd);
  // Both length bounds are checked above, so SetData cannot refuse here and its result is not
  // needed.
  frame.SetData(t.data, t.len);
  return true;
}

Tp1Telegram tp1_frame_to_telegram(const CEibMessage_Uart& frame, TelegramRecord& t) {
  Netvar_Clear(t);
  // The checks run in a fixed order, and each early return leaves `t` just as Netvar_Clear left
  // it.
  if (!frame.GroupDestination()) return Tp1Telegram::kIndividual;
  if (frame.Length() == 0) return Tp1Telegram::kNoValue;
  // Bit 7 of byte 3 is the top bit of a 5-bit main, so it is set for mains 16 and above.
  if (frame.Bytes()[3] & 0x80) return Tp1Telegram::kInternalMain;
  frame.GetSource(t.src_addr);
  frame.GetDestination(t.dst_addr);
  t.cmd = frame.GetCommand();
  // GetData returns L itself rather than the number of bytes copied, and the bytes come from byte
  // 8 onward.
  t.len = static_cast<uint8_t>(frame.GetData(t.data, kTelegramDataSize));
  t.from = FROM_EIBD;
  return Tp1Telegram::kOk;
}
