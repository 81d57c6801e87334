// CQuorvan_SVR_CMD: the trigger test of the entries and the execution of
// one entry; see svr_cmd.h.
#include "services/svr_cmd/svr_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/base_path.h"
#include "foundation/fixed_text.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "foundation/release.h"
#include "services/command_texts/command_texts.h"
#include "settings/settings.h"

namespace {

// A reply is waited for one second and dropped; at the older release the
// socket was closed without being shut down first.
const TextSend kSend{"SVR_CMD::", "TCP - error send", kTextConnectTimeoutMs, 1000, !qv::kRelease5308};

// A command file larger than this is no command text.
constexpr off_t kMaxFileSize = 1024 * 1024;

// An entry that takes part in the trigger test: at the older release a
// switched-off entry still did.
bool takes_part(const SvrCmdEntry& e) { return qv::kRelease5308 || e.m_use_it != 0; }

}  // namespace

CQuorvan_SVR_CMD::CQuorvan_SVR_CMD(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_SVR_CMD) {
  Use_Send_Stage({"the server commands", "their host"});
}

int CQuorvan_SVR_CMD::start() {
  close();
  const auto config = Host().Settings().m_svr_cmd_config.Get();
  std::shared_ptr<Run> run;
  if (config->m_use_it != 0) {
    run = std::make_shared<Run>();
    run->entries = config->entries;
    run->config_dir = Host().Settings().Config_Path("");
  }
  {
    std::lock_guard<std::mutex> lock(m_pending_lock);
    m_pending = run;
  }
  if (!run) {
    Stay_Closed("m_use_it=0");
    return 0;
  }
  m_reached = true;
  return open(1, 0, "SVR_CMD");
}

void CQuorvan_SVR_CMD::Thread_Init() {
  std::shared_ptr<const Run> run;
  {
    std::lock_guard<std::mutex> lock(m_pending_lock);
    run = m_pending;
  }
  // Every start begins with each entry's previous value at 0.
  m_entries.clear();
  m_config_dir.clear();
  if (!run) return;
  for (const SvrCmdEntry& e : run->entries) m_entries.push_back(Entry{e, 0.0});
  m_config_dir = run->config_dir;
}

bool CQuorvan_SVR_CMD::For_Line(const TelegramRecord& tgm) const {
  if (tgm.cmd != CMD_WRITE || tgm.from == FROM_UPDATE_INTERN) return false;
  std::shared_ptr<const Run> run;
  {
    std::lock_guard<std::mutex> lock(m_pending_lock);
    run = m_pending;
  }
  if (!run) return false;
  for (const SvrCmdEntry& e : run->entries)
    if (takes_part(e) && EibUnit_Match(e.eib_unit, tgm.dst_addr)) return true;
  return false;
}

LineSend CQuorvan_SVR_CMD::Line_Send(const TelegramRecord& tgm) {
  if (tgm.cmd != CMD_WRITE || tgm.from == FROM_UPDATE_INTERN) return LineSend::kSent;
  bool matched = false;
  bool reached = true;
  for (Entry& e : m_entries) {
    if (!takes_part(e.config)) continue;
    EibUnit& unit = e.config.eib_unit;
    if (!EibUnit_Match(unit, tgm.dst_addr)) continue;
    matched = true;
    std::memcpy(unit.Value, tgm.data, sizeof unit.Value);
    const double value = EibUnit_Get_Value(unit);
    if (edge_fires(e.config.m_flanke, e.last_value, value, true) && !Execute(e.config, value)) reached = false;
    e.last_value = value;
  }
  // No entry of its unit: kept across a re-initialisation that took the
  // entry away.
  if (!matched) return LineSend::kNoTarget;
  return reached ? LineSend::kSent : LineSend::kNoLink;
}

bool CQuorvan_SVR_CMD::build_text(const SvrCmdEntry& entry, std::string& text) const {
  const std::string cmd = qv::field_text(entry.m_str_cmd);
  if (entry.m_befehl_aus_datei == 0) {
    text = qv::kRelease5308 ? cmd : unescape_line_breaks(cmd);
    return true;
  }
  // The file lies in the configuration directory: a name that climbs out
  // of it, or a link that leads out, is refused.
  const std::string path = m_config_dir + cmd;
  if (!qv::path_is_plain_relative(cmd)) {
    log_printf("SVR_CMD::error - file outside the configuration directory: %s\n", path.c_str());
    return false;
  }
  const int fd = qv::open_inside(m_config_dir, path, O_RDONLY);
  struct stat st {};
  const bool opened = fd >= 0 && ::fstat(fd, &st) == 0;
  if (!opened || !S_ISREG(st.st_mode)) {
    const char* why = opened ? "not a plain file" : std::strerror(errno);
    if (fd >= 0) ::close(fd);
    log_printf("SVR_CMD::error open file: %s: %s\n", path.c_str(), why);
    return false;
  }
  if (st.st_size <= 0) {
    ::close(fd);
    log_printf("SVR_CMD::error open file: %s, length==0\n", path.c_str());
    return false;
  }
  if (st.st_size > kMaxFileSize) {
    ::close(fd);
    log_printf("SVR_CMD::error open file: %s, too large\n", path.c_str());
    return false;
  }
  text.assign(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd, &text[done], text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(done);
  if (text.empty()) {
    log_printf("SVR_CMD::error open file: %s, length==0\n", path.c_str());
    return false;
  }
  return true;
}

bool CQuorvan_SVR_CMD::Execute(const SvrCmdEntry& entry, double value) {
  std::string text;
  // A text that cannot be built is an error of the configuration (said),
  // not of a host.
  if (!build_text(entry, text)) return true;
  substitute_value(text, value);
  if (entry.m_als_befehl != 0) {
    // The shell reads the line up to its first zero byte; the exit status
    // tells nothing the daemon could act on.
    Host().Platform().Run({"/bin/sh", "-c", text.substr(0, text.find('\0'))}, true);
    return true;
  }
  const bool sent = send_text(kSend, qv::field_text(entry.m_str_ip), text, entry.m_udp != 0, &Cut_Short_Flag());
  // A host reached again: the next pass says what did not reach one.
  if (m_reached.exchange(sent) != sent && sent) Wake_Worker();
  return sent;
}
