// CQuorvan_Inter_Svr: the links' log-in, the receive and forwarding paths
// and the supervision; see inter_svr.h.
#include "services/inter_svr/inter_svr.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/log.h"
#include "services/inter_svr/inter_svr_link.h"
#include "settings/module_file_names.h"
#include "settings/settings.h"

namespace {

// The version record of a peer's answer.
constexpr int32_t kVersionSize = 128;
// The serial goes out as this fixed-size field, zero-filled; at most 63 bytes of the configured
// serial are copied, so a zero byte always ends it.
constexpr std::size_t kSerialField = 64;

// Read on every call, so a change of LogInterSvr turns the traces of both directions on or off at
// once.
bool trace_on(const CDaemonHost& host) { return host.Settings().m_daemon_config.LogInterSvr.load() != 0; }

// States 10 through 50, the steps in which an answer is awaited; only these count login_seconds
// toward kLoginTimeoutS, while idle (0) and running (100) never time out.
bool in_login(int32_t state) {
  return state >= CQuorvan_Inter_Svr::kStateSerialSent && state <= CQuorvan_Inter_Svr::kStateValuesAsked;
}

// The peer has taken the link's password: its values may come in.
bool logged_in(int32_t state) {
  return state == CQuorvan_Inter_Svr::kStateValuesAsked || state == CQuorvan_Inter_Svr::kStateRunning;
}

// The peer's value dump has ended: the link knows which addresses the peer
// has, and ours go out. Before that a telegram would find no subscription
// and go nowhere.
bool running(int32_t state) { return state == CQuorvan_Inter_Svr::kStateRunning; }

// What a handled message asks to be sent once the lock is released.
enum class Reply { None, Serial, Password, Version, ConfigName, Values };

}  // namespace

// The two names are the send stage's words for its destination in log lines.
CQuorvan_Inter_Svr::CQuorvan_Inter_Svr(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_INTER_SVR) {
  Use_Send_Stage({"the peer servers", "the peer links"});
}

// The worker's exit closes the links, whose events come here.
CQuorvan_Inter_Svr::~CQuorvan_Inter_Svr() { CQuorvan_DAEMOND::close(); }

// The old worker exits and closes its links before the new Run is pending, so a stale Run is never
// picked up. m_known is cleared only when the daemon is turned off; a re-initialisation keeps it,
// so waiting telegrams keep their place in the send stage.
int CQuorvan_Inter_Svr::start() {
  close();
  const auto config = Host().Settings().m_inter_svr_config.Get();
  {
    std::lock_guard<std::mutex> lock(m_pending_lock);
    m_pending.reset();
  }
  m_close_dropped = 0;
  if (config->m_use_it == 0) {
    Stay_Closed("m_use_it=0");
    std::lock_guard<std::mutex> lock(m_known_lock);
    m_known.clear();
    return 0;
  }
  auto run = std::make_shared<Run>();
  run->entries = config->entries;
  const auto main_snapshot = Host().Settings().m_main_config.Get();
  const MainConfig& main = *main_snapshot;
  // strnlen bounds the copy to the field, so a relay host that fills the whole array without a
  // zero byte is still read within it.
  run->relay_host.assign(main.VPN_Relay_Host, strnlen(main.VPN_Relay_Host, sizeof main.VPN_Relay_Host));
  {
    std::lock_guard<std::mutex> lock(m_pending_lock);
    m_pending = std::move(run);
  }
  return open(1, 1, "INTER_SVR");
}

// The base close waits for the worker, whose Thread_Exit closes the links; only after that are the
// refused telegrams reported, so the count is complete.
int CQuorvan_Inter_Svr::close() {
  log_printf("INTER_SVR::close()\n");
  // The worker sends what waits before its exit closes the links.
  const int result = CQuorvan_DAEMOND::close();
  m_refused.Say("INTER_SVR");
  return result;
}

// At the program's stop what a link lost while it was down is lost for
// good: said by its close, and it fails the stop.
bool CQuorvan_Inter_Svr::Held_At_Stop() { return m_close_dropped.exchange(0) == 0; }

// Read only by Thread_Init, so new times affect only the links of the next start.
void CQuorvan_Inter_Svr::Set_Client_Times(const NETWORK_CLIENT::Times& times) {
  std::lock_guard<std::mutex> lock(m_pending_lock);
  m_times = times;
}

