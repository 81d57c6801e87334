// CQuorvan_WEBAPP; see webapp_daemon.h.
#include "server/app_servers/webapp_daemon.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>

#include "foundation/fixed_text.h"
#include "foundation/log.h"
#include "foundation/release.h"
#include "foundation/sockets.h"
#include "foundation/time_switches.h"
#include "server/app_servers/webapp_json.h"
#include "server/app_servers/websocket_codec.h"
#include "settings/settings.h"

namespace {

// The longest a wait for a log-in turn sleeps before it looks again.
constexpr int kPollMs = 200;
constexpr std::size_t kReceive = 4096;
// The apps' addresses that have logged in or entered a PIN, a state file of
// the base directory.
constexpr char kTrustFileName[] = "quorvan_webapp_trust.txt";

// A new connection has not logged in: it is taken beside the logged-in
// ones, whatever they hold.
constexpr AppServerShape kWebappShape{
    {qv::Door::kWebApp, "WEBAPP", "websocket of the phone and web apps",
     QV_LOG_FORMAT("WEBAPP::socket_open error: %d: %s\n"), QV_LOG_FORMAT("WEBAPP::error bind to port: %d: %s\n"),
     QV_LOG_FORMAT("WEBAPP::error listen: %s\n"), "has not logged in", true, false, 1000},
    2000,
    true};

// The connection of a client, as New_Connection made it.
std::shared_ptr<WebappClient> client_of(const std::shared_ptr<AppConnection>& conn) {
  return std::static_pointer_cast<WebappClient>(conn);
}

std::string value_message(const EibUnit& unit) {
  std::string m;
  WEBAPP_json_add(m, "cmd", "cmd_knx_write");
  WEBAPP_json_add(m, "addr", WEBAPP_addr_text(unit.Addr_Write));
  WEBAPP_json_add(m, "value", WEBAPP_unit_value_text(unit));
  return WEBAPP_json_finish(m);
}

std::string start_message(const char* cmd, bool start) {
  std::string m;
  WEBAPP_json_add(m, "cmd", cmd);
  WEBAPP_json_add(m, "start", start ? "true" : "false");
  return WEBAPP_json_finish(m);
}

class LookupBlocks : public WebappBlockSource {
 public:
  explicit LookupBlocks(const CSettings& settings) : m_lookup(settings) {}
  bool Find(int typ, const char* name, EibUnit (&in)[16], EibUnit (&out)[16]) override {
    return m_lookup.Find(typ, name, in, out);
  }

 private:
  LogicBlockLookup m_lookup;
};

}  // namespace

CQuorvan_WEBAPP::CQuorvan_WEBAPP(CDaemonHost& host) : CAppServerDaemon(host, FROM_WEBAPP, kWebappShape) {}

// The threads use the members to their last line: they end before they go.
CQuorvan_WEBAPP::~CQuorvan_WEBAPP() { close(); }

void CQuorvan_WEBAPP::Controls_Reread() {
  if (closing.load() == 0) rebuild_export();
}

void CQuorvan_WEBAPP::rebuild_export() {
  if (qv::kRelease5308) {
    WEBAPP_read_controls();
  } else {
    reread = 1;
    Wake_Worker();
  }
}

bool CQuorvan_WEBAPP::log_webapp() const { return Host().Settings().m_daemon_config.WEBAPP.load() != 0; }

int CQuorvan_WEBAPP::start() {
  close();
  m_config = Host().Settings().m_webapp_config.Get();  // the snapshot this run works with
  if (m_config->m_use_it == 0) {
    Stay_Closed("m_use_it=0");
    return 1;
  }
  const WebappConfig* config = m_config.get();
  const std::string root_password = qv::field_text(config->m_str_passwd);
  if (root_password.empty()) {
    log_printf("WEBAPP::warning - user root has no password: every app may log in\n");
  } else if (Password_Is_None(root_password)) {
    log_printf(
        "WEBAPP::warning - user root has no password: it holds only blanks, tabs or quotes, and every app "
        "that sends them logs in\n");
  }
  // A user's password key misspelt leaves the user open: say so.
  for (std::size_t i = 0; i < config->users.size(); ++i) {
    const WebappUser& u = config->users[i];
    const std::string name = qv::field_text(u.m_str_username);
    // "root" logs in with the root password, never as a user of the list.
    if (name.empty() || name == "root" || !Password_Is_None(qv::field_text(u.m_str_passwd))) continue;
    log_printf("WEBAPP::warning - user %s (unit_%zu) has no password: every app may log in as %s\n", name.c_str(), i,
               name.c_str());
  }
  // The addresses that proved a password or PIN before the program's
  // restart (read once: the daemon's own restarts keep them in memory).
  m_trust.Load_From(Host().Settings().m_main_config.Get()->m_base_dir, kTrustFileName, "WEBAPP");
  // The control pass of the re-initialisation ran before this start.
  rebuild_export();
  return Open_Server(config->m_port);
}

