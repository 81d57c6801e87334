// Prints the client message table as "id name" lines, one per message id
// that has a name: what tests/server/msgids_test.py compares the Python ids
// of the end-to-end tests with.
#include <cstdio>

#include "foundation/client_messages.h"

int main() {
  for (int32_t typ = 0; typ <= 0xFFFF; ++typ) {
    if (const char* name = netmsg::Name(typ)) std::printf("%d %s\n", static_cast<int>(typ), name);
  }
  return 0;
}
