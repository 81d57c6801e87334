/*
 * Turns routed telegrams into log records through the channels and keeps them in a queue under
 * m_lock, which the worker's Cycle hands to CLogStore when the minute or hour ticks request a
 * commit or flush. It also answers the panels' info, clear, transfer and SQL messages and imports
 * the record files. Start must come before ThreadInit: it sets the database path, loads the
 * channels and raises m_setting_up, which ThreadInit clears once set-up and import are done. The
 * start delay counts down in OnTimer1s, and a large trim runs over many cycles through
 * m_trim_upto.
 */
#include "services/logd/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "foundation/bytes.h"
#include "foundation/client_messages.h"
#include "foundation/inifile.h"
#include "foundation/log.h"
#include "foundation/saturate.h"
#include "services/log_tables/log_record_io.h"

namespace {

constexpr char kDatabaseFile[] = "quorvan.db";
constexpr char kLogFile[] = "quorvan.log";
constexpr char kImportDir[] = "import_log/";
constexpr char kImportIni[] = "import.ini";

// Saturates a 64-bit count or size into the 4-byte fields of the info reply, e.g. a
// 5000000000-byte file is sent as 2147483647.
int32_t clamp32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

CLogger::CLogger(CDaemonHost& host) : m_host(host), m_clock(host.Clock()), m_store(host.Clock()) {}

void CLogger::Send(int32_t typ, std::size_t len, const void* data, int32_t sock) {
  m_host.SendToClients(typ, static_cast<int32_t>(len), data, sock);
}

std::string CLogger::ImportDir() const { return GetSetup().config_dir + kImportDir; }

CLogger::Setup CLogger::GetSetup() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_setup;
}

std::size_t CLogger::QueuedRecords() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_queue.size();
}

// Recording stays off until the setup and the store's path are in place; m_setting_up makes later
// starts and closes return at once until ThreadInit is done.
void CLogger::Start(const LoggingConfig& config, const std::string& config_dir, StartKind kind) {
  m_active = 0;
  m_stop_import = false;
  if (kind == StartKind::kProgramStart) {
    m_start_delay = kStartDelay;
  } else {
    // A restart within the first start's delay ends it.
    m_start_delay = 0;
    SayPassedOver();
  }
  const int64_t now = m_clock.Now();
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Seeds the previous local time with now, so the first tick compares against this start and
    // not against the time of an earlier run.
    m_clock.LocalTime(now, m_prev_local);
    m_channels.Load(config.channels);
    m_setup.config_dir = config_dir;
    m_setup.log_path = config_dir + kLogFile;
    m_setup.max_records = config.MaxRecords;
    m_setup.max_internal_log = config.MaxInternalLog;
    m_setup.max_internal_log_suffix = config.MaxInternalLogSuffix;
  }
  m_store.SetPath(config_dir + kDatabaseFile);
  m_setting_up = 1;
  m_active = 1;
}

int CLogger::Close() {
  {
    // Under the lock: a tick that runs the channels sees recording off or
    // comes before this. The next start loads the channels afresh, so a
    // record waiting out its write delay is queued now.
    std::lock_guard<std::mutex> lock(m_lock);
    m_active = 0;
    m_channels.QueueFired(m_queue);
    EnforceCapLocked();
  }
  // A close within the program's start delay (a stop, an import still
  // running) says what the delay passed over until now.
  SayPassedOver();
  // Nothing queued, nothing to lose: the database is not even opened (on a
  // full disk that could fail for no record at all).
  if (QueuedRecords() == 0) return 1;
  // On failure WriteRecords has put the records back in the queue, so the count logged below
  // includes them.
  if (WriteRecords() == 1) return 1;
  // A restart keeps them for the next flush; a stop loses them.
  log_printf("LOGD::close - %zu records not written to the database\n", QueuedRecords());
  return 0;
}

void CLogger::ThreadInit(const std::function<void()>& take_routed) {
  // A missing file is created and an existing one brought up to date; LimitRecords then sets the
  // trim boundary that later cycles delete toward.
  if (!file_exists(m_store.Path().c_str())) {
    CreateDatabase();
  } else {
    m_store.UpdateDatabase();
  }
  LimitRecords();
  ImportFiles(take_routed);
  m_setting_up = 0;
}