int CQuorvan_WEBAPP::close() {
  {
    // A command that waits for the export goes on: its connection ends.
    std::lock_guard<std::mutex> guard(m_export_lock);
    closing = 1;
  }
  m_export_done.notify_all();
  // At the stop the base's close has written them already (Held_At_Stop);
  // what a connection proved as it ended is written here.
  const int closed = CAppServerDaemon::close();
  save_trust(false);
  return closed;
}

void CQuorvan_WEBAPP::Thread_OnTimer_10s() {
  CAppServerDaemon::Thread_OnTimer_10s();
  save_trust(true);
}

CLoginTrustFile::Saved CQuorvan_WEBAPP::save_trust(bool due_only) {
  return m_trust.Save_And_Say(Host().Clock().MonotonicMs(), due_only, "WEBAPP");
}

bool CQuorvan_WEBAPP::Held_At_Stop() {
  using Saved = CLoginTrustFile::Saved;
  const Saved saved = save_trust(false);
  // A failure said before (on the timer) is said again: this was the
  // last write.
  if (saved == Saved::kFailedAgain) {
    log_printf_at(qv::LogPriority::kError, "WEBAPP::close - %s", m_trust.Failure_Text().c_str());
  }
  return saved != Saved::kFailed && saved != Saved::kFailedAgain;
}

void CQuorvan_WEBAPP::Thread_Cycle() {
  // The pushes go out before a rebuild of the export holds the worker.
  Send_Pushes();
  if (!qv::kRelease5308 && reread.load()) {
    WEBAPP_read_controls();
    {
      std::lock_guard<std::mutex> guard(m_export_lock);
      reread = 0;
    }
    m_export_done.notify_all();
  }
  CAppServerDaemon::Thread_Cycle();
}

std::shared_ptr<const WebappExport> CQuorvan_WEBAPP::Export() const {
  std::lock_guard<std::mutex> guard(m_export_lock);
  return m_export;
}

void CQuorvan_WEBAPP::WEBAPP_read_controls() {
  log_printf(qv::kRelease5308 ? "WEBAPP::Read Controls...\n" : "WEBAPP::READ CONTROLS...\n");
  std::vector<PanelControl> controls;
  Read_Dialog_Files(Host().Settings(), controls);
  std::vector<TimerProgram> programs(kTimerPrograms);
  CTimeSwitches* switches = Host().TimeSwitches();
  for (int p = 0; p < kTimerPrograms; ++p) {
    TimerProgram& program = programs[static_cast<std::size_t>(p)];
    if (switches == nullptr || !switches->Copy_Program(p, program)) TimerProgram_Clear(program);
  }
  LookupBlocks blocks(Host().Settings());
  std::shared_ptr<const WebappExport> exp = WEBAPP_build_export(controls, blocks, programs.data());
  {
    std::lock_guard<std::mutex> guard(m_export_lock);
    m_export = exp;
  }
  log_printf(qv::kRelease5308 ? "WEBAPP::Read Controls ok\n" : "WEBAPP::READ CONTROLS...OK\n");
}

std::shared_ptr<AppConnection> CQuorvan_WEBAPP::New_Connection(int fd) { return std::make_shared<WebappClient>(fd); }