// A section with an empty address is never opened, neither here nor by the 60 s reconnect.
bool CQuorvan_Inter_Svr::wanted(const Link& link) { return link.entry.m_str_addr[0] != '\0'; }

void CQuorvan_Inter_Svr::open_link(Link& link) {
  link.client->open(link.entry.m_str_addr, link.entry.m_port, link.relay ? 1 : 0);
}

// Resets the counter and returns what it was. The return is ignored when a link comes up and
// summed into m_close_dropped at Thread_Exit.
uint64_t CQuorvan_Inter_Svr::log_dropped(Link& link) {
  const uint64_t n = link.dropped;
  if (n == 0) return 0;
  log_printf("INTER_SVR::link to %s: %llu telegrams dropped while it was down\n", peer_name(link).c_str(),
             static_cast<unsigned long long>(n));
  link.dropped = 0;
  return n;
}

// The links are built outside the locks and swapped in under both. A link goes through the relay
// only when its address equals the configured relay host and it has a serial; otherwise it
// connects directly even to that host.
void CQuorvan_Inter_Svr::Thread_Init() {
  std::shared_ptr<const Run> run;
  NETWORK_CLIENT::Times times;
  {
    std::lock_guard<std::mutex> lock(m_pending_lock);
    run = m_pending;
    times = m_times;
  }
  if (!run) return;
  std::vector<std::unique_ptr<Link>> links;
  for (std::size_t i = 0; i < run->entries.size(); ++i) {
    auto link = std::make_unique<Link>();
    link->entry = run->entries[i];
    link->relay =
        !run->relay_host.empty() && run->relay_host == link->entry.m_str_addr && link->entry.m_str_sn[0] != '\0';
    link->client = std::make_unique<NETWORK_CLIENT>();
    link->client->set_times(times);
    link->client->set_events(this);
    if (link->entry.m_str_addr[0] != '\0' && link->entry.m_filter_addr_hg_pass < 0) {
      log_printf("INTER_SVR::svr_%zu: m_filter_addr_hg_pass %d passes no telegram\n", i,
                 link->entry.m_filter_addr_hg_pass);
    }
    link->number = i;
    links.push_back(std::move(link));
  }
  {
    // m_clients_lock before m_links_lock, the same order as the timers and Thread_Exit; another
    // order could deadlock with the tick thread.
    std::lock_guard<std::mutex> clients(m_clients_lock);
    std::lock_guard<std::mutex> lock(m_links_lock);
    m_links = std::move(links);
    for (auto& link : m_links)
      if (wanted(*link)) open_link(*link);
  }
}

// The swap under both locks makes find_link return nullptr for these links, so late events from
// their readers are ignored. The closes then run with no lock held, since a close waits for a
// reader that may itself want m_links_lock.
void CQuorvan_Inter_Svr::Thread_Exit() {
  std::vector<std::unique_ptr<Link>> old;
  {
    std::lock_guard<std::mutex> clients(m_clients_lock);
    std::lock_guard<std::mutex> lock(m_links_lock);
    old.swap(m_links);
  }
  // No hook finds these links any more; each close sends LogOff and waits
  // for its reader before the client goes.
  uint64_t dropped = 0;
  for (auto& link : old) {
    link->client->close();
    dropped += log_dropped(*link);
  }
  // Held_At_Stop takes this sum with exchange(0), so each close's losses fail exactly one stop
  // check.
  m_close_dropped.fetch_add(dropped);
  old.clear();
}

// A linear search by client pointer: the pointer, not the host text, identifies the link. The
// caller must hold m_links_lock.
CQuorvan_Inter_Svr::Link* CQuorvan_Inter_Svr::find_link(const NETWORK_CLIENT* client) {
  for (auto& link : m_links)
    if (link->client.get() == client) return link.get();
  return nullptr;
}

std::string CQuorvan_Inter_Svr::peer_name(const Link& link) {
  // snprintf truncates a longer name to 383 characters instead of overrunning.
  char name[384];
  if (link.relay) {
    std::snprintf(name, sizeof name, "SN:%s:%d", link.entry.m_str_sn, link.entry.m_port);
  } else {
    std::snprintf(name, sizeof name, "%s:%d", link.entry.m_str_addr, link.entry.m_port);
  }
  return name;
}

