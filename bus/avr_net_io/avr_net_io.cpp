// CQuorvan_AVR_NET_IO: construction and start; see avr_net_io.h.
#include "bus/avr_net_io/avr_net_io.h"

CQuorvan_AVR_NET_IO::CQuorvan_AVR_NET_IO(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_AVR_NET_IO) {}

int CQuorvan_AVR_NET_IO::start() {
  close();
  // Opened with open(1, 0, "AVR_NET_IO") once the enabling key is tested.
  return 1;
}
