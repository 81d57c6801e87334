// Client-protocol framing. Under AES the payload is padded with zeros to whole
// 16-byte blocks and size_org keeps the unpadded length; under the XOR pad
// header and payload each start again at pad position 0.
#include "foundation/network_framing.h"

#include <cstring>

#include "foundation/aes256.h"
#include "foundation/xor_pad.h"

namespace {

// Transforms buf in place; only AES uses the encrypt flag, because the XOR pad's single call both
// enciphers and deciphers, and Plain leaves the bytes as they are.
void cipher(uint8_t* buf, std::size_t length, NetCryptoMode mode, bool encrypt) {
  switch (mode) {
    case NetCryptoMode::Plain:
      break;
    case NetCryptoMode::XorPad:
      xor_pad_crypt(buf, length);
      break;
    case NetCryptoMode::Aes:
      aes_crypt_buf(buf, length, encrypt ? AesDirection::Encrypt : AesDirection::Decrypt);
      break;
  }
}

// What a peer of this mode can have sent: its unpadded length equals size,
// or under AES lies in the last 16-byte block of it.
bool size_org_fits(const Network_Msg_Header& h, NetCryptoMode mode) {
  // A size_org of 0 is accepted in every mode; net_msg_len then falls back to size.
  if (h.size_org == 0) return true;
  // Example: size 32 with size_org 20 passes (32 - 20 = 12), but size_org 16 fails because 16
  // bytes of padding would be a whole extra block.
  if (mode == NetCryptoMode::Aes) return h.size_org <= h.size && h.size - h.size_org < 16;
  return h.size_org == h.size;
}

}  // namespace

NetCryptoMode net_crypto_mode(int crypto_mode) {
  switch (crypto_mode) {
    case 1: return NetCryptoMode::XorPad;
    case 2: return NetCryptoMode::Aes;
    default: return NetCryptoMode::Plain;
  }
}

NetFrameStatus net_msg_build(uint32_t typ, const uint8_t* data, std::size_t length, NetCryptoMode mode,
                             std::vector<uint8_t>& out) {
  out.clear();
  // The limit (0x400000 - 16) is itself a multiple of 16, so rounding an allowed length up to
  // whole blocks never exceeds it.
  if (length > kNetworkMsgMaxPayload) return NetFrameStatus::MessageTooBig;

  Network_Msg_Header header(typ, uint32_t(length));
  // Example: length 20 becomes size 32 (20 - 4 + 16), while size_org keeps 20.
  if (mode == NetCryptoMode::Aes && length % 16 != 0) header.size = uint32_t(length - length % 16 + 16);

  // assign zero-fills, so the AES padding bytes are zeros before they are ciphered.
  out.assign(kNetworkMsgHeaderSize + header.size, 0);
  uint8_t raw[kNetworkMsgHeaderSize];
  header.Store(raw);
  std::memcpy(out.data(), raw, kNetworkMsgHeaderSize);
  cipher(out.data(), kNetworkMsgHeaderSize, mode, true);
  if (length > 0) {
    uint8_t* payload = out.data() + kNetworkMsgHeaderSize;
    std::memcpy(payload, data, length);
    // Under AES the zero padding is ciphered too; in the other modes size equals length.
    cipher(payload, mode == NetCryptoMode::Aes ? header.size : length, mode, true);
  }
  return NetFrameStatus::Ok;
}

NetFrameStatus net_msg_read_header(const uint8_t (&wire)[kNetworkMsgHeaderSize], NetCryptoMode mode,
                                   Network_Msg_Header& header) {
  uint8_t raw[kNetworkMsgHeaderSize];
  std::memcpy(raw, wire, sizeof raw);
  // The copy leaves the caller's wire bytes untouched.
  cipher(raw, sizeof raw, mode, false);
  header = Network_Msg_Header::Load(raw);

  // cob_id is checked first, so garbage is reported as BadCobId and can be skipped 16 bytes at a
  // time, instead of ending the stream on a size error.
  if (header.cob_id != kNetworkMsgCobId) return NetFrameStatus::BadCobId;
  if (header.size > kNetworkMsgMaxPayload) return NetFrameStatus::SizeOverLimit;
  if (!size_org_fits(header, mode)) return NetFrameStatus::SizeOrgMismatch;
  return NetFrameStatus::Ok;
}

void net_msg_decipher_payload(uint8_t* payload, std::size_t size, NetCryptoMode mode) {
  if (size > 0) cipher(payload, size, mode, false);
}

uint32_t net_msg_len(const Network_Msg_Header& header) {
  return header.size_org != 0 ? header.size_org : header.size;
}

NetFrameStatus net_msg_parse(const uint8_t* buf, std::size_t length, NetCryptoMode mode, Network_Msg_Item& item,
                             std::size_t& consumed) {
  consumed = 0;
  if (length < kNetworkMsgHeaderSize) return NetFrameStatus::NeedMore;

  uint8_t wire[kNetworkMsgHeaderSize];
  std::memcpy(wire, buf, sizeof wire);
  Network_Msg_Header header;
  const NetFrameStatus status = net_msg_read_header(wire, mode, header);
  if (status == NetFrameStatus::BadCobId) consumed = kNetworkMsgHeaderSize;
  if (status != NetFrameStatus::Ok) return status;
  // Example: a header with size 32 needs 48 bytes, so a 40-byte buffer returns NeedMore with
  // consumed 0.
  if (length - kNetworkMsgHeaderSize < header.size) return NetFrameStatus::NeedMore;

  // Both fit in int32_t: size is at most the payload limit.
  item.typ = static_cast<int32_t>(header.typ);
  item.len = static_cast<int32_t>(net_msg_len(header));
  item.data.assign(buf + kNetworkMsgHeaderSize, buf + kNetworkMsgHeaderSize + header.size);
  // All size bytes are deciphered, padding included; len says how many of them count.
  net_msg_decipher_payload(item.data.data(), item.data.size(), mode);
  consumed = kNetworkMsgHeaderSize + header.size;
  return NetFrameStatus::Ok;
}
