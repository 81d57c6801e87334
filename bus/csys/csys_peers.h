// The peers of the CODESYS link and whom each of them stands for. A peer is
// given as one controller's address or, by default, as the broadcast
// address of its network; a datagram counts as the peer's when it comes
// from that controller, or, for a broadcast peer, from a host of that
// network. Pure functions over addresses in host byte order; the daemon
// hands in its interfaces.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "settings/bus_files.h"

// One IPv4 network of this host: its own address, its mask and, for an
// interface that broadcasts, its broadcast address (0 otherwise).
struct CsysLocalNet {
  uint32_t address = 0;
  uint32_t netmask = 0;
  uint32_t broadcast = 0;
};

// Senders whose address masked with `mask` equals `net`.
struct CsysSenderRange {
  uint32_t net = 0;
  uint32_t mask = 0;
};

// Whom a peer address stands for:
// - 255.255.255.255: every broadcasting network of this host;
// - the broadcast address of one of them: that network;
// - an address ending in .255 that no interface claims: the network its
//   trailing 255 bytes span (a.b.c.255 is a.b.c.0/24), so that a board
//   whose interface is not up yet, or the loopback network, still works;
// - anything else: that one host.
std::vector<CsysSenderRange> CSYS_sender_ranges(uint32_t peer, const std::vector<CsysLocalNet>& nets);

bool CSYS_sender_in(const std::vector<CsysSenderRange>& ranges, uint32_t sender);

// The IPv4 networks of this host's interfaces that are up.
std::vector<CsysLocalNet> CSYS_local_nets();

// One configured peer as the link uses it.
struct CsysPeer {
  int32_t main_group = 0;  // "HG_%d"
  std::string address;      // "HG_IP_%d" as configured
  bool configured = false;  // a main group other than 0 and an address text
  bool address_valid = false;  // the text is a dotted IPv4 address
  sockaddr_in to{};             // the address, at the link's send port
  std::vector<CsysSenderRange> senders;
};

// The 16 peers of a configuration, with their send port and sender ranges.
std::vector<CsysPeer> CSYS_peers(const CsysdConfig& config, int send_port, const std::vector<CsysLocalNet>& nets);

// True when a routed telegram goes to `peer`: a configured peer whose main
// group is the destination's, or every configured peer for 255/255/255.
bool CSYS_peer_takes(const CsysPeer& peer, const TelegramRecord& t);
