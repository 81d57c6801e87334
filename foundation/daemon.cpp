// The daemon base's life cycle; see daemon.h and daemon_life.h: open, the
// close and what it keeps, and the send stage's part in both.
#include "foundation/daemon.h"

#include <algorithm>
#include <utility>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/sleep.h"

// The send stage's view of the daemon.
class CQuorvan_DAEMOND::StageLine : public CSendStage::Line {
 public:
  explicit StageLine(CQuorvan_DAEMOND& d) : m_d(d) {}
  LineSend Send_One(const TelegramRecord& t) override { return m_d.Line_Send(t); }
  bool Up() const override { return m_d.Line_Up(); }
  bool Holds_While_Down() const override { return m_d.Holds_While_Down(); }
  bool Stopped() const override { return m_d.Stop_Asked(); }
  bool Cut_Short() const override { return m_d.Cut_Short(); }
  std::size_t Lane_Of(const TelegramRecord& t) const override { return m_d.Line_Lane(t); }
  bool Tries_Apart(std::size_t lane) const override { return m_d.Tries_Lane_Apart(lane); }
  LineSend Try(std::size_t lane, const TelegramRecord* t, const CSendStage::TryCut& cut) override {
    return m_d.Try_Lane(lane, t, cut);
  }
  void Work_Ready() override { m_d.Wake_Worker(); }
  bool Stopping() const override { return m_d.m_host->Stopping(); }
  const char* Name() const override { return m_d.m_name.c_str(); }

 private:
  CQuorvan_DAEMOND& m_d;
};

CQuorvan_DAEMOND::CQuorvan_DAEMOND(CDaemonHost& host, int32_t origin) : m_host(&host), m_origin(origin) {}

CQuorvan_DAEMOND::~CQuorvan_DAEMOND() {
  {
    CCriticalSection::Guard g(m_life_lock);
    m_start_pending = false;
    m_stop_request = 1;
  }
  qv::wake_stopped_sleepers(&m_stop_request);
  // The worker uses this object to its last line; it must be gone first.
  if (m_thread.joinable()) m_thread.join();
}

int CQuorvan_DAEMOND::start() { return 1; }

int CQuorvan_DAEMOND::open(uint8_t want_netvars, uint8_t want_server_data, const char* name) {
  m_want_server_data = want_server_data;
  m_want_netvars = want_netvars;
  // A late worker may still read the name; restarts keep the same name, so
  // it is only written when it really changes.
  const char* n = name != nullptr ? name : "";
  if (m_name != n) m_name = n;
  log_printf("%s::open\n", m_name.c_str());
  m_stop_deadline = 0;
  m_cut_short = false;
  m_life.Opened();
  if (m_stage) {
    // What the stage kept waits there for the line.
    m_stage->Set_Limit(Netvar_Limit());
    m_stage->Open();
  }
  const int started = start_thread();
  Tick_Demand_Changed();
  return started;
}

int CQuorvan_DAEMOND::close() {
  if (!m_name.empty()) log_printf("%s::close\n", m_name.c_str());
  // Decided once, here: the worker's exit, the sockets the class hands back
  // and what it held follow this kind, whoever of them comes first.
  const CloseKind kind = m_life.Decide(m_host->Stopping());
  const bool stopping = kind == CloseKind::kStop;
  m_life.Sockets_Close(kind);
  // A device tried apart from the worker is not waited for.
  if (m_stage) m_stage->Stop_Tries();
  // A re-initialisation's close cuts the line's work short at once; the
  // program's stop lets the worker send what waits first.
  if (!stopping) m_cut_short = true;
  bool ended;
  if (m_stage && stopping) {
    // The worker sends what waits until the stop's deadline; it is given
    // that long to end, and a little more.
    const int64_t left = stop_deadline() - m_host->Clock().MonotonicMs();
    const int64_t wait = (left < 0 ? 0 : left > kStopSendMs ? kStopSendMs : left) + kStopWaitMs;
    ended = stop_worker(static_cast<int>(wait), stopping);
  } else {
    ended = stop_worker(kStopWaitMs, stopping);
  }
  // A worker that outlived the wait gives up what it still does on the line.
  m_cut_short = !ended;
  int result = settle_netvars(ended, stopping);
  if (m_stage) {
    if (stopping) {
      // What came after the worker's last look; a worker that has not ended
      // still sends, and what it has not taken is counted.
      if (ended) m_stage->Send_At_Stop(m_host->Clock(), stop_deadline());
      if (!m_stage->Account_At_Stop()) result = 0;
    } else {
      // What waits for the line, and what comes for it while the daemon is
      // closed, waits for the next open.
      m_stage->Keep();
    }
  }
  // Every drop not said yet is said now: none waits for a next minute.
  say_netvar_drops(true);
  Close_Own();
  // A start follows otherwise, and the next run takes what the class held.
  if (stopping && !Held_At_Stop()) result = 0;
  drop_messages();
  return result;
}

