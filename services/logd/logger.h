// The telegram logger's logic, apart from the daemon's thread: the record
// queue, the channels, the flush and the panels' log queries and the import.
// CQuorvan_LOGD calls it from its worker (telegrams, messages, init, cycle),
// from the tick thread (1 s, 60 s, 1 h) and from the thread that restarts it
// (start, close). One lock guards the queue and the channels; the store
// orders the database operations itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/telegram.h"
#include "services/logd/log_channels.h"
#include "foundation/clock.h"
#include "foundation/daemon_host.h"
#include "services/logd/log_store.h"
#include "settings/log_record.h"
#include "settings/service_files.h"

class CLogger {
 public:
  // Client messages of the log views.
  static constexpr std::size_t kLogInfoSize = 32;
  static constexpr std::size_t kTransferRequestSize = 16;

  // Seconds after the program's first start before anything is recorded:
  // the answers to a cold start's reads come in a burst. What the delay
  // passes over is counted and said when it ends.
  static constexpr int32_t kStartDelay = 10;
  // More queued records than this make the minute tick ask for a flush
  // with the record cap; fewer are committed by the minute tick alone, so a
  // crash loses at most a minute of records.
  static constexpr std::size_t kFlushThreshold = 10000;
  // The longest one step of the record cap holds the worker: a large trim
  // (a lowered MaxRecords) goes in steps, and the panels' queries and the
  // telegrams are served between them.
  static constexpr int kTrimStepMs = 200;
  // The queue's bound while the database cannot take its records; beyond
  // it the oldest kDropChunk go at once, with one log line.
  static constexpr std::size_t kMaxQueued = 180000;
  static constexpr std::size_t kDropChunk = kMaxQueued / 10;

  // Answers go to the clients and the time comes from the host.
  explicit CLogger(CDaemonHost& host);
  CLogger(const CLogger&) = delete;
  CLogger& operator=(const CLogger&) = delete;

  // From a start until its worker has set up the database (made, brought
  // up to date, capped) and imported the files: the daemon's start and
  // close do nothing meanwhile, but for the program's stop, so that the
  // worker keeps its queue open and records what is routed once it is
  // done. A start whose worker could not be made ends it (NoWorker).
  bool SettingUp() const { return m_setting_up.load() != 0; }
  void NoWorker() { m_setting_up = 0; }
  // The program stops: an import under way, or one the worker has yet to
  // begin, ends before its next record, rolled back, its file kept for the
  // next start. Any thread; the next Start clears it.
  void StopImport() { m_stop_import = true; }

  // The program's first start, or a start after a close (a
  // re-initialisation, the logger's own restart): that one records at
  // once what is routed to it, the telegrams routing held while the
  // logger was closed and those its close kept for the next worker.
  enum class StartKind { kProgramStart, kRestart };
  // The daemon's start after its close: start delay (at the program's
  // start only), channels, paths (config_dir is the configuration
  // directory, ending in "/"), recording on, the set-up under way. The
  // daemon opens its worker afterwards.
  void Start(const LoggingConfig& config, const std::string& config_dir, StartKind kind);
  // The daemon's close once its worker has stopped: recording off, the
  // records the timed channels have fired queued as they stand, flush.
  // 1 when every record is in the database; 0 when some could not be
  // written (logged with their number): they stay queued for the next
  // start, and a stop loses them.
  int Close();

  // Worker. The set-up; take_routed hands what routing queued meanwhile to
  // OnNetvar, so that a long import does not overflow the worker's queue.
  void ThreadInit(const std::function<void()>& take_routed = {});
  void OnNetvar(const TelegramRecord& t);
  // After the cycle's sleep: a requested flush (and the record cap after
  // it) or commit, or else the next step of the record cap.
  void Cycle();
  // The record cap has rows left to delete: the worker should not pause.
  bool TrimPending() const { return m_trim_upto.load() > 0; }
  // For tests: the time one step of the record cap may take (0: one
  // chunk a step).
  void SetTrimStepMs(int ms) { m_trim_step_ms = ms; }
  void SetSqlTimeLimitMs(int ms) { m_store.SetSqlTimeLimitMs(ms); }
  void SetWalWarnBytes(int64_t bytes) { m_store.SetWalWarnBytes(bytes); }
  void OnMessage(int32_t typ, int32_t len, const uint8_t* data, int32_t sock);

