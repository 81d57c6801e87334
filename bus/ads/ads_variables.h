// ADS variables and units in step. Each configured variable is a run of
// equal elements at an index group and offset, tied to consecutive group
// addresses from its unit's address on (element i: sub-group + i). Values
// flow from the PLC to the bus (read after every connect, then by change
// notification), from the bus to the PLC (a routed write of one of the
// addresses), or both, as the variable's `read` says.
//
// CADS is the client base: it turns routed writes into PLC writes
// (OnNetvar) and PLC data into telegrams (PublishVar); the AMS/TCP client
// CADS_Linux (ads_linux.h) does the talking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bus/ads/ams_frames.h"
#include "foundation/daemon_host.h"
#include "foundation/telegram.h"
#include "settings/bus_files.h"

// Element types (`element_typ`).
inline constexpr int32_t kAdsElementU8 = 1;
inline constexpr int32_t kAdsElementU8b = 2;
inline constexpr int32_t kAdsElementU16 = 3;
inline constexpr int32_t kAdsElementU32 = 4;
inline constexpr int32_t kAdsElementI16 = 5;
inline constexpr int32_t kAdsElementU16b = 6;
inline constexpr int32_t kAdsElementI32 = 7;
inline constexpr int32_t kAdsElementFloat = 8;
inline constexpr int32_t kAdsElementRaw = 9;

// Directions (`read`).
inline constexpr int32_t kAdsPlcToBus = 0;
inline constexpr int32_t kAdsBusToPlc = 1;
inline constexpr int32_t kAdsBothWays = 2;

// The value of one element of PLC data (little-endian) by its type, read
// from at most `available` bytes (missing bytes count as 0). Types without
// a number give false and leave `value` alone.
bool ADS_element_value(int32_t element_typ, const uint8_t* element, std::size_t available, bool swap_halves,
                       double& value);

// The bytes of a written value by element type into `out` (zeroed by the
// caller, at least 14 bytes): integers saturate at their type's range
// (a negative value gives 0 for an unsigned type), floats go as IEEE
// single; type 9 copies the telegram's 14 data bytes; other types write
// nothing.
void ADS_element_bytes(int32_t element_typ, double value, const uint8_t (&telegram_data)[kTelegramDataSize],
                       bool swap_halves, uint8_t* out);

// One element of a variable's PLC data as the bus gets it: element i goes
// to the unit's sub-group + i. Its bytes lie wholly inside the data; an
// element type without a number keeps the value of the element before
// (0 for the first).
struct AdsElement {
  std::size_t index = 0;
  const uint8_t* bytes = nullptr;
  std::size_t size = 0;  // element_size
  double value = 0;
};

// The elements that `length` bytes of PLC data hold for a variable: at most
// count_knx_var of them, and only whole ones. None for empty data, a
// bytesize below 1 or an element_size below 1.
std::vector<AdsElement> ADS_elements(const AdsVariable& var, const uint8_t* data, std::size_t length, bool swap_halves);

// Variables that can take part: an element size of at least 1 and a
// length a Read response can carry. The others are logged and left out.
std::vector<AdsVariable> ADS_usable_variables(const std::vector<AdsVariable>& configured);

// Whether a write to `addr` goes to the PLC: an element address of a
// variable that flows from the bus to the PLC.
bool ADS_written_address(const std::vector<AdsVariable>& variables, const uint8_t (&addr)[3]);

class CADS {
 public:
  CADS(CDaemonHost& host, const AdsConfig& config, std::vector<AdsVariable> variables);
  virtual ~CADS();
  CADS(const CADS&) = delete;
  CADS& operator=(const CADS&) = delete;

  // A routed telegram (the daemon's worker): a write to an element address
  // of a variable that goes to the PLC becomes one WriteVar per variable.
  // False when a WriteVar failed (the connection is gone).
  virtual bool OnNetvar(const TelegramRecord& tgm);
  virtual void Cycle() {}
  virtual void OnTimer_1s() {}
  virtual void OnTimer_10s() {}
  virtual void Thread_Init() {}
  virtual void Thread_Exit() {}
  virtual void Reset() {}
  virtual void ADS_PortClose() {}
  // Writes `length` bytes of `value` at group/offset; 1 when sent.
  virtual int WriteVar(const AdsVariable& var, const AmsAddr& target, uint32_t group, uint32_t offset,
                       uint32_t length, const uint8_t* value) = 0;

  // PLC data of one variable (a Read response or a notification sample)
  // as telegrams, one per element the data hold, up to count_knx_var.
  void PublishVar(AdsVariable var, std::size_t length, const uint8_t* data);

  const std::vector<AdsVariable>& Variables() const { return m_variables; }

  // Set by the client's Thread_Init.
  AmsAddr m_addr_local;
  AmsAddr m_addr_plc;

 protected:
  CDaemonHost& m_host;
  const std::vector<AdsVariable> m_variables;
  const bool m_swap_float;  // "m_plc_typ"
};
