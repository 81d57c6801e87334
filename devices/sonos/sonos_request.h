// The UPnP control requests of a Sonos player: twelve fixed HTTP/SOAP
// texts (play, pause, next, previous, volume, mute, play or queue a URI)
// and a request text of the user's own. Pure functions that build the
// bytes; the daemon sends them.
#pragma once

#include <cstdint>
#include <string>

// The requests (`m_cmd`).
enum SonosCmd : int32_t {
  kSonosPause = 0,
  kSonosPlay = 1,
  kSonosMute = 2,
  kSonosUnmute = 3,
  kSonosSetVolume = 4,
  kSonosPlayUri = 5,
  kSonosQueueUri = 6,
  kSonosOwnRequest = 7,
  kSonosPrevious = 8,
  kSonosNext = 9,
  kSonosVolumeUp = 10,
  kSonosVolumeDown = 11,
};

// A unit's value as a volume: truncated toward zero and held to 0..100
// (NaN gives 0).
int sonos_volume(double value);

// The request of a fixed command (every m_cmd but 7) for the player at
// host_port ("host:port", as the HOST line carries it). `volume` is used by
// the set-volume request, `option` (the body, unchanged) by the URI
// requests. The declared content length is always the body's real length.
// False for a command without a fixed request.
bool sonos_build_request(int32_t cmd, const std::string& host_port, int volume, const std::string& option,
                         std::string& out);

enum class SonosOwnResult {
  kOk,
  kEmpty,               // no option text: nothing is sent
  kMissingPlaceholder,  // the text lacks "%s" or "%d"
};

// The user's own request (m_cmd 7): the option with every backslash + n
// turned into a line feed; its first "%s" gets host_port and its first "%d"
// the length of the option as configured plus that of host_port. Every
// other "%" stays as it is.
SonosOwnResult sonos_own_request(const std::string& option, const std::string& host_port, std::string& out);
