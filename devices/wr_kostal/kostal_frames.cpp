// Kostal requests and replies; see kostal_frames.h.
#include "devices/wr_kostal/kostal_frames.h"

#include <cassert>

#include "foundation/bytes.h"

// The id is cut to its low byte. For id 1 and command 0x45 the first six bytes sum to 172, so the
// checksum is 256 - 172 = 84 (0x54) and the seven bytes sum to 256, which is 0 modulo 256; a sum
// that is already a multiple of 256 gives 256, stored as 0.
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

// The exchange reads exactly this many bytes, and parse_kostal_reply takes only this length.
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
  // Only the exact length is parsed, so the reads below stay inside the data.
  if (size > expected) return KostalReply::kTooLong;
  qv::ByteReader r(data, size);
  // The five header bytes are skipped unchecked.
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
      // The code is published as 0 when the error flag is 0.
      add(v, 5, error != 0 ? code : 0);
      break;
    }
    case 0x43: {
      // Three blocks of three values each, the DC inputs then the phases;
      // the last value of each block is summed.
      auto blocks = [&](int first_unit, std::size_t gap) {
        // Each block is three u16 and then gap skipped bytes: 6 + 4 = 10 for the DC inputs from
        // byte 5 to 35, 6 + 2 = 8 for the phases from 35 to 59; block k fills first_unit + 3k to +
        // 2, so DC block 2 fills 12, 13 and 14.
        double sum = 0;
        for (int k = 0; k < 3; ++k) {
          add(v, first_unit + 3 * k, r.u16le());
          add(v, first_unit + 3 * k + 1, r.u16le());
          const uint16_t last = r.u16le();
          add(v, first_unit + 3 * k + 2, last);
          sum += last;
          r.skip(gap);
        }
        return sum;
      };
      const double dc = blocks(6, 4);
      const double phases = blocks(15, 2);
      // 9 + 9 + 2 = 20 values, the whole room of KostalValues.
      add(v, 24, dc);
      add(v, 25, phases);
      break;
    }
  }
  if (!r.ok()) return KostalReply::kTooShort;
  // out is left as it was unless the reply parses.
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
