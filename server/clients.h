// How the server core reaches the connected clients: the send operations of
// the client server (a target of 0 means every client). The client server
// installs itself here when it exists; until then, and in tests that do not
// care, a sink that sends nothing stands in. Callable from any thread.
#pragma once

#include <cstdint>

class CClientSink {
 public:
  virtual ~CClientSink() = default;

  // One message to the target (0 = every client). Always 1.
  virtual int send_msg(int32_t typ, int32_t len, const void* data, int32_t target);
  // A message without payload.
  virtual int send_msg_id(int32_t typ, int32_t target) { return send_msg(typ, 0, nullptr, target); }
  // A message whose payload is one 4-byte little-endian value.
  virtual int send_msg_int(int32_t typ, int32_t value, int32_t target);
  // One copy to every client except `exclude` (0 excludes nobody).
  virtual int send_msg_others(int32_t typ, int32_t len, const void* data, int32_t exclude);

  // Life cycle, driven by main and the shutdown.
  virtual int start() { return 1; }
  virtual void close() {}
  virtual void set_crypto_mode(int32_t /*mode*/) {}
  // The network file was (re)read: the server password or the service code
  // may have changed. The client server warns about an open server and a
  // service code here.
  virtual void network_settings_changed() {}

  // For the tick statistics.
  virtual int connection_count() { return 0; }
  virtual int thread_count() { return 0; }
};

// The sink in use; never null.
CClientSink& Clients();
// nullptr puts the do-nothing sink back. Install before the threads that
// send are started.
void Set_Clients(CClientSink* sink);