  // Tick thread; worker_running says whether the daemon's worker runs.
  void OnTimer1s(bool worker_running);
  void OnTimer60s(bool worker_running);
  void OnTimer1h(bool worker_running);

  // The operations behind the above.
  // Writes the queue to the database and applies the retention. 1 when
  // the queue was written (or there is no database yet), 0 when the
  // database refused it: the records then stay queued for the next flush.
  int WriteRecords();
  // Finds the rows beyond the cap; the worker's cycle then deletes them a
  // step at a time (TrimPending). 1 when the table could be read.
  int LimitRecords();
  int CreateDatabase();
  int64_t CountRecords();
  void SendLogInfo(int32_t sock);
  void ClearLog(int32_t sock);
  void TransferRecords(int32_t sock, int64_t from, int64_t to);
  void ExecuteSql(int32_t sock, const uint8_t* data, int32_t len);
  void ImportFiles(const std::function<void()>& take_routed = {});
  // 1 imported (file deleted), 0 the file stays, -1 the database is
  // unusable (the import stops), CLogStore::kImportStopped the program's
  // stop ended it (nothing of it stored, the file stays).
  int ImportFile(const std::string& name, const std::function<void()>& take_routed = {});

  // State, for the daemon and the tests.
  std::size_t QueuedRecords() const;
  bool Active() const { return m_active.load() != 0; }
  int32_t StartDelay() const { return m_start_delay.load(); }
  bool FlushRequested() const { return m_flush_request.load() != 0; }
  // The minute tick asked for the queue to be committed.
  bool CommitRequested() const { return m_commit_request.load() != 0; }
  long ImportedRecords() const { return m_imported; }
  std::string DatabasePath() const { return m_store.Path(); }
  std::string ImportDir() const;

 private:
  // What Start takes from the settings. A worker that a close could not
  // stop in time may still read it while the next start sets it.
  struct Setup {
    std::string config_dir;
    std::string log_path;
    uint32_t max_records = 1000000;
    int32_t max_internal_log = 0;
    int32_t max_internal_log_suffix = 0;
  };
  Setup GetSetup() const;
  void EnforceCapLocked();
  // One step of the record cap; 0 when it failed (the cap then waits for
  // the next flush).
  int TrimStep();
  void Send(int32_t typ, std::size_t len, const void* data, int32_t sock);
  // Retention span in seconds; 0 or less = none.
  static int64_t RetentionSpan(const Setup& setup);
  // The start delay has ended: what it passed over, in one line.
  void SayPassedOver();

  CDaemonHost& m_host;
  const CClock& m_clock;
  CLogStore m_store;

  std::atomic<uint8_t> m_active{0};
  std::atomic<int32_t> m_start_delay{0};
  std::atomic<uint8_t> m_flush_request{0};   // flush, then the record cap
  std::atomic<uint8_t> m_commit_request{0};  // flush only
  std::atomic<uint8_t> m_setting_up{0};
  std::atomic<bool> m_stop_import{false};
  long m_imported = 0;  // worker only
  std::atomic<int64_t> m_trim_upto{0};  // the record cap deletes the rows up to this id; 0 none
  std::atomic<int> m_trim_step_ms{kTrimStepMs};

  mutable std::mutex m_lock;  // the queue, the channels, the previous local time, the setup, the count below
  std::vector<LogRecord> m_queue;
  CLogChannels m_channels;
  std::tm m_prev_local{};
  Setup m_setup;
  uint64_t m_passed_over = 0;  // telegrams for a channel that the start delay passed over
};
