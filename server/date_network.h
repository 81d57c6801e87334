// Date, time and network settings over the client protocol: panels read and
// set the clock and set the device's address, mask, gateway and name server,
// which go to the system's network files through the platform layer.
#pragma once

#include <cstdint>


// Serves one client message of this module. Returns 1 when typ is 68, 120
// or 122 (handled or dropped), else 0. Main thread only.
int Date_Network_On_Message(int32_t typ, int32_t len, const uint8_t* data, int32_t sock);

// Writes the name-server and interface files from the network settings.
void Reinit_Network();
