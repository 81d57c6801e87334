// CQuorvan_LOGD: the daemon side of the telegram logger; see logd.h.
#include "services/logd/logd.h"

#include "settings/settings.h"

CQuorvan_LOGD::CQuorvan_LOGD(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_LOGD), m_logger(host) {
  // Telegrams only become records in memory: they wait for the end of a
  // cycle instead of waking the worker one by one.
  m_wake_on_netvar = false;
}

// Daemons live for the whole run; one that a test destroys stops its worker
// before the logger goes.
CQuorvan_LOGD::~CQuorvan_LOGD() { CQuorvan_DAEMOND::close(); }

int CQuorvan_LOGD::start() {
  if (m_logger.SettingUp()) return 1;
  close();
  m_logger.Start(*Host().Settings().m_logging_config.Get(), Host().Settings().Config_Path(nullptr), start_kind());
  const int opened = open(1, 1, "LOGD");
  if (opened == 0) m_logger.NoWorker();
  return opened;
}

// Only the daemon's first start passes over what is routed in its first
// seconds; every later one follows a close and records at once.
CLogger::StartKind CQuorvan_LOGD::start_kind() const {
  return First_Start() ? CLogger::StartKind::kProgramStart : CLogger::StartKind::kRestart;
}

// The database's set-up and the import run in the worker's init, the
// import inside one transaction. A re-initialisation or the logger's own
// restart lets them go on, from the start that began them to their end, so
// no close can find the worker in them and leave the logger closed: the
// worker keeps its queue open, takes what is routed during the import
// between its records and records it once it is done. The program's stop
// ends the import before its next record, and the close goes on as any
// other.
int CQuorvan_LOGD::close() {
  if (Close_Kind() == CloseKind::kStop) {
    m_logger.StopImport();
  } else if (m_logger.SettingUp()) {
    return 1;
  }
  const int closed = CQuorvan_DAEMOND::close();
  const int written = m_logger.Close();
  return closed == 1 && written == 1 ? 1 : 0;
}

void CQuorvan_LOGD::Thread_ON_DATA_READ_SERVER(int32_t typ, int32_t len, const uint8_t* data, int32_t sock) {
  m_logger.OnMessage(typ, len, data, sock);
}

void CQuorvan_LOGD::Thread_OnNetvar(TelegramRecord tgm) { m_logger.OnNetvar(tgm); }

void CQuorvan_LOGD::Thread_Init() {
  m_logger.ThreadInit([this] { Take_Routed(); });
}

void CQuorvan_LOGD::Thread_Cycle() {
  CQuorvan_DAEMOND::Thread_Cycle();
  m_logger.Cycle();
}

void CQuorvan_LOGD::Thread_OnTimer_1s() { m_logger.OnTimer1s(m_thread_running.load() != 0); }

void CQuorvan_LOGD::Thread_OnTimer_60s() {
  m_logger.OnTimer60s(m_thread_running.load() != 0);
  if (m_logger.FlushRequested() || m_logger.CommitRequested()) Wake_Worker();
}

void CQuorvan_LOGD::Thread_OnTimer_1h() {
  m_logger.OnTimer1h(m_thread_running.load() != 0);
  if (m_logger.FlushRequested()) Wake_Worker();
}
