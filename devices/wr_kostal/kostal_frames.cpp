// Kostal requests and replies; see kostal_frames.h.
#include "devices/wr_kostal/kostal_frames.h"

#include <cassert>

#include "foundation/bytes.h"

void kostal_request(int32_t id, uint8_t command, uint8_t (&out)[kKostalRequestSize]) {
  const uint8_t i = static_cast<uint8_t>(id);
  qv::ByteWriter w(out, sizeof out);
  w.u8(0x62);
  w.u8(i);
  w.u8(0x03);
  w.u8(i);
  w.u8(0x00);
  w.u8(command);
  unsigned sum = 0;
  for (int k = 0; k < 6; ++k) sum += out[k];
  w.u8(static_cast<uint8_t>(256u - sum % 256u));
  w.u8(0x00);
  assert(w.ok() && w.size() == kKostalRequestSize);
}

std::size_t kostal_reply_size(uint8_t command) {
  switch (command) {
    case 0x45: case 0x9D: return 11;
    case 0x57: return 15;
    case 0x43: return 73;
    default: return 0;
  }
}

namespace {

void add(KostalValues& v, int unit, double value) {
  v.unit[v.count] = unit;
  v.value[v.count] = value;
  ++v.count;
}

}  // namespace

KostalReply parse_kostal_reply(uint8_t command, const uint8_t* data, std::size_t size, KostalValues& out) {
  const std::size_t expected = kostal_reply_size(command);
  if (expected == 0) return KostalReply::kUnknownCommand;
  if (size < expected) return KostalReply::kTooShort;
  if (size > expected) return KostalReply::kTooLong;
  qv::ByteReader r(data, size);
  r.skip(5);
  KostalValues v;
  switch (command) {
    case 0x45:
      add(v, 0, r.u32le());
      break;
    case 0x9D:
      add(v, 1, r.u32le());
      break;
    case 0x57: {
      const uint8_t state = r.u8();
      const uint8_t error = r.u8();
      const uint16_t code = r.u16le();
      add(v, 2, state);
      v.has_state = true;
      v.state = state;
      add(v, 4, error);
      add(v, 5, error != 0 ? code : 0);
      break;
    }
    case 0x43: {
      double dc_sum = 0;
      for (int k = 0; k < 3; ++k) {
        add(v, 6 + 3 * k, r.u16le());
        add(v, 7 + 3 * k, r.u16le());
        const uint16_t c = r.u16le();
        add(v, 8 + 3 * k, c);
        dc_sum += c;
        r.skip(4);
      }
      double phase_sum = 0;
      for (int p = 0; p < 3; ++p) {
        add(v, 15 + 3 * p, r.u16le());
        add(v, 16 + 3 * p, r.u16le());
        const uint16_t f = r.u16le();
        add(v, 17 + 3 * p, f);
        phase_sum += f;
        r.skip(2);
      }
      add(v, 24, dc_sum);
      add(v, 25, phase_sum);
      break;
    }
  }
  if (!r.ok()) return KostalReply::kTooShort;
  out = v;
  return KostalReply::kOk;
}

const char* kostal_state_text(int state) {
  switch (state) {
    case 0: return "Aus";
    case 1: return "Leerlauf";
    case 2: return "Anfahren";
    case 3: return "Einsp. MPP";
    case 4: return "Abg.Einsp.";
    case 5: return "Einspeisen";
    default: return "------";
  }
}