void CQuorvan_WEBAPP::Serve(const std::shared_ptr<AppConnection>& connection) {
  const std::shared_ptr<WebappClient> client = client_of(connection);
  AppConnection& conn = *client;
  std::vector<uint8_t> in;
  in.reserve(kReceive);
  bool handshake_done = false;
  uint8_t buf[kReceive];
  while (closing.load() == 0 && !conn.dead.load()) {
    // Serve what has arrived before reading more.
    if (!handshake_done) {
      WsHandshake hs;
      WsHandshakeResult r = WS_parse_handshake(in.data(), in.size(), hs);
      if (r == WsHandshakeResult::kNotGet || r == WsHandshakeResult::kTooLong) {
        m_lines.Drop(kLineBadUpgrade, "WEBAPP::error bad upgrade request\n");
        break;
      }
      if (r == WsHandshakeResult::kIncomplete) {
        // fall through to read more
      } else {
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(hs.consumed));
        handshake_done = true;
        Door().Heard(conn);
        if (!hs.key.empty()) {
          const std::string reply = WS_handshake_response(hs.key);
          App_Send(conn, reply.data(), reply.size(), kAppReplyWaitMs);
          std::string m;
          WEBAPP_json_add(m, "cmd", "cmd_on_accept");
          WEBAPP_json_add(m, "value", "true");
          send_websocket_message(WEBAPP_json_finish(m), client.get());
        }
        continue;
      }
    } else {
      WsFrame frame;
      WsFrameResult r = WS_parse_frame(in.data(), in.size(), frame);
      if (r == WsFrameResult::kIncomplete) {
        // fall through to read more
      } else if (r == WsFrameResult::kTooLong) {
        m_lines.Line(lines_key(*client), kLineTooLong, "WEBAPP::error message too long: %d!\n",
                     static_cast<int>(std::min<uint64_t>(frame.payload_length, 0x7FFFFFFF)));
        // The app learns why before the connection ends.
        const std::string close = WS_build_close(kWsCloseTooBig);
        App_Send(conn, close.data(), close.size(), kAppReplyWaitMs);
        break;
      } else if (r == WsFrameResult::kUnmasked) {
        m_lines.Line(lines_key(*client), kLineUnmasked, "WEBAPP::error unmasked frame\n");
        break;
      } else if (r == WsFrameResult::kBadControl) {
        m_lines.Line(lines_key(*client), kLineBadControl, "WEBAPP::error control frame too long\n");
        break;
      } else {
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(frame.frame_size));
        Door().Heard(conn);
        if (r == WsFrameResult::kClose) {
          m_lines.Line(lines_key(*client), kLineCloseEvent, "WEBAPP::close event\n");
          const std::string reply = WS_build_close_reply(frame);
          App_Send(conn, reply.data(), reply.size(), kAppReplyWaitMs);
          break;
        }
        if (r == WsFrameResult::kPing) {
          const std::string pong = WS_build_frame(kWsPong, frame.payload.data(), frame.payload.size());
          App_Send(conn, pong.data(), pong.size(), kAppReplyWaitMs);
        } else if (r == WsFrameResult::kText) {
          if (WEBAPP_on_data_read_server(frame.payload, client) < 0) break;
        }
        continue;
      }
    }
    // Nothing complete: read more, within the time a connection has to
    // upgrade and to log in (the listener's). A logged-in app's thread
    // sleeps until it sends (a close shuts the socket down, which ends the
    // wait).
    const int64_t left = Door().Time_Left_Ms(conn);
    if (left == 0) break;
    const int wait_ms = left < 0 ? -1 : static_cast<int>(std::min<int64_t>(left, 3600000));
    int w = qv::net_wait_readable(conn.fd, wait_ms);
    if (w == 0) continue;
    ssize_t n = w < 0 ? -1 : ::recv(conn.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      m_lines.Line(lines_key(*client), kLineRead, "WEBAPP::read - rc=%d\n", static_cast<int>(n));
      break;
    }
    in.insert(in.end(), buf, buf + n);
  }
}

