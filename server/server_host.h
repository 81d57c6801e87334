// The server's daemon host: the one implementation of CDaemonHost that the
// program gives every daemon it creates. Routing goes to the main loop's
// send queue, client messages to the client server, files through the
// configuration transfer, and time to the system clock.
#pragma once

#include "foundation/daemon_host.h"

class CServerHost : public CDaemonHost {
 public:
  void Route(const TelegramRecord& t, int32_t origin) override;
  void SendToClients(int32_t typ, int32_t len, const void* data, int32_t target) override;
  void SendToOtherClients(int32_t typ, int32_t len, const void* data, int32_t exclude) override;
  void SendConfigFile(const char* file_name, int32_t target) override;
  void ControlsChanged() override;
  void SenderAddress(uint8_t (&out)[3]) const override;
  bool ReinitPause() const override;
  const CClock& Clock() const override;
};

// The host of the program's daemons; lives for the whole run.
CServerHost& Server_Host();
