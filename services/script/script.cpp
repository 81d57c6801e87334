// CQuorvan_SCRIPT: construction and start; see script.h.
#include "services/script/script.h"

CQuorvan_SCRIPT::CQuorvan_SCRIPT() = default;

int CQuorvan_SCRIPT::start() {
  close();
  return open(1, 0, "SCRIPT");
}