int CQuorvan_WEBAPP::send_websocket_message(const std::string& text, WebappClient* client, const uint8_t (*addr)[3]) {
  if (text.size() > kMaxServerMessage) {
    log_printf("WEBAPP::send_websocket_message - message too long\n");
    return -1;
  }
  if (closing.load()) return 0;
  const std::string frame = WS_build_frame(kWsText, text.data(), text.size());
  if (client != nullptr) {
    if (log_webapp()) log_printf("->WEBAPP: %s\n", text.c_str());
    App_Send(*client, frame.data(), frame.size(), kAppReplyWaitMs);
    return 0;
  }
  std::vector<std::shared_ptr<WebappClient>> to;
  std::shared_ptr<const WebappExport> exp = addr != nullptr ? Export() : nullptr;
  const std::shared_ptr<const qv::Listener::Conns> conns = Connections();
  {
    CCriticalSection::Guard guard(m_rights_lock);
    for (const auto& conn : *conns) {
      std::shared_ptr<WebappClient> c = std::static_pointer_cast<WebappClient>(conn);
      if (!c->Logged_In()) continue;
      if (addr != nullptr && !c->root && !(exp && exp->Address_Allowed(*addr, c->page_numbers))) continue;
      to.push_back(c);
    }
  }
  if (to.empty()) return 0;
  if (log_webapp()) log_printf("->WEBAPP: %s\n", text.c_str());
  // A push never waits: a client that cannot take it at once is dropped.
  for (auto& c : to) App_Send(*c, frame.data(), frame.size(), 0);
  return 0;
}

void CQuorvan_WEBAPP::Thread_OnNetvar(TelegramRecord tgm) {
  if (tgm.cmd != CMD_RESPONSE && tgm.cmd != CMD_WRITE) return;
  EibUnit unit;
  if (!Find_Unit(tgm.dst_addr, unit)) return;
  std::vector<std::shared_ptr<AppConnection>> to;
  std::shared_ptr<const WebappExport> exp = Export();
  {
    CCriticalSection::Guard guard(m_rights_lock);
    for (const auto& conn : Worker_Connections()) {
      const WebappClient& c = static_cast<const WebappClient&>(*conn);
      if (c.updates == 0 || !c.Logged_In()) continue;
      if (!c.root && !(exp && exp->Address_Allowed(unit.Addr_Write, c.page_numbers))) continue;
      to.push_back(std::static_pointer_cast<AppConnection>(conn));
    }
  }
  if (to.empty()) return;
  const std::string text = value_message(unit);
  if (log_webapp()) log_printf("->WEBAPP: %s\n", text.c_str());
  const std::string frame = WS_build_frame(kWsText, text.data(), text.size());
  // Sent when the worker's pass ends.
  for (auto& c : to) Push(c, frame.data(), frame.size());
}

int CQuorvan_WEBAPP::WEBAPP_on_data_read_server(const std::string& payload,
                                                const std::shared_ptr<WebappClient>& client) {
  if (!qv::kRelease5308 && reread.load()) {
    // The command waits for the export being rebuilt instead of being
    // dropped without a word (a user's write among them); the export is
    // swapped whole, so after the wait it sees the old one or the new.
    std::unique_lock<std::mutex> lock(m_export_lock);
    ++export_waiters;
    m_export_done.wait_for(lock, std::chrono::milliseconds(kExportWaitMs),
                           [&] { return reread.load() == 0 || closing.load() != 0; });
    --export_waiters;
  }
  WebappMessage msg;
  WebappJsonResult res = WEBAPP_json_parse(payload.data(), payload.size(), msg);
  if (res != WebappJsonResult::kOk) {
    if (client->known.load()) {
      refuse(*client, kRefusedBadMessage, "WEBAPP::on_websock_message - bad message: %s\n",
             WEBAPP_json_error_text(res));
    } else {
      m_lines.Drop(kLineBadMessage, "WEBAPP::on_websock_message - bad message: %s\n", WEBAPP_json_error_text(res));
    }
    return 0;
  }
  const std::string& cmd = WEBAPP_json_get(msg, "cmd");
  if (log_webapp()) {
    // A log-in carries a password and a write may carry a PIN, which never
    // go into the log.
    if (cmd == "cmd_request_auth") {
      log_printf("<-WEBAPP: cmd_request_auth\n");
    } else {
      log_printf("<-WEBAPP: %s\n", WEBAPP_json_trace_text(msg, payload).c_str());
    }
  }
  if (cmd == "cmd_request_auth") return command_auth(msg, *client);
  if (!client->Logged_In()) {
    m_lines.Line(lines_key(*client), kLineNotAuthenticated, "WEBAPP::ON_WEBSOCK_MESSAGE - ERROR NOT AUTHENTICATED\n");
    return -1;
  }
  if (cmd == "cmd_request_config") {
    command_config(*client, nullptr);
  } else if (cmd == "cmd_request_config_page") {
    command_config(*client, &WEBAPP_json_get(msg, "num_page"));
  } else if (cmd == "cmd_request_update" || cmd == "cmd_request_update_all") {
    command_update(*client, cmd == "cmd_request_update_all", cmd);
  } else if (cmd == "cmd_knx_write") {
    return command_knx_write(msg, *client);
  } else if (cmd == "cmd_clock_write") {
    return command_clock_write(msg, *client);
  } else {
    refuse(*client, kRefusedUnknownCommand, "WEBAPP::on_websock_message - unknown command: %s\n", cmd.c_str());
  }
  return 0;
}

