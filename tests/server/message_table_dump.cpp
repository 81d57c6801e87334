// Prints the server's id tables as the program has them compiled in:
// "message <id> <name>" for every client message id with a name (Name),
// "unnamed <id> <name>" for the ids whose names are ours, and
// "origin <id> <name>" for every origin id with a name (from_id_name).
// tests/server/msgids_test.py compares what the Python tests read from the
// headers with it.
#include <cstdio>

#include "foundation/client_messages.h"
#include "foundation/telegram.h"

int main() {
  for (int32_t typ = 0; typ <= 0xFFFF; ++typ) {
    if (const char* name = netmsg::Name(typ)) std::printf("message %d %s\n", static_cast<int>(typ), name);
  }
#define QV_DUMP_UNNAMED(name, value) std::printf("unnamed %d %s\n", static_cast<int>(netmsg::name), #name);
  QV_UNNAMED_CLIENT_MESSAGES(QV_DUMP_UNNAMED)
#undef QV_DUMP_UNNAMED
  for (unsigned id = 0; id <= 255; ++id) {
    if (const char* name = from_id_name(id)) std::printf("origin %u %s\n", id, name);
  }
  return 0;
}