std::string CQuorvan_Inter_Svr::trace_prefix(const Link& link, const char* arrow) {
  return std::string(arrow) + "INT_SVR(" + peer_name(link) + "): ";
}

void CQuorvan_Inter_Svr::INTER_SVR_on_connect(NETWORK_CLIENT* client) {
  // The link is the one whose client connected: links through the relay
  // all share the relay's host text.
  INTER_SVR_on_message(client, netmsg::OnConnectClient, 0, nullptr);
}

void CQuorvan_Inter_Svr::On_Connect(NETWORK_CLIENT* link, const char*, int) { INTER_SVR_on_connect(link); }

void CQuorvan_Inter_Svr::On_Message(NETWORK_CLIENT* link, int32_t typ, int32_t len, const uint8_t* data, int) {
  INTER_SVR_on_message(link, typ, len, data);
}

void CQuorvan_Inter_Svr::On_Disconnect(NETWORK_CLIENT* link) { INTER_SVR_on_disconnect(link); }

// Only state and log-in timer are reset; subscriptions stay until a drop countdown clears them.
// "lost" is logged only for a link that had logged "up".
void CQuorvan_Inter_Svr::INTER_SVR_on_disconnect(NETWORK_CLIENT* client) {
  std::lock_guard<std::mutex> lock(m_links_lock);
  Link* link = find_link(client);
  if (link == nullptr) return;
  // The next connection logs in from the start.
  link->state = kStateIdle;
  link->login_seconds = 0;
  if (link->up) {
    link->up = false;
    log_printf("INTER_SVR::link to %s lost\n", peer_name(*link).c_str());
  }
}