void CQuorvan_DAEMOND::Close_Own() {}

bool CQuorvan_DAEMOND::Held_At_Stop() { return true; }

void CQuorvan_DAEMOND::Stay_Closed(const char* why) {
  Drop_Send_Stage(why);
  m_life.Give_Up_Sockets(m_host->Clock().MonotonicMs());
}

// A client's request that the worker did not take is not answered: the
// client asks again. Only what the class serves is counted: every daemon
// that takes client messages is offered every panel message, and most of
// them are none of its business.
void CQuorvan_DAEMOND::drop_messages() {
  std::deque<Network_Msg_Item> dropped;
  {
    CCriticalSection::Guard g(m_msg_lock);
    dropped.swap(m_msg_queue);
    m_msg_bytes = 0;
  }
  const ClientMessageIds served = Served_Messages();
  const std::size_t unanswered = static_cast<std::size_t>(
      std::count_if(dropped.begin(), dropped.end(), [&](const Network_Msg_Item& m) { return served.Contains(m.typ); }));
  if (unanswered != 0) {
    log_printf("DAEMOND::close - %s - %zu client messages not handled: the worker ended before it took them\n",
               m_name.c_str(), unanswered);
  }
}

void CQuorvan_DAEMOND::Use_Send_Stage(SendStageWords words) {
  m_stage_line = std::make_unique<StageLine>(*this);
  m_stage = std::make_unique<CSendStage>(*m_stage_line, words, Netvar_Limit(),
                                         [this] { return m_host->Clock().MonotonicMs(); });
}

void CQuorvan_DAEMOND::Set_Send_Stage_Limit(std::size_t limit) {
  if (m_stage) m_stage->Set_Limit(limit);
}

bool CQuorvan_DAEMOND::For_Line(const TelegramRecord&) const { return true; }
LineSend CQuorvan_DAEMOND::Line_Send(const TelegramRecord&) { return LineSend::kSent; }
bool CQuorvan_DAEMOND::Line_Up() const { return true; }
bool CQuorvan_DAEMOND::Holds_While_Down() const { return true; }

void CQuorvan_DAEMOND::Drop_Send_Stage(const char* why) {
  if (m_stage) m_stage->Drop_All(why);
}

void CQuorvan_DAEMOND::Use_Send_Lanes(std::vector<std::string> devices) {
  if (m_stage) m_stage->Set_Lanes(std::move(devices));
}

std::size_t CQuorvan_DAEMOND::Line_Lane(const TelegramRecord&) const { return 0; }

void CQuorvan_DAEMOND::Lane_Away(std::size_t lane) {
  if (m_stage) m_stage->Lane_Away(lane);
}

void CQuorvan_DAEMOND::Lane_Back(std::size_t lane) {
  if (m_stage && m_stage->Lane_Back(lane)) Wake_Worker();
}

bool CQuorvan_DAEMOND::Lane_Held(std::size_t lane) const { return m_stage && m_stage->Lane_Held(lane); }

bool CQuorvan_DAEMOND::Tries_Lane_Apart(std::size_t) const { return false; }

LineSend CQuorvan_DAEMOND::Try_Lane(std::size_t, const TelegramRecord*, const CSendStage::TryCut&) {
  return LineSend::kNoLink;
}

void CQuorvan_DAEMOND::Lost_Write(const TelegramRecord& tgm, const std::string& target, const char* why) {
  if (m_stage) m_stage->Lost(Line_Lane(tgm), target, tgm.dst_addr, why);
}

int64_t CQuorvan_DAEMOND::stop_deadline() {
  const int64_t host = m_host->StopSendDeadline();
  if (host != 0) return host;
  int64_t own = m_stop_deadline.load();
  if (own == 0) {
    const int64_t mine = m_host->Clock().MonotonicMs() + kStopSendMs;
    own = m_stop_deadline.compare_exchange_strong(own, mine) ? mine : own;
  }
  return own;
}
