// The client message dispatcher. The main loop hands it every message a
// client sent; it does the server's own part of each type (value writes,
// debug and trace switches, status and version replies, the password check,
// re-initialisation, reboot, shell commands, and through their modules file
// transfer and the date and network settings) and then hands the message to
// every daemon. Main thread only.
//
// A connection is served only the version, password-check and keep-alive
// messages until it has passed the password check (log-off ends it in the
// reader), and the client server sends it nothing but their answers; an
// empty server password opens the server to everyone. The service code is
// a setting, off (empty) unless the installer sets one.
#pragma once

#include <cstdint>

class NETWORK_SVR;

// Failed password checks after which a connection is closed.
inline constexpr int kMaxFailedLogins = 5;

// The server whose connections carry the log-in state; nullptr (tests
// without a server) serves nobody unless the server password is empty.
void Dispatcher_Install(NETWORK_SVR* server);

// The main loop's handler (message_hook.h).
void Network_Msg(int32_t typ, int32_t len, uint8_t* data, int32_t sock);

// ReqVersion_Ok to the connection.
void Send_Version(int32_t sock);

// The password-check verdict for a 64-byte field, without side effects:
// true for the server password as stored or the service code (its MD5 text
// when EncryptPassword is set). A field without a terminating zero is refused.
bool Password_Accepted(const uint8_t* field, int32_t len);
