// CQuorvan_SCRIPT: construction and start; see script.h.
#include "services/script/script.h"

CQuorvan_SCRIPT::CQuorvan_SCRIPT(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_SCRIPT) {}

int CQuorvan_SCRIPT::start() {
  close();
  return open(1, 0, "SCRIPT");
}
