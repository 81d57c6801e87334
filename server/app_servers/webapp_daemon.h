// The websocket app server: phone and web apps connect over TCP, upgrade to
// a websocket and exchange flat JSON messages (webapp_json.h). An app logs
// in, asks for its pages (the export of the panel controls,
// webapp_export.h) and the unit values, writes values and time-switch
// points, and from then on gets every changed value pushed.
//
// Users: "root" with [Global] "m_str_passwd" of "quorvan_webapp.ini" sees
// everything; every other user sees, reads and writes only what the
// controls of its pages show.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/critical_section.h"
#include "foundation/door_limits.h"
#include "foundation/login_throttle.h"
#include "foundation/login_trust.h"
#include "foundation/login_turn.h"
#include "foundation/peer_lines.h"
#include "server/app_servers/app_server.h"
#include "server/app_servers/webapp_export.h"
#include "settings/network_files.h"

// What a logged-in connection's commands are refused for. Each kind costs
// the user a line a minute at each address, however many connections it
// opens there, with the count of the rest.
enum WebappRefusal : int {
  kRefusedBadMessage,
  kRefusedUnknownCommand,
  kRefusedBadAddress,
  kRefusedBadValue,
  kRefusedUnknownAddress,
  kRefusedAddressNotOnPages,
  kRefusedAddressWithoutPin,
  kRefusedAddressWrongPin,
  kRefusedBadTimer,
  kRefusedTimerNotOnPages,
  kRefusedTimerWithoutPin,
  kRefusedTimerWrongPin,
  kRefusedBadTime,
  kRefusedTooManyAttempts,
  kWebappRefusals
};

// Whether it logged in is the listener's (Logged_In): what it logged in as,
// and may see, is the server's.
struct WebappClient : AppConnection {
  explicit WebappClient(int fd) : AppConnection(fd) {}
  // Guarded by the server's rights lock.
  bool root = false;
  std::string user;                // the user it logged in as
  bool listed = false;             // root, or a user of the list
  std::string pages;               // the user's page list; empty = all pages
  std::vector<int> page_numbers;   // parsed from pages
  int32_t updates = 0;             // 1 once the app asked for values: it gets pushes
  std::atomic<bool> known{false};  // it has logged in once: its lines count for its user
  // The key its lines count under once it is known: the user it last
  // logged in as, wherever it comes from (the connection's own thread).
  std::string lines_key;
  int failed_logins = 0;
};

class CQuorvan_WEBAPP : public CAppServerDaemon {
 public:
  // Logged-in connections: a large building has a wall panel or phone per
  // room, so room for some dozens, shared by user; apps that have not
  // logged in hold slots of their own, far fewer (the web app's row of
  // foundation/door_limits.h, which also gives the time to upgrade and to
  // log in).
  static constexpr int kMaxClients = qv::Door_Limits(qv::Door::kWebApp).connections;
  // Server messages may be longer than what a client may send: the export
  // of a control with all its texts runs to several kilobytes.
  static constexpr std::size_t kMaxServerMessage = 65535;
  // Failed log-ins and wrong PINs on one connection before it is closed;
  // across connections, failures of a source slow its next tries, and
  // failures of a user's password or of a PIN ration the checks of it from
  // anywhere (foundation/login_throttle.h).
  static constexpr int kMaxFailedLogins = 5;

  explicit CQuorvan_WEBAPP(CDaemonHost& host);
  ~CQuorvan_WEBAPP() override;
  int start() override;
  // Also writes the trusted addresses that changed.
  int close() override;
  // Writes the trusted addresses when due.
  void Thread_OnTimer_10s() override;
  void Thread_OnNetvar(TelegramRecord tgm) override;
  // Sends the pass's pushes, rebuilds the export when asked to, then goes
  // on as every app server's cycle does; a request to rebuild the export
  // wakes the worker.
  void Thread_Cycle() override;
  // The panel controls were read again: the export is rebuilt (by the
  // worker; at release 5.308 at once, on the caller's thread). The server
  // calls it after every pass that reads them.
  void Controls_Reread();

  // Rebuilds the export of the panel controls (worker, or the control pass
  // at release 5.308).
  void WEBAPP_read_controls();
  // One text frame of a client; a negative result ends the connection.
  int WEBAPP_on_data_read_server(const std::string& payload, const std::shared_ptr<WebappClient>& client);
  // Sends one text message to a client, or to every logged-in client that
  // may see `addr` when client is null (addr null: every logged-in client).
  // -1 when the message is too long.
  int send_websocket_message(const std::string& text, WebappClient* client, const uint8_t (*addr)[3] = nullptr);

  std::shared_ptr<const WebappExport> Export() const;

  std::atomic<uint8_t> reread{0};
  // How long a command waits for a rebuild of the export in progress before
  // it is served with the export there is.
  static constexpr int kExportWaitMs = 10000;
  // Commands waiting for it now (tests).
  std::atomic<int> export_waiters{0};

