// Where the main loop hands every received client message. The dispatcher
// installs its handler here; until then messages are only freed.
#pragma once

#include <cstdint>

// The handler gets the payload for the duration of the call (data is null
// when the message has none); the main loop frees it afterwards.
using Client_Message_Handler = void (*)(int32_t typ, int32_t len, uint8_t* data, int32_t sock);

void Set_Client_Message_Handler(Client_Message_Handler handler);  // nullptr = none
void Dispatch_Client_Message(int32_t typ, int32_t len, uint8_t* data, int32_t sock);