void CQuorvan_WEBAPP::refuse(WebappClient& client, WebappRefusal kind, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  m_refusals.VLine(lines_key(client), kind, fmt, ap);
  va_end(ap);
}

const std::string& CQuorvan_WEBAPP::lines_key(const WebappClient& client) {
  static const std::string kStranger;
  return client.known.load() ? client.lines_key : kStranger;
}

qv::LoginTurn CQuorvan_WEBAPP::wait_secret_turn(WebappClient& client, const std::string& target,
                                                CLoginThrottle::Kind kind) {
  qv::LoginTurnWait wait;
  wait.fd = client.fd;
  wait.look_ms = kPollMs;
  wait.now_ms = [this] { return Host().Clock().MonotonicMs(); };
  wait.ended = [&] { return closing.load() != 0 || client.dead.load(); };
  wait.delayed = [&](int failures) {
    m_lines.Line(lines_key(client), kLineDelayed, "WEBAPP::log-ins from %s are delayed after %d failures\n",
                 qv::net_peer_text(client.peer).c_str(), failures);
  };
  wait.refused_line = [&](const CLoginThrottle::Turn& turn) {
    // Made-up user names come and go: their line counts them all.
    log_printf("WEBAPP::too many attempts at %s%s: %llu refused unchecked since the last line, %d failed\n",
               target.c_str(), turn.made_up ? " and other user names not in the list" : "",
               static_cast<unsigned long long>(turn.refused), turn.failures);
  };
  return qv::wait_login_turn(m_login_throttle, client.peer.sin_addr.s_addr, target, kind, wait);
}