void CLogger::OnNetvar(const TelegramRecord& t) {
  if (m_active.load() == 0) return;
  // Only responses and writes are recorded, and never the internal updates.
  if (t.cmd != CMD_RESPONSE && t.cmd != CMD_WRITE) return;
  if (t.from == FROM_UPDATE_INTERN) return;
  const int64_t now = m_clock.Now();
  LogRecord rec;
  std::lock_guard<std::mutex> lock(m_lock);
  // During the start delay a watched telegram is only counted; the count is under the same lock
  // that SayPassedOver swaps it out with.
  if (m_start_delay.load() > 0) {
    if (m_channels.Watches(t)) ++m_passed_over;
    return;
  }
  if (m_channels.OnTelegram(t, now, rec)) {
    m_queue.push_back(rec);
    EnforceCapLocked();
  }
}

void CLogger::OnTimer1s(bool worker_running) {
  int32_t delay = m_start_delay.load();
  // Decrements without going below zero, and delay keeps the value before the decrement, so delay
  // == 1 means this tick brought it to zero and the activation line is said once, even if a
  // restart sets it to 0 meanwhile.
  while (delay > 0 && !m_start_delay.compare_exchange_weak(delay, delay - 1)) {
  }
  if (delay == 1) {
    log_printf("LOGD::Logger activated\n");
    SayPassedOver();
  }
  if (!worker_running || m_active.load() == 0 || m_start_delay.load() > 0) return;

  const int64_t now = m_clock.Now();
  std::tm local{};
  m_clock.LocalTime(now, local);
  std::lock_guard<std::mutex> lock(m_lock);
  // A close may have taken the fired records meanwhile.
  if (m_active.load() == 0) return;
  // m_prev_local is replaced only after the tick, so the channels get both the previous and the
  // current local time.
  m_channels.OnTick(now, local, m_prev_local, m_queue);
  EnforceCapLocked();
  m_prev_local = local;
}

void CLogger::SayPassedOver() {
  uint64_t passed = 0;
  {
    // Counted under the lock: every telegram that met the delay is in it.
    std::lock_guard<std::mutex> lock(m_lock);
    std::swap(passed, m_passed_over);
  }
  if (passed == 0) return;
  log_printf_at(qv::LogPriority::kNotice,
                "LOGD::start delay - %llu telegrams for log channels in the first %d s not recorded\n",
                static_cast<unsigned long long>(passed), kStartDelay);
}

void CLogger::OnTimer60s(bool worker_running) {
  if (!worker_running) return;
  const std::size_t queued = QueuedRecords();
  // More than kFlushThreshold queued asks for a full flush (write and record cap), fewer only for
  // a commit; the minute tick then wakes the worker.
  if (queued > kFlushThreshold) {
    m_flush_request = 1;
  } else if (queued > 0) {
    m_commit_request = 1;
  }
}

void CLogger::OnTimer1h(bool worker_running) {
  if (worker_running) m_flush_request = 1;
}

// One task per cycle: a flush outranks a commit, and one trim step runs only when neither is asked
// for; a flush also covers a pending commit, hence its request is cleared first.
void CLogger::Cycle() {
  if (m_flush_request.load() != 0) {
    m_commit_request = 0;
    WriteRecords();
    LimitRecords();
    m_flush_request = 0;
  } else if (m_commit_request.exchange(0) != 0) {
    WriteRecords();
  } else if (TrimPending()) {
    TrimStep();
  }
}

void CLogger::EnforceCapLocked() {
  if (m_queue.size() <= kMaxQueued) return;
  // The drop goes below the cap by kDropChunk so the next records do not hit it again at once: a
  // queue one over the cap loses kDropChunk + 1 records, never more than it holds.
  const std::size_t drop = std::min(m_queue.size(), m_queue.size() - kMaxQueued + kDropChunk);
  m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(drop));
  log_printf("LOGD::record queue full, %zu oldest records dropped\n", drop);
}

// Suffix 0 counts hours, 2 weeks and any other value days, e.g. max_internal_log 3 with suffix 2
// gives 3 * 604800 = 1814400 s; a span of 0 means no deletion by age.
int64_t CLogger::RetentionSpan(const Setup& setup) {
  int64_t unit = 86400;
  if (setup.max_internal_log_suffix == 0) unit = 3600;
  if (setup.max_internal_log_suffix == 2) unit = 604800;
  return static_cast<int64_t>(setup.max_internal_log) * unit;
}