// Two phases. Under m_links_lock the state machine advances and the serial or password is copied
// into local buffers; the lock is then released and the reply sent, because a send must never
// happen with the lock held.
void CQuorvan_Inter_Svr::INTER_SVR_on_message(NETWORK_CLIENT* client, int32_t typ, int32_t len, const uint8_t* data) {
  Reply reply = Reply::None;
  // Zero-initialised so that the bytes after the copied text, and its terminator, go out as zeros.
  uint8_t serial[kSerialField] = {};
  uint8_t password[kPasswordField] = {};
  InterSvrReceived rx;
  bool route = false;
  std::string peer;
  bool came_up = false;
  {
    std::lock_guard<std::mutex> lock(m_links_lock);
    Link* link = find_link(client);
    if (link == nullptr) return;
    ++link->rx_count;
    const int32_t before = link->state;
    // Each answer advances the link only from the state that asked for it: idle, serial sent
    // (relay only), password sent, version asked, config asked, values asked, running. An answer
    // that comes out of order changes nothing.
    switch (typ) {
      case netmsg::OnConnectClient:
        log_printf("INTER_SVR::OnConnectClient\n");
        if (link->state == kStateIdle) {
          reply = link->relay ? Reply::Serial : Reply::Password;
          link->state = link->relay ? kStateSerialSent : kStatePasswordSent;
          std::memcpy(serial, link->entry.m_str_sn, strnlen(link->entry.m_str_sn, sizeof serial - 1));
        }
        break;
      case netmsg::VPN_Send_Serial_Ok:
        log_printf("INTER_SVR::VPN_Send_Serial_Ok\n");
        if (link->state == kStateSerialSent) {
          reply = Reply::Password;
          link->state = kStatePasswordSent;
        }
        break;
      case netmsg::VPN_Send_Serial_Error:
        log_printf("INTER_SVR::VPN_Send_Serial_Error: %s\n", link->entry.m_str_sn);
        if (link->state == kStateSerialSent) {
          // The 1 s tick closes the client after two ticks, and the 60 s tick opens it again.
          link->drop_countdown = 2;
          link->state = kStateIdle;
        }
        break;
      case netmsg::CheckPassword_Ok:
        log_printf("INTER_SVR::CheckPassword_Ok\n");
        if (link->state == kStatePasswordSent) {
          reply = Reply::Version;
          link->state = kStateVersionAsked;
        }
        break;
      case netmsg::CheckPassword_Error:
        // A refusal, not a fault of this server; the hint below says why.
        log_printf_at(qv::LogPriority::kWarning, "INTER_SVR::CheckPassword_Error\n");
        if (link->state == kStatePasswordSent) {
          link->drop_countdown = 2;
          link->state = kStateIdle;
          if (!link->refusal_said) {
            link->refusal_said = true;
            // The peer answers a password it rations away unchecked (too
            // many failed attempts at it from anywhere) as it answers a
            // wrong one: the answer carries nothing else, so the hint
            // names both.
            log_printf(
                "INTER_SVR::%s refused the log-in: either it holds back log-ins after too many failed attempts "
                "and did not check this one (then wait: the link tries again every minute), or m_str_passwd in "
                "[svr_%zu] of %s is not its PW_Server (then set it); its answer does not tell which\n",
                peer_name(*link).c_str(), link->number, kInterSvrFileName);
          }
        }
        break;
      case netmsg::ReqVersion_Ok:
        log_printf("INTER_SVR::ReqVersion_Ok\n");
        // A version record of another size is ignored, so the link waits in this step until the
        // log-in time-out drops it.
        if (link->state == kStateVersionAsked && len == kVersionSize) {
          reply = Reply::ConfigName;
          link->state = kStateConfigAsked;
        }
        break;
      case netmsg::ReqConfigName_Ok:
        log_printf("INTER_SVR::ReqConfigName_Ok\n");
        if (link->state == kStateConfigAsked) {
          reply = Reply::Values;
          link->state = kStateValuesAsked;
        }
        break;
      case netmsg::ReqEibUpdate_Ok:
        log_printf("INTER_SVR::ReqEibUpdate_Ok\n");
        if (link->state == kStateValuesAsked) {
          link->state = kStateRunning;
          if (!link->up) {
            link->up = true;
            came_up = true;
            log_dropped(*link);
            log_printf("INTER_SVR::link to %s up\n", peer_name(*link).c_str());
          }
        }
        break;
      case netmsg::OnDisConnectClient:
        log_printf("INTER_SVR::OnDisConnectClient\n");
        break;
      case netmsg::Error_Max_Clients:
        log_printf("INTER_SVR::Error_Max_Clients\n");
        break;
      case netmsg::NetVar: {
        // Before the peer has taken our password, whoever answers on its
        // address is not the peer.
        if (!logged_in(link->state)) {
          m_early.Drop(0, "INTER_SVR::NetVar from %s before log-in dropped\n", peer_name(*link).c_str());
          break;
        }
        // A negative length is passed as 0 rather than converted to a huge size.
        const InterSvrRx r = inter_svr_receive(data, static_cast<std::size_t>(len < 0 ? 0 : len),
                                               link->entry.m_offs_addr_hg, link->entry.m_filter_addr_hg_pass, rx);
        if (r != InterSvrRx::kOk) break;
        if (rx.subscribe) {
          const uint32_t key = inter_svr_key(rx.received.dst_addr);
          // With 65536 keys, a new key is refused, but a key already present still passes. The
          // overflow is logged once, until a drop clears the set.
          if (link->subscriptions.size() < kMaxSubscriptions || link->subscriptions.count(key) != 0) {
            link->subscriptions.insert(key);
            // Known from now on, as the local address.
            std::lock_guard<std::mutex> known(m_known_lock);
            // The link keeps the peer's address (received), while m_known keeps the local one
            // (telegram), which is what For_Line and the send stage look up.
            if (m_known.size() < kMaxSubscriptions) m_known.insert(inter_svr_key(rx.telegram.dst_addr));
          } else if (!link->subscriptions_full) {
            link->subscriptions_full = true;
            log_printf("INTER_SVR::subscriptions full (%zu) - %d/%d/%d not sent back\n", kMaxSubscriptions,
                       rx.received.dst_addr[0], rx.received.dst_addr[1], rx.received.dst_addr[2]);
          }
        }
        if (trace_on(Host())) log_tgm(trace_prefix(*link, "<-").c_str(), rx.received);
        route = true;
        peer = peer_name(*link);
        break;
      }
      default:
        break;
    }
    if (reply == Reply::Password) {
      std::memcpy(password, link->entry.m_str_passwd, strnlen(link->entry.m_str_passwd, sizeof password - 1));
    }
    // Any step forward restarts the log-in timer, so each step gets the full kLoginTimeoutS.
    if (link->state != before) link->login_seconds = 0;
  }

  // What waited for a link goes now.
  if (came_up) Wake_Worker();
  // A NetVar never also sets a reply, so returning here skips nothing.
  if (route) {
    // Through the door every write takes; at the stop it is shut.
    if (!Host().Route_Written(rx.telegram, Module_Writer(Origin()))) {
      m_refused.Refuse_Write("INTER_SVR::telegram from %s to %d/%d/%d refused: the server is stopping\n", peer.c_str(),
                             rx.telegram.dst_addr[0], rx.telegram.dst_addr[1], rx.telegram.dst_addr[2]);
    }
    return;
  }
  switch (reply) {
    case Reply::None:
      break;
    case Reply::Serial:
      client->send_msg(netmsg::VPN_Send_Serial, sizeof serial, serial);
      break;
    case Reply::Password:
      client->send_msg(netmsg::CheckPassword, sizeof password, password);
      // The stack copy of the password is wiped right after the send.
      explicit_bzero(password, sizeof password);
      break;
    case Reply::Version:
      client->send_msg_id(netmsg::ReqVersion);
      break;
    case Reply::ConfigName:
      client->send_msg_id(netmsg::ReqConfigName);
      break;
    case Reply::Values:
      client->send_msg_id(netmsg::ReqEibUpdate);
      break;
  }
}