int CQuorvan_WEBAPP::command_auth(const WebappMessage& msg, WebappClient& client) {
  std::string user = WEBAPP_json_get(msg, "user");
  const std::string& passwd = WEBAPP_json_get(msg, "passwd");
  if (user.empty()) user = "root";
  const WebappConfig& cfg = *m_config;
  // What the log-in guesses at: the password of the user it names. A name
  // that is not in the list gets a budget like any other, so that whether a
  // guess is checked or refused does not tell which names exist. Root and
  // the users of the list keep theirs for good; the made-up names share a
  // table that only made-up names fill (foundation/login_throttle.h), and
  // past its 1,024 names the one asked about least recently is pushed out,
  // leaving its budget behind for when it comes again: a spent made-up
  // name is refused as a spent real one is. Every name of the list is
  // compared, so the time does not tell which exist.
  const std::string target = "user " + user;
  bool listed = user == "root";
  for (const WebappUser& u : cfg.users) listed |= user == qv::field_text(u.m_str_username);
  // Its log-in is in progress once its check begins, not while it waits
  // out a delay its address earned.
  Door().Log_In_Sent(client, target);
  const qv::LoginTurn turn =
      wait_secret_turn(client, target, listed ? CLoginThrottle::Kind::kReal : CLoginThrottle::Kind::kMadeUp);
  if (turn == qv::LoginTurn::kEnd) return -1;
  Door().Log_In_Begun(client);
  bool ok = false;
  bool root = false;
  std::string pages;
  if (turn == qv::LoginTurn::kRefused) {
    if (client.known.load())
      refuse(client, kRefusedTooManyAttempts, "WEBAPP::too many attempts at %s, log-in refused unchecked\n",
             target.c_str());
  } else if (user == "root") {
    ok = WEBAPP_secret_equal(passwd.c_str(), cfg.m_str_passwd, sizeof cfg.m_str_passwd);
    root = true;
    if (!ok) m_lines.Line(lines_key(client), kLineAuthPassword, "WEBAPP::ERROR AUTH PASSWORD\n");
  } else {
    for (const WebappUser& u : cfg.users) {
      // Every user's password is compared, so the time does not tell which
      // user names exist.
      const bool name_ok = user == qv::field_text(u.m_str_username);
      const bool pass_ok = WEBAPP_secret_equal(passwd.c_str(), u.m_str_passwd, sizeof u.m_str_passwd);
      if (!ok && name_ok && pass_ok) {
        ok = true;
        pages.assign(u.m_str_pages, strnlen(u.m_str_pages, sizeof u.m_str_pages));
      }
    }
    if (!ok) m_lines.Line(lines_key(client), kLineAuthUser, "WEBAPP::ERROR AUTH USER (MULTIUSER)\n");
  }
  if (turn == qv::LoginTurn::kCheck) {
    if (Host().DemoServer()) ok = true;
    // A log-in proves the password of the user it names, nothing more.
    m_login_throttle.Report(client.peer.sin_addr.s_addr, target, ok, Host().Clock().MonotonicMs());
  }
  bool no_room = false;
  int failed;
  {
    CCriticalSection::Guard guard(m_rights_lock);
    // A slot among the logged-in connections, by user; a failed log-in of a
    // logged-in connection logs it out.
    if (ok && !Door().Log_In(client, user, target)) {
      ok = false;
      no_room = true;
    }
    if (!ok) Door().Log_Out(client);
    if (ok) {
      client.lines_key = qv::PeerLines::User_Key(user);
      client.known = true;
    }
    client.root = ok && root;
    client.user = ok ? user : std::string();
    client.listed = ok && listed;
    client.pages = ok ? pages : std::string();
    client.page_numbers = WEBAPP_page_list(client.pages.c_str());
    failed = ok ? client.failed_logins : ++client.failed_logins;
  }
  std::string m;
  WEBAPP_json_add(m, "cmd", "cmd_auth_response");
  WEBAPP_json_add(m, "value", ok ? "true" : "false");
  if (turn == qv::LoginTurn::kRefused) WEBAPP_json_add(m, "error", "too many attempts");
  if (no_room) WEBAPP_json_add(m, "error", "too many connections");
  send_websocket_message(WEBAPP_json_finish(m), &client);
  // Without a slot the connection has nothing more to do.
  if (no_room) return -1;
  return !ok && too_many_failures(client, failed) ? -1 : 0;
}

bool CQuorvan_WEBAPP::too_many_failures(const WebappClient& client, int failed) {
  if (failed < kMaxFailedLogins) return false;
  m_lines.Line(lines_key(client), kLineTooManyFailures, "WEBAPP::too many failed log-ins, connection closed\n");
  return true;
}

void CQuorvan_WEBAPP::command_config(WebappClient& client, const std::string* one_page) {
  std::vector<int> pages;
  {
    CCriticalSection::Guard guard(m_rights_lock);
    pages = client.page_numbers;
  }
  std::shared_ptr<const WebappExport> exp = Export();
  send_websocket_message(start_message("cmd_request_config", true), &client);
  if (exp) {
    for (std::size_t i = 0; i < exp->messages.size(); ++i) {
      const int page = exp->message_pages[i];
      if (one_page != nullptr && std::to_string(page) != *one_page) continue;
      if (!WEBAPP_page_in(pages, page)) continue;
      send_websocket_message(exp->messages[i], &client);
    }
  }
  send_websocket_message(start_message("cmd_request_config", false), &client);
}

void CQuorvan_WEBAPP::command_update(WebappClient& client, bool all, const std::string& cmd) {
  bool root;
  std::vector<int> pages;
  {
    CCriticalSection::Guard guard(m_rights_lock);
    root = client.root;
    if (!root) pages = client.page_numbers;  // root: the empty list, every page
  }
  std::shared_ptr<const WebappExport> exp = Export();
  std::vector<std::string> out;
  Host().Settings().m_eib_units.For_Each([&](const EibUnit& unit) {
    const bool on_pages = exp && exp->Address_Allowed(unit.Addr_Write, pages);
    if (all ? (root || on_pages) : on_pages) out.push_back(value_message(unit));
  });
  for (const auto& m : out) send_websocket_message(m, &client);
  send_websocket_message(start_message(cmd.c_str(), false), &client);
  CCriticalSection::Guard guard(m_rights_lock);
  client.updates = 1;
}

