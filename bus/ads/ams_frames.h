// AMS/TCP packets and the ADS commands the ADS client uses. Every packet is
// a 6-byte AMS/TCP header (reserved u16, length u32 of what follows), the
// 32-byte AMS header and the command's data; every number little-endian:
//
//   0  reserved      2  AMS/TCP length = 32 + data length
//   6  target Net ID 12 target port   14 source Net ID   20 source port
//   22 command id    24 state flags   26 data length     30 error code
//   34 invoke id     38 data
//
// Readers are pure functions over received bytes: they check every length
// against what arrived before they read behind it, and name the refusal.
// Writers build our requests from typed values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr std::size_t kAmsTcpHeaderSize = 6;
inline constexpr std::size_t kAmsHeaderSize = 32;
inline constexpr std::size_t kAmsHeadSize = kAmsTcpHeaderSize + kAmsHeaderSize;  // 38
// The most data one packet may carry: the client's packet buffer.
inline constexpr std::size_t kAdsMaxData = 2048;
inline constexpr std::size_t kAdsPacketSize = kAmsHeadSize + kAdsMaxData;
// A Write carries group, offset and length before its value.
inline constexpr std::size_t kAdsMaxWriteSize = kAdsMaxData - 12;  // 2036
// A Read response carries result and length before its value.
inline constexpr std::size_t kAdsMaxReadSize = kAdsMaxData - 8;  // 2040
inline constexpr int kAmsTcpPort = 48898;
inline constexpr uint32_t kAdsMaxStamps = 1000;

// ADS command ids.
inline constexpr uint16_t ADSSRVID_READDEVICEINFO = 1;
inline constexpr uint16_t ADSSRVID_READ = 2;
inline constexpr uint16_t ADSSRVID_WRITE = 3;
inline constexpr uint16_t ADSSRVID_READSTATE = 4;
inline constexpr uint16_t ADSSRVID_WRITECTRL = 5;
inline constexpr uint16_t ADSSRVID_ADDDEVICENOTE = 6;
inline constexpr uint16_t ADSSRVID_DELDEVICENOTE = 7;
inline constexpr uint16_t ADSSRVID_DEVICENOTE = 8;
inline constexpr uint16_t ADSSRVID_READWRITE = 9;

// State flags of our requests: an ADS command, a request.
inline constexpr uint16_t kAmsStateRequest = 4;
// AddDeviceNotification: transmission on change, 1000 ms delay and cycle.
inline constexpr uint32_t kAdsTransOnChange = 4;
inline constexpr uint32_t kAdsNotifyDelay = 1000;
inline constexpr uint32_t kAdsNotifyCycle = 1000;

// An AMS address: Net ID and port.
struct AmsAddr {
  uint8_t netId[6] = {0, 0, 0, 0, 0, 0};
  uint16_t port = 0;
};

struct AmsHeader {
  AmsAddr target;
  AmsAddr source;
  uint16_t command = 0;
  uint16_t state_flags = 0;
  uint32_t data_length = 0;
  uint32_t error_code = 0;
  uint32_t invoke_id = 0;
};

enum class AmsResult : uint8_t {
  kOk,
  kTooShort,        // fewer bytes than the part or field needs
  kTooLong,         // a data length above the 2048 bytes of a packet
  kLengthMismatch,  // a length field that does not fit the other or the bytes received
  kBadStamps,       // notification length 0, or stamp count 0 or above 1000
  kOverrun,         // a stamp or sample that runs past the notification's data
};

const char* ams_result_text(AmsResult result);

// The 38-byte head of a packet (the first 38 bytes of `data`): the AMS/TCP
// length must be 32 + the AMS data length, and that at most 2048.
AmsResult parse_ams_head(const uint8_t* data, std::size_t size, AmsHeader& out);

// A whole packet: the head, and exactly its data length behind it.
struct AmsPacket {
  AmsHeader header;
  const uint8_t* data = nullptr;  // into the parsed bytes
  std::size_t size = 0;
};
AmsResult parse_ams_packet(const uint8_t* data, std::size_t size, AmsPacket& out);

// Read response: result, length, then exactly length bytes of value.
struct AdsReadResponse {
  uint32_t result = 0;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};
AmsResult parse_ads_read_response(const uint8_t* data, std::size_t size, AdsReadResponse& out);

// Write response: the result, 4 bytes.
AmsResult parse_ads_write_response(const uint8_t* data, std::size_t size, uint32_t& result);

// ReadState response: result, ADS state, device state; 8 bytes.
struct AdsStateResponse {
  uint32_t result = 0;
  uint16_t ads_state = 0;
  uint16_t device_state = 0;
};
AmsResult parse_ads_state_response(const uint8_t* data, std::size_t size, AdsStateResponse& out);

// AddDeviceNotification response: result and handle; 8 bytes.
struct AdsAddNotificationResponse {
  uint32_t result = 0;
  uint32_t handle = 0;
};
AmsResult parse_ads_add_notification_response(const uint8_t* data, std::size_t size,
                                              AdsAddNotificationResponse& out);

// DeviceNotification: length (of what follows it, at most what arrived),
// stamp count (1 to 1000), then per stamp an 8-byte time and a sample
// count, per sample a handle, a size and that many bytes. Every stamp and
// sample must lie inside the length; a packet that breaks one is refused
// whole, and `samples` is left empty.
struct AdsSample {
  uint32_t handle = 0;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};
struct AdsNotification {
  uint32_t length = 0;
  uint32_t stamps = 0;
  std::vector<AdsSample> samples;
};
AmsResult parse_ads_notification(const uint8_t* data, std::size_t size, AdsNotification& out);

// A request packet: `head` with its data length set from n, then n bytes of
// data (n at most 2048). Returns the packet's size, 38 + n.
std::size_t ams_build_packet(const AmsHeader& head, const uint8_t* data, std::size_t n,
                             uint8_t (&out)[kAdsPacketSize]);

// The data of our requests.
void ads_read_request_data(uint32_t group, uint32_t offset, uint32_t length, uint8_t (&out)[12]);
// group, offset, length, then `length` value bytes (length at most 2036).
// Returns 12 + length.
std::size_t ads_write_request_data(uint32_t group, uint32_t offset, uint32_t length, const uint8_t* value,
                                   uint8_t (&out)[kAdsMaxData]);
void ads_add_notification_data(uint32_t group, uint32_t offset, uint32_t length, uint8_t (&out)[40]);
void ads_delete_notification_data(uint32_t handle, uint8_t (&out)[4]);

// An AMS Net ID text ("192.168.1.101.1.1"): up to six numbers between "."
// become the Net ID bytes 0 to 5 (atoi, low 8 bits); bytes without a number
// keep what they had, numbers after the sixth are ignored. Then the port.
// The text is only read.
void ParseAmsNetId(const char* text, AmsAddr& addr, uint16_t port);
