// The telegram side of an inter-server link, as pure functions: what a
// peer's NetVar becomes here (the main group shifted by the link's offset,
// the link's main-group filter), and the peer's address of a local
// telegram. The daemon (inter_svr.h) runs the connections and the log-in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/telegram.h"

enum class InterSvrRx {
  kOk,
  kWrongSize,   // the payload is not one 24-byte telegram
  kFromListen,  // a listen echo of the peer, never mirrored
  kFiltered,    // another main group than the link's filter passes
};

struct InterSvrReceived {
  TelegramRecord received;  // as the peer sent it, in the peer's addressing
  TelegramRecord telegram;  // in local addressing, origin FROM_INTER_SVR
  bool subscribe;           // a value of the peer's dump: the peer wants this address's telegrams
};

// The main group of a peer address + offset, modulo 256 (negative offsets
// count down).
uint8_t inter_svr_local_main(uint8_t peer_main, int32_t offset);
// The reverse: local main group - offset, modulo 256.
uint8_t inter_svr_peer_main(uint8_t local_main, int32_t offset);

// A NetVar payload from the peer. The filter passes a telegram when it is 0
// or equals the peer's main group; a negative filter passes none.
InterSvrRx inter_svr_receive(const uint8_t* data, std::size_t size, int32_t offset, int32_t filter,
                             InterSvrReceived& out);

// A subscription key: the 3-byte group address as one number.
inline uint32_t inter_svr_key(const uint8_t (&addr)[3]) {
  return (static_cast<uint32_t>(addr[0]) << 16) | (static_cast<uint32_t>(addr[1]) << 8) | addr[2];
}