int CQuorvan_WEBAPP::command_knx_write(const WebappMessage& msg, WebappClient& client) {
  const std::string& addr_text = WEBAPP_json_get(msg, "addr");
  const std::string& value_text = WEBAPP_json_get(msg, "value");
  uint8_t addr[3];
  if (!WEBAPP_parse_addr(addr_text, addr)) {
    refuse(client, kRefusedBadAddress, "WEBAPP::on_data_read_server - invalid address: %s\n", addr_text.c_str());
    return 0;
  }
  double value = 0;
  if (!WEBAPP_value_to_double(value_text, value)) {
    refuse(client, kRefusedBadValue, "WEBAPP::on_data_read_server - invalid value: %s\n", value_text.c_str());
    return 0;
  }
  const auto access = [&](const WebappExport& exp, const std::vector<int>& pages, bool all, const std::string& pin) {
    return exp.Address_Access(addr, pages, all, pin);
  };
  static const WriteRefusals kRefusals{kRefusedAddressNotOnPages, kRefusedAddressWithoutPin, kRefusedAddressWrongPin,
                                       "WEBAPP::on_data_read_server - address not on the user's pages: ",
                                       "WEBAPP::on_data_read_server - address needs the PIN of its control: "};
  const auto pin_name = [&](const WebappExport& exp, const std::vector<int>& pages, bool all) {
    return exp.Address_Pin_Name(addr, pages, all);
  };
  const int may = client_may_write(msg, client, pin_name, kRefusals, addr_text, access);
  if (may <= 0) return may;
  EibUnit unit;
  if (!Find_Unit(addr, unit)) {
    refuse(client, kRefusedUnknownAddress, "WEBAPP::on_data_read_server - unknown address\n");
    return 0;
  }
  const EibUnit kept = unit;
  if (!Write_Unit(unit, value, client)) {
    // The server stops and the write went nowhere. The apps know no
    // refusal of a write: the writer gets the value the unit keeps, as a
    // push gives it, so its display shows the write undone.
    send_websocket_message(value_message(kept), &client);
    return 0;
  }
  if (addr[0] > 15 || addr[1] > 15) {
    // Routing does not hand our own write back to us, and an internal
    // address has no bus to answer it: the apps learn of it here.
    std::string m;
    WEBAPP_json_add(m, "cmd", "cmd_knx_write");
    WEBAPP_json_add(m, "addr", addr_text);
    WEBAPP_json_add(m, "value", value_text);
    send_websocket_message(WEBAPP_json_finish(m), nullptr, &addr);
  }
  return 0;
}

int CQuorvan_WEBAPP::client_may_write(
    const WebappMessage& msg, WebappClient& client,
    const std::function<std::string(const WebappExport&, const std::vector<int>&, bool)>& pin_name,
    const WriteRefusals& refusals, const std::string& what,
    const std::function<WebappAccess(const WebappExport&, const std::vector<int>&, bool, const std::string&)>& access) {
  std::vector<int> pages;
  bool root;
  bool listed;
  std::string user;
  {
    CCriticalSection::Guard guard(m_rights_lock);
    root = client.root;
    listed = client.listed;
    user = client.user;
    pages = client.page_numbers;
  }
  std::shared_ptr<const WebappExport> exp = Export();
  // Without an export no control shows anything yet: root alone may write.
  const WebappExport none;
  const WebappExport& e = exp ? *exp : none;
  WebappAccess a = access(e, pages, root, std::string());
  const std::string& pin = WEBAPP_json_get(msg, "password");
  if (a == WebappAccess::kPinNeeded && !pin.empty()) {
    // A PIN is a short secret: its tries are slowed down and counted like
    // log-ins, and a right one proves that PIN alone. The user's guesses
    // at one PIN share a budget whichever of its controls they write to.
    const std::string target = "the PIN of " + pin_name(e, pages, root) + " for user " + user;
    const qv::LoginTurn turn =
        wait_secret_turn(client, target, listed ? CLoginThrottle::Kind::kReal : CLoginThrottle::Kind::kMadeUp);
    if (turn == qv::LoginTurn::kEnd) return -1;
    if (turn == qv::LoginTurn::kRefused) {
      refuse(client, kRefusedTooManyAttempts, "WEBAPP::too many attempts at %s, write refused unchecked\n",
             target.c_str());
      return failed_secret(client);
    }
    a = access(e, pages, root, pin);
    const bool ok = a == WebappAccess::kAllowed;
    m_login_throttle.Report(client.peer.sin_addr.s_addr, target, ok, Host().Clock().MonotonicMs());
    if (ok) return 1;
    refuse(client, refusals.wrong_pin, "%s%s\n", refusals.pin_text, what.c_str());
    return failed_secret(client);
  }
  if (a == WebappAccess::kDenied) {
    refuse(client, refusals.not_on_pages, "%s%s\n", refusals.not_on_pages_text, what.c_str());
  } else if (a == WebappAccess::kPinNeeded) {
    refuse(client, refusals.without_pin, "%s%s\n", refusals.pin_text, what.c_str());
  }
  return a == WebappAccess::kAllowed ? 1 : 0;
}