// Telegrams marked FROM_LISTEN are never the line's; any other telegram is, when some peer has
// reported its local address.
bool CQuorvan_Inter_Svr::For_Line(const TelegramRecord& tgm) const {
  if (tgm.from == FROM_LISTEN) return false;
  std::lock_guard<std::mutex> lock(m_known_lock);
  return m_known.count(inter_svr_key(tgm.dst_addr)) != 0;
}

// A connected client is not enough: the link must also have finished the peer's value dump.
bool CQuorvan_Inter_Svr::Line_Up() const {
  std::lock_guard<std::mutex> lock(m_links_lock);
  for (const auto& link : m_links)
    if (running(link->state) && link->client->connected.load()) return true;
  return false;
}

LineSend CQuorvan_Inter_Svr::Line_Send(const TelegramRecord& tgm) {
  return forward(tgm) ? LineSend::kSent : LineSend::kNoLink;
}

// The result of forward is not used here: a telegram that finds no link is neither kept nor
// counted.
void CQuorvan_Inter_Svr::Thread_OnNetvar(TelegramRecord tgm) {
  if (tgm.from != FROM_LISTEN) forward(tgm);
}

// Targets are gathered under the lock and sent after it. Each link gets its own copy with the main
// group shifted by its offset; the subscription is looked up on the shifted address, as the peer
// reported it.
bool CQuorvan_Inter_Svr::forward(const TelegramRecord& tgm) {
  struct Target {
    NETWORK_CLIENT* client;
    std::string prefix;
  };
  std::vector<Target> targets;
  std::vector<TelegramRecord> telegrams;
  const bool trace = trace_on(Host());
  {
    std::lock_guard<std::mutex> lock(m_links_lock);
    bool any_up = false;
    for (auto& link : m_links) any_up = any_up || (running(link->state) && link->client->connected.load());
    // Returning before the loop counts nothing for any link, so the send stage keeps the telegram
    // instead.
    if (!any_up) return false;
    for (auto& link : m_links) {
      TelegramRecord t = tgm;
      t.dst_addr[0] = inter_svr_peer_main(tgm.dst_addr[0], link->entry.m_offs_addr_hg);
      if (link->subscriptions.count(inter_svr_key(t.dst_addr)) == 0) continue;
      // A peer that is away, or has not taken our log-in and sent its
      // values yet, would not take the telegram: it is counted, and said
      // when the link is up.
      if (!running(link->state) || !link->client->connected.load()) {
        ++link->dropped;
        continue;
      }
      targets.push_back(Target{link->client.get(), trace ? trace_prefix(*link, "->") : std::string()});
      telegrams.push_back(t);
    }
  }
  // The clients live until this worker's Thread_Exit; a link the tick
  // thread closed meanwhile refuses the send.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (trace) log_tgm(targets[i].prefix.c_str(), telegrams[i]);
    uint8_t wire[kTelegramSize];
    telegram_to_wire(telegrams[i], wire);
    if (targets[i].client->send_msg(netmsg::NetVar, sizeof wire, wire)) continue;
    std::lock_guard<std::mutex> lock(m_links_lock);
    // The link is looked up again, because the array may have been swapped out during the unlocked
    // send.
    if (Link* link = find_link(targets[i].client)) ++link->dropped;
  }
  // True as soon as a link runs, even when no link subscribed to the address.
  return true;
}