int CLogger::WriteRecords() {
  // Before any Start there is no path and nothing to write; that counts as success.
  if (m_store.Path().empty()) return 1;
  std::vector<LogRecord> batch;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // The whole queue is taken out so the lock is not held during the database write, and
    // telegrams go on queueing meanwhile.
    batch.swap(m_queue);
  }
  const int64_t span = RetentionSpan(GetSetup());
  const int64_t before = m_clock.Now() - span;
  if (m_store.WriteRecords(batch.data(), batch.size(), span > 0 ? &before : nullptr) >= 0) return 1;
  // Nothing was stored: the records go back in front of those that came
  // meanwhile, for the next flush.
  std::lock_guard<std::mutex> lock(m_lock);
  // The failed batch goes in front of the newer records, keeping their order by age.
  batch.insert(batch.end(), m_queue.begin(), m_queue.end());
  m_queue.swap(batch);
  EnforceCapLocked();
  return 0;
}

int CLogger::LimitRecords() {
  const int64_t boundary = m_store.CapBoundary(GetSetup().max_records);
  // A boundary of 0 clears any trim under way, and -1 (the table could not be read) also leaves
  // none and reports 0.
  m_trim_upto = boundary > 0 ? boundary : 0;
  return boundary < 0 ? 0 : 1;
}

int CLogger::TrimStep() {
  const int64_t upto = m_trim_upto.load();
  if (upto <= 0) return 1;
  bool more = false;
  // Each step deletes for at most m_trim_step_ms; while `more` is set m_trim_upto stays, so the
  // next cycle goes on.
  const int64_t deleted = m_store.DeleteUpTo(upto, m_trim_step_ms.load(), more);
  // A failure waits for the next cap.
  if (!more) m_trim_upto = 0;
  return deleted < 0 ? 0 : 1;
}

int CLogger::CreateDatabase() { return m_store.CreateDatabase(); }

int64_t CLogger::CountRecords() { return m_store.CountRecords(); }

void CLogger::OnMessage(int32_t typ, int32_t len, const uint8_t* data, int32_t sock) {
  const bool has_data = data != nullptr && len > 0;
  switch (typ) {
    case netmsg::ReqLogInfo:
      SendLogInfo(sock);
      break;
    case netmsg::Log_Clear:
      ClearLog(sock);
      break;
    case netmsg::Log_Transver:
      // The request is two little-endian int64 values, from at offset 0 and to at offset 8, and
      // its length must equal kTransferRequestSize exactly.
      if (!has_data || static_cast<std::size_t>(len) != kTransferRequestSize) {
        log_printf("LOGD::Log_Transver - wrong length: %d\n", len);
        break;
      }
      TransferRecords(sock, qv::get_i64le(data), qv::get_i64le(data + 8));
      break;
    case netmsg::Log_Sql:
      if (!has_data) {
        log_printf("LOGD::Log_Sql - no statement\n");
        break;
      }
      ExecuteSql(sock, data, len);
      break;
    default:
      break;
  }
}

void CLogger::SendLogInfo(int32_t sock) {
  const int64_t count = CountRecords();
  int64_t size = 0;
  struct stat st {};
  // The size is that of the database file alone, not of a write-ahead log beside it; 0 when it
  // cannot be read.
  if (::stat(m_store.Path().c_str(), &st) == 0) size = static_cast<int64_t>(st.st_size);
  uint8_t payload[kLogInfoSize] = {};
  qv::put_i32le(payload + 0, clamp32(count));
  qv::put_i32le(payload + 4, clamp32(size));
  Send(netmsg::ReqLogInfo_Ok, sizeof payload, payload, sock);
}

void CLogger::ClearLog(int32_t sock) {
  log_printf("LOGD::Log_Clear\n");
  // Recording is off while the files go, so no telegram is queued for the removed table; the queue
  // is then cleared and the new table created before recording resumes and the panel gets the
  // confirmation.
  m_active = 0;
  const std::string log_path = GetSetup().log_path;
  if (!log_path.empty()) ::unlink(log_path.c_str());
  m_store.RemoveDatabase();
  // A trim still under way was bounded by the old table's row ids; the new
  // table numbers its rows from 1 again, so it would delete new records.
  m_trim_upto = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_queue.clear();
  }
  CreateDatabase();
  m_active = 1;
  Send(netmsg::Log_Clear, 0, nullptr, sock);
}

