// The telegram logger: stores routed telegrams in SQLite and answers the panels' log queries.
// It always runs: its start opens it as "LOGD". The work itself is CLogger's
// (services/logd/logger.h); this class ties it to the daemon's worker, its
// ticks and its start and close.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/client_messages.h"
#include "foundation/daemon.h"
#include "services/log_tables/log_record_io.h"
#include "services/logd/logger.h"

class CQuorvan_LOGD : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_LOGD(CDaemonHost& host);
  ClientMessageIds Served_Messages() const override { return kServed; }
  ~CQuorvan_LOGD() override;

  // From a start until its worker has set up the database and imported
  // the files, start and close return 1 at once; the close at the
  // program's stop ends the import instead (rolled back, its file kept for
  // the next start) and closes. close returns 0 when queued records
  // could not be written (a stop then loses them).
  // Every close is alike to the logger: it writes what it holds. Only the
  // program's first start passes over what is routed in its first seconds.
  int start() override;
  int close() override;
  void Thread_ON_DATA_READ_SERVER(int32_t typ, int32_t len, const uint8_t* data, int32_t sock) override;
  void Thread_OnNetvar(TelegramRecord tgm) override;
  void Thread_Init() override;
  // The cycle writes the records when a flush is requested; the ticks that
  // request it wake the worker, so it sleeps until then. While the record
  // cap deletes in steps it does not pause between them.
  void Thread_Cycle() override;
  int Idle_Wait_Ms() const override { return m_logger.TrimPending() ? 0 : -1; }
  void Thread_OnTimer_1s() override;
  void Thread_OnTimer_60s() override;
  void Thread_OnTimer_1h() override;

  // The flush, the record cap, the table and its size.
  int WriteRecords() { return m_logger.WriteRecords(); }
  int LimitRecords() { return m_logger.LimitRecords(); }
  int CreateDatabase() { return m_logger.CreateDatabase(); }
  int64_t CountRecords() { return m_logger.CountRecords(); }
  // The panels' messages 30, 32, 38 and 390.
  void SendLogInfo(int32_t sock) { m_logger.SendLogInfo(sock); }
  void ClearLog(int32_t sock) { m_logger.ClearLog(sock); }
  void TransferRecords(int32_t sock, int64_t from, int64_t to) { m_logger.TransferRecords(sock, from, to); }
  void ExecuteSql(int32_t sock, const uint8_t* data, int32_t len) { m_logger.ExecuteSql(sock, data, len); }
  // The import folder.
  void ImportFiles() { m_logger.ImportFiles(); }
  int ImportFile(const std::string& name) { return m_logger.ImportFile(name); }
  static void ParseAddress(const char* text, uint8_t (&out)[3]) { Log_Parse_Address(text, out); }
  static bool ReadRecord(std::FILE* f, LogRecord& r) { return Log_Read_Record(f, r); }

  CLogger& Logger() { return m_logger; }

 private:
  static constexpr int32_t kServed[] = {netmsg::ReqLogInfo, netmsg::ReqLogInfo_Ok, netmsg::Log_Clear, netmsg::Log_Transver_Start, netmsg::Log_Transver_Finished, netmsg::Log_Transver, netmsg::Log_Transver_Data, netmsg::Log_Sql_Row, netmsg::Log_Sql_Text, netmsg::Log_Sql};
  // The kind of this start: the one place where the logger asks about its
  // life cycle.
  CLogger::StartKind start_kind() const;

  CLogger m_logger;
};