 protected:
  std::shared_ptr<AppConnection> New_Connection(int fd) override;
  // The upgrade, then the frames, within the time to upgrade and to log in.
  void Serve(const std::shared_ptr<AppConnection>& conn) override;
  // The trusted addresses that changed are written; false when they cannot
  // be, said: a restart of the program forgets them.
  bool Held_At_Stop() override;

 private:
  int command_auth(const struct WebappMessage& msg, WebappClient& client);
  void command_config(WebappClient& client, const std::string* one_page);
  void command_update(WebappClient& client, bool all, const std::string& cmd);
  // Writes; a negative result ends the connection.
  int command_knx_write(const struct WebappMessage& msg, WebappClient& client);
  int command_clock_write(const struct WebappMessage& msg, WebappClient& client);
  // Whether the client may write what a command names: `access` asks the
  // export with the client's pages and a PIN. What needs a PIN is tried
  // with the one the command carries, slowed down and counted like a
  // log-in, per user and PIN (`pin_name` names the PIN for the throttle,
  // WebappExport::Address_Pin_Name). A refusal is logged
  // as the kind of `refusals` (not on the pages, without a PIN, a wrong
  // PIN) with `what` after its text. 1: allowed, 0: refused, -1: the
  // connection ends (too many wrong or refused PINs, or it went).
  struct WriteRefusals {
    WebappRefusal not_on_pages, without_pin, wrong_pin;
    const char* not_on_pages_text;
    const char* pin_text;
  };
  int client_may_write(const struct WebappMessage& msg, WebappClient& client,
                       const std::function<std::string(const WebappExport&, const std::vector<int>&, bool)>& pin_name,
                       const WriteRefusals& refusals, const std::string& what,
                       const std::function<WebappAccess(const WebappExport&, const std::vector<int>&, bool,
                                                        const std::string&)>& access);
  // Logs the refusal of a logged-in connection's command as a line of its
  // kind (see WebappRefusal). The connection stays: a new one costs no
  // fewer lines.
  void refuse(WebappClient& client, WebappRefusal kind, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
  // Logs the close when a connection's failed log-ins and PINs reach the limit.
  bool too_many_failures(const WebappClient& client, int failed);
  // Counts a wrong or refused PIN of the connection: -1 when it ends for
  // too many, else 0.
  int failed_secret(WebappClient& client);
  bool log_webapp() const;
  // The export is rebuilt: by the worker, or at release 5.308 at once, on
  // this thread.
  void rebuild_export();
  // The kinds of line about a connection's protocol. Until it has logged
  // in, its lines are input from outside like any other: the first of a
  // kind is logged, then one a minute with the count of those left out.
  // Once it has, they count for its user at its address, across all its
  // connections, in the same way.
  enum ClientLine : int {
    kLineBadUpgrade,
    kLineTooLong,
    kLineUnmasked,
    kLineBadControl,
    kLineCloseEvent,
    kLineRead,
    kLineBadMessage,
    kLineNotAuthenticated,
    kLineDelayed,
    kLineAuthPassword,
    kLineAuthUser,
    kLineTooManyFailures,
    kClientLineKinds
  };
  // Keyed by user, whom the list bounds: no bound in all, every user named.
  qv::PeerLines m_lines{kClientLineKinds, qv::PeerLines::kMaxPeers, 60000, nullptr, "not logged", 0};
  qv::PeerLines m_refusals{kWebappRefusals, qv::PeerLines::kMaxPeers, 60000, nullptr, "refused", 0};
  // The key the client's lines count under: "" until it has logged in,
  // then its user's, from whatever address.
  static const std::string& lines_key(const WebappClient& client);
  // Waits for the client's source to have `target` checked
  // (m_login_throttle): kCheck, or kRefused when the target's ration is
  // used up (refused unchecked), or kEnd when the connection ends first.
  qv::LoginTurn wait_secret_turn(WebappClient& client, const std::string& target, CLoginThrottle::Kind kind);
  CLoginTrustFile::Saved save_trust(bool due_only);

  // The settings of this run, taken at start.
  std::shared_ptr<const WebappConfig> m_config = std::make_shared<const WebappConfig>();
  // Every client's user and rights (WebappClient), and its log-in with
  // them: a push never sees a log-in without the rights it brings.
  CCriticalSection m_rights_lock;
  // The guessing at passwords and PINs from every app, for the whole run:
  // the daemon lives as long as the server, and its restarts keep it.
  CLoginThrottle m_login_throttle;
  // The addresses that proved a user's password or a PIN, kept across a
  // restart of the program in a state file of the base directory.
  CLoginTrustFile m_trust{m_login_throttle};
  mutable std::mutex m_export_lock;
  std::shared_ptr<const WebappExport> m_export;  // guarded by m_export_lock
  // A rebuild of the export ended (reread cleared under m_export_lock), or
  // the server closes: a command that waits for the export looks again.
  std::condition_variable m_export_done;
};