int CQuorvan_WEBAPP::failed_secret(WebappClient& client) {
  int failed;
  {
    CCriticalSection::Guard guard(m_rights_lock);
    failed = ++client.failed_logins;
  }
  return too_many_failures(client, failed) ? -1 : 0;
}

int CQuorvan_WEBAPP::command_clock_write(const WebappMessage& msg, WebappClient& client) {
  const int group = WEBAPP_value_to_int(WEBAPP_json_get(msg, "group"));
  const int index = WEBAPP_value_to_int(WEBAPP_json_get(msg, "index"));
  if (group < 0 || group >= kTimerPrograms || index < 0 || index >= kTimerChannels) {
    refuse(client, kRefusedBadTimer, "WEBAPP::on_websock_message - invalid timer num\n");
    return 0;
  }
  const auto access = [&](const WebappExport& exp, const std::vector<int>& pages, bool all, const std::string& pin) {
    return exp.Clock_Access(group, index, pages, all, pin);
  };
  static const WriteRefusals kRefusals{kRefusedTimerNotOnPages, kRefusedTimerWithoutPin, kRefusedTimerWrongPin,
                                       "WEBAPP::on_websock_message - timer not on the user's pages",
                                       "WEBAPP::on_websock_message - timer needs the PIN of its control"};
  const auto pin_name = [&](const WebappExport& exp, const std::vector<int>& pages, bool all) {
    return exp.Clock_Pin_Name(group, index, pages, all);
  };
  const int may = client_may_write(msg, client, pin_name, kRefusals, "", access);
  if (may <= 0) return may;
  int mask = 0;
  char key[24];
  for (int k = 0; k < 7; ++k) {
    std::snprintf(key, sizeof key, "weekday_%d", k);
    if (WEBAPP_json_get(msg, key) == "true") mask |= 1 << k;
  }
  const int on_h = WEBAPP_value_to_int(WEBAPP_json_get(msg, "time_on_h"));
  const int on_m = WEBAPP_value_to_int(WEBAPP_json_get(msg, "time_on_m"));
  const int off_h = WEBAPP_value_to_int(WEBAPP_json_get(msg, "time_off_h"));
  const int off_m = WEBAPP_value_to_int(WEBAPP_json_get(msg, "time_off_m"));
  // Checked as on the panel's way: a time that is no time of day is never
  // stored, so it can neither upset the switching nor come back from the
  // file. A point written as it stands saves nothing, and a flood of
  // changes is saved about once a second, the last of them winning.
  CTimeSwitches* switches = Host().TimeSwitches();
  if (switches == nullptr) return 0;
  if (switches->Write_Point(group, index, on_h, on_m, off_h, off_m, mask) == CTimeSwitches::PointWrite::kRefused) {
    refuse(client, kRefusedBadTime, "WEBAPP::on_websock_message - invalid time: %d:%d - %d:%d\n", on_h, on_m, off_h,
           off_m);
  }
  return 0;
}