void CLogger::TransferRecords(int32_t sock, int64_t from, int64_t to) {
  Send(netmsg::Log_Transver_Start, 0, nullptr, sock);
  log_printf("LOGD::Log_Transver_Start...\n");
  // Queued records are flushed first, so the transfer includes those logged up to the request.
  WriteRecords();
  std::vector<uint8_t> wire;
  const long rows = m_store.TransferRecords(from, to, [&](const LogRecord* records, std::size_t count) {
    // The buffer is reused across batches and resized to count * kLogRecordSize bytes for each.
    wire.resize(count * kLogRecordSize);
    for (std::size_t i = 0; i < count; ++i) {
      uint8_t one[kLogRecordSize];
      LogRecord_To_Bytes(records[i], one);
      std::memcpy(wire.data() + i * kLogRecordSize, one, kLogRecordSize);
    }
    Send(netmsg::Log_Transver_Data, wire.size(), wire.data(), sock);
  });
  // When the database could not be opened the panel gets the start message but no finish.
  if (rows < 0) return;
  Send(netmsg::Log_Transver_Finished, 0, nullptr, sock);
  log_printf("LOGD::Log_Transver_Finished: %ld records\n", rows);
}

void CLogger::ExecuteSql(int32_t sock, const uint8_t* data, int32_t len) {
  if (data == nullptr || len <= 0) return;
  const auto* text = reinterpret_cast<const char*>(data);
  // The statement ends at the first NUL or after len bytes, so text without a terminator is not
  // read past the message.
  const std::string sql(text, strnlen(text, static_cast<std::size_t>(len)));
  m_store.ExecuteSql(
      sql,
      [&](const std::string& line) {
        log_printf("LOGD::%s\n", line.c_str());
        // size() + 1 sends the terminating NUL with the text.
        Send(netmsg::Log_Sql_Text, line.size() + 1, line.c_str(), sock);
      },
      [&](const std::string& line) { Send(netmsg::Log_Sql_Row, line.size() + 1, line.c_str(), sock); });
}

void CLogger::ImportFiles(const std::function<void()>& take_routed) {
  m_imported = 0;
  std::vector<std::string> names;
  // A folder that cannot be listed imports nothing.
  if (!list_dir_files(ImportDir().c_str(), names)) return;
  for (const std::string& name : names) {
    // The filter file lies in the folder too; it is no record file.
    if (name == kImportIni) continue;
    // Behind the tag: a name somebody chose never reads as a line of ours.
    log_printf("LOGD::import %s\n", name.c_str());
    const int result = ImportFile(name, take_routed);
    if (result == CLogStore::kImportStopped) {
      log_printf_at(qv::LogPriority::kNotice, "LOGD::import of %s stopped, the file is kept for the next start\n",
                    name.c_str());
    }
    // A negative result (no database or the program's stop) ends the loop and leaves the remaining
    // files for later; 0, a file that could not be opened or stored, moves on to the next file.
    if (result < 0) break;
  }
}

int CLogger::ImportFile(const std::string& name, const std::function<void()>& take_routed) {
  const std::string dir = ImportDir();
  CMyIniFileMem ini(dir.c_str(), "", kImportIni);
  // The defaults span the int32 range; the store filters values only when min < max.
  const double min = ini.GetDouble("Global", "Minimum", -2147483648.0);
  const double max = ini.GetDouble("Global", "Maximum", 2147483648.0);

  const std::string path = dir + name;
  // Only plain files: a fifo would block the open, a device never end.
  struct stat st {};
  std::FILE* f = nullptr;
  errno = 0;
  // errno is cleared first so a path that exists but is no plain file is reported as such instead
  // of with an older error.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    log_printf("LOGD::error open file: %s: %s\n", name.c_str(), errno != 0 ? std::strerror(errno) : "not a plain file");
    return 0;
  }
  const int result = m_store.ImportFile(f, min, max, m_clock.Now(), m_imported, m_stop_import, take_routed);
  std::fclose(f);
  if (result != 1) return result;
  if (std::remove(path.c_str()) != 0) log_printf("LOGD::error delete file: %s\n", name.c_str());
  // The bounds in use are written back, so import.ini holds them after the first committed import
  // even when it had none.
  ini.SetDouble("Global", "Minimum", min);
  ini.SetDouble("Global", "Maximum", max);
  ini.Save();
  return 1;
}
