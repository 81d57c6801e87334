// Feeds arbitrary bytes to the M-Bus parsers twice: as a received frame
// (link layer, then the application data of an accepted long frame), and,
// past the checksum, as the data of a long frame whose CI is the first
// byte, so that the record parser sees every input. Every record found is
// decoded and described; the text form is taken of the raw bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bus/mbus/mbus_data.h"
#include "bus/mbus/mbus_frame.h"

namespace {

void decode_all(const MbusMessage& frame) {
  MbusFrameData data;
  const MbusDataParse parsed = mbus_frame_data_parse(frame, data);
  if (!mbus_data_parse_has_records(parsed) && !data.records.empty()) __builtin_trap();
  std::string text;
  for (std::size_t i = 0; i < data.records.size(); ++i) {
    const MbusDataRecord& rec = data.records[i];
    if (rec.dife_count > kMbusMaxExtensions || rec.vife_count > kMbusMaxExtensions) __builtin_trap();
    // Only a record whose length is known can have others after it.
    const bool known_length = rec.fault == MbusDataParse::kOk || rec.fault == MbusDataParse::kTooManyExtensions;
    if (!known_length && i + 1 != data.records.size()) __builtin_trap();
    const char* why = nullptr;
    const bool decoded = mbus_data_record_decode(rec, text, &why);
    if (decoded == (why != nullptr)) __builtin_trap();
    if (decoded && rec.fault != MbusDataParse::kOk) __builtin_trap();
    (void)mbus_data_record_unit(rec);
    (void)mbus_data_record_function(rec);
    (void)mbus_data_record_storage(rec);
    (void)mbus_data_record_tariff(rec);
    (void)mbus_data_record_subunit(rec);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MbusMessage frame;
  const MbusCheck check = mbus_parse(data, size, frame);
  if (frame.raw_len > kMbusMaxFrameSize) __builtin_trap();
  (void)mbus_frame_text(data, size < 4 * kMbusMaxFrameSize ? size : 4 * kMbusMaxFrameSize);
  if (check == MbusCheck::kOk) {
    if (frame.start == kMbusLongStart && frame.raw_len != frame.len + kMbusFrameOverhead) __builtin_trap();
    decode_all(frame);
  }
  if (size >= 1) {
    MbusMessage built;
    const std::size_t n = size - 1 < kMbusMaxData ? size - 1 : kMbusMaxData;
    if (!mbus_long_frame(0x08, 1, data[0], data + 1, n, built)) __builtin_trap();
    MbusMessage back;
    if (mbus_parse(built.raw, built.raw_len, back) != MbusCheck::kOk) __builtin_trap();
    decode_all(back);
  }
  return 0;
}