// Example: drop_countdown 2 becomes 1 on the first tick; on the second it reaches 0, the link is
// reset to idle with its subscriptions cleared, and its client is closed after m_links_lock is
// released but while m_clients_lock is still held.
void CQuorvan_Inter_Svr::Thread_OnTimer_1s() {
  CQuorvan_DAEMOND::Thread_OnTimer_1s();
  std::lock_guard<std::mutex> clients(m_clients_lock);
  std::vector<NETWORK_CLIENT*> drop;
  {
    std::lock_guard<std::mutex> lock(m_links_lock);
    for (auto& link : m_links) {
      if (link->drop_countdown > 0 && --link->drop_countdown <= 0) {
        link->drop_countdown = 0;
        link->rx_count = 0;
        link->state = kStateIdle;
        link->subscriptions.clear();
        link->subscriptions_full = false;
        drop.push_back(link->client.get());
      }
      // A peer that leaves a log-in step unanswered is dropped like one
      // that refused it, and the supervision tries again.
      if (in_login(link->state) && ++link->login_seconds >= kLoginTimeoutS) {
        log_printf("INTER_SVR::login timeout - disconnecting\n");
        link->login_seconds = 0;
        link->state = kStateIdle;
        link->drop_countdown = 2;
      }
    }
  }
  for (NETWORK_CLIENT* c : drop) c->close();
}

// The keep-alive goes only to clients that are connected and have a running reader. A failed send
// schedules the close five seconds later instead of closing here.
void CQuorvan_Inter_Svr::Thread_OnTimer_10s() {
  CQuorvan_DAEMOND::Thread_OnTimer_10s();
  std::lock_guard<std::mutex> clients(m_clients_lock);
  std::vector<NETWORK_CLIENT*> alive;
  {
    std::lock_guard<std::mutex> lock(m_links_lock);
    for (auto& link : m_links) {
      NETWORK_CLIENT* c = link->client.get();
      if (c->connected.load() && c->reader_running.load()) alive.push_back(c);
    }
  }
  for (NETWORK_CLIENT* c : alive) {
    if (c->send_msg_id(netmsg::DummyTGM)) continue;
    log_printf("INTER_SVR::error send_msg - disconnecting\n");
    std::lock_guard<std::mutex> lock(m_links_lock);
    if (Link* link = find_link(c)) link->drop_countdown = 5;
  }
}

void CQuorvan_Inter_Svr::Thread_OnTimer_60s() {
  CQuorvan_DAEMOND::Thread_OnTimer_60s();
  // No reconnects while the worker is not running or a stop is requested, so links being torn down
  // are not reopened.
  if (m_thread_running.load() != 1 || m_stop_request.load() == 1) return;
  std::lock_guard<std::mutex> clients(m_clients_lock);
  std::vector<Link*> reopen;
  {
    std::lock_guard<std::mutex> lock(m_links_lock);
    for (auto& link : m_links) {
      if (!wanted(*link)) continue;
      NETWORK_CLIENT* c = link->client.get();
      const bool connected = c->connected.load() != 0;
      const bool reading = c->reader_running.load() != 0;
      if (!connected && !reading) {
        reopen.push_back(link.get());
      } else if (connected && reading && link->rx_count == 0) {
        log_printf("INTER_SVR::DummyTGM timeout - disconnecting\n");
        link->drop_countdown = 5;
      }
    }
  }
  // The links stay in the array while m_clients_lock is held.
  for (Link* link : reopen) open_link(*link);
}

// A snapshot taken under the lock; the values can change as soon as it returns.
std::vector<CQuorvan_Inter_Svr::LinkState> CQuorvan_Inter_Svr::Link_States() const {
  std::lock_guard<std::mutex> lock(m_links_lock);
  std::vector<LinkState> out;
  for (const auto& link : m_links)
    out.push_back(LinkState{link->rx_count, link->state, link->drop_countdown, link->subscriptions.size()});
  return out;
}

NETWORK_CLIENT* CQuorvan_Inter_Svr::Link_Client(std::size_t index) const {
  std::lock_guard<std::mutex> lock(m_links_lock);
  // The pointer stays valid only until the worker's Thread_Exit swaps the links out.
  return index < m_links.size() ? m_links[index]->client.get() : nullptr;
}
