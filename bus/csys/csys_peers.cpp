// Peers of the CODESYS link; see csys_peers.h.
#include "bus/csys/csys_peers.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include "foundation/sockets.h"

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

// Host byte order of an IPv4 address; 0 when it is missing or not IPv4.
uint32_t host_order(const sockaddr* a) {
  return a != nullptr && a->sa_family == AF_INET ? ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr)
                                                  : 0;
}

}  // namespace

std::vector<CsysSenderRange> CSYS_sender_ranges(uint32_t peer, const std::vector<CsysLocalNet>& nets) {
  std::vector<CsysSenderRange> ranges;
  if (peer == kAllOnes) {
    for (const CsysLocalNet& n : nets) {
      if (n.broadcast != 0) ranges.push_back({n.address & n.netmask, n.netmask});
    }
    return ranges;
  }
  for (const CsysLocalNet& n : nets) {
    if (n.broadcast != 0 && n.broadcast == peer) return {{n.address & n.netmask, n.netmask}};
  }
  int trailing = 0;  // bytes of 255 at the end: a.b.c.255 spans /24, a.b.255.255 /16
  while (trailing < 3 && ((peer >> (8 * trailing)) & 0xFFu) == 0xFFu) ++trailing;
  if (trailing == 0) return {{peer, kAllOnes}};
  const uint32_t mask = kAllOnes << (8 * trailing);
  return {{peer & mask, mask}};
}

bool CSYS_sender_in(const std::vector<CsysSenderRange>& ranges, uint32_t sender) {
  for (const CsysSenderRange& r : ranges) {
    if ((sender & r.mask) == r.net) return true;
  }
  return false;
}

std::vector<CsysLocalNet> CSYS_local_nets() {
  std::vector<CsysLocalNet> nets;
  ifaddrs* list = nullptr;
  // On failure the list is empty, and an all-ones peer then has no sender range and hears no one.
  if (getifaddrs(&list) != 0) return nets;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0) continue;
    CsysLocalNet n;
    n.address = host_order(i->ifa_addr);
    n.netmask = host_order(i->ifa_netmask);
    if ((i->ifa_flags & IFF_BROADCAST) != 0) n.broadcast = host_order(i->ifa_broadaddr);
    nets.push_back(n);
  }
  freeifaddrs(list);
  return nets;
}

// Always kCsysdPeers entries indexed by peer number; a peer whose address does not parse keeps no
// sender range, so nothing from it is accepted.
std::vector<CsysPeer> CSYS_peers(const CsysdConfig& config, int send_port, const std::vector<CsysLocalNet>& nets) {
  std::vector<CsysPeer> peers(kCsysdPeers);
  for (int n = 0; n < kCsysdPeers; ++n) {
    CsysPeer& p = peers[static_cast<std::size_t>(n)];
    p.main_group = config.HG[n];
    p.configured = config.HG[n] != 0 && config.HG_IP[n][0] != '\0';
    if (!p.configured) continue;
    p.address = config.HG_IP[n];
    p.address_valid = qv::net_address(config.HG_IP[n], send_port, p.to);
    if (p.address_valid) p.senders = CSYS_sender_ranges(ntohl(p.to.sin_addr.s_addr), nets);
  }
  return peers;
}

bool CSYS_peer_takes(const CsysPeer& peer, const TelegramRecord& t) {
  if (!peer.configured) return false;
  // A telegram to 255/255/255 goes to every configured peer.
  return t.IsDestination(255, 255, 255) != 0 || peer.main_group == t.dst_addr[0];
}
