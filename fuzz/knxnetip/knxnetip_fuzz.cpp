// Hands arbitrary datagrams to every KNXnet/IP reader and to the cEMI
// reader. A cEMI frame that becomes a telegram must be built back into the
// same telegram.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bus/knx/knxnetip_frames.h"

namespace {

// Parses the bytes as a cEMI L_Data frame, builds the telegram back into cEMI and parses that
// again; a telegram that does not survive this round trip byte for byte stops the run.
void check_cemi(const uint8_t* data, size_t size) {
  TelegramRecord t;
  if (parse_cemi_ldata(data, size, t) != KnxNetIpResult::kOk) return;
  uint8_t cemi[kCemiMaxSize];
  const size_t n = cemi_from_telegram(t, cemi, sizeof cemi);
  // A zero length means a telegram that parsed could not be built again, which counts as a
  // failure.
  if (n == 0) __builtin_trap();
  cemi[0] = CEMI_L_DATA_IND;
  TelegramRecord again;
  if (parse_cemi_ldata(cemi, n, again) != KnxNetIpResult::kOk) __builtin_trap();
  // Compares the whole record raw, so every field the parser fills must come out equal.
  if (memcmp(&again, &t, sizeof t) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KnxNetIpHeader header;
  // A header that parses must declare a total length equal to the datagram's size.
  if (parse_knxnetip_header(data, size, header) == KnxNetIpResult::kOk && header.total_length != size)
    __builtin_trap();

  KnxNetIpConnectResponse connect;
  (void)parse_connect_response(data, size, connect);
  KnxNetIpChannelResponse channel;
  (void)parse_connectionstate_response(data, size, channel);
  (void)parse_disconnect_response(data, size, channel);
  KnxNetIpChannelRequest disconnect;
  (void)parse_disconnect_request(data, size, disconnect);
  KnxNetIpTunnellingAck ack;
  (void)parse_tunnelling_ack(data, size, ack);

  KnxNetIpTunnellingRequest request;
  if (parse_tunnelling_request(data, size, request) == KnxNetIpResult::kOk) {
    // The cEMI part must start 10 bytes in and run to the end; a 21-byte datagram, for example,
    // gives cemi_size 11.
    if (request.cemi != data + 10 || request.cemi_size + 10 != size) __builtin_trap();
    check_cemi(request.cemi, request.cemi_size);
  }
  // The whole datagram is also tried as a bare cEMI frame, so the cEMI reader sees every input.
  check_cemi(data, size);
  return 0;
}
