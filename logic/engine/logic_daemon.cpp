// CQuorvan_LOGIC: the daemon around the logic engine; see logic_daemon.h.
#include "logic/engine/logic_daemon.h"

#include <string>
#include <vector>

#include "foundation/log.h"

// When register_blocks is null, no block class is registered here, and the factory keeps only what
// callers add through Engine().Factory() before start.
CQuorvan_LOGIC::CQuorvan_LOGIC(CDaemonHost& host, const CSettings& settings, RegisterBlocksFn register_blocks)
    : CQuorvan_DAEMOND(host, FROM_LOGIC), m_engine(host, settings) {
  if (register_blocks != nullptr) register_blocks(m_engine.Factory());
}

CQuorvan_LOGIC::~CQuorvan_LOGIC() { close(); }

int CQuorvan_LOGIC::start() {
  // The worker is stopped and the old blocks deleted before Start builds the new list, so no
  // worker pass sees a half-built list; open then starts the worker on the fresh blocks.
  close();
  m_engine.Start();
  return open(1, 1, "LOGIC_GUI");
}

// Each close replaces the list, so Held_At_Stop reports only what the most recent close failed to
// write.
void CQuorvan_LOGIC::Close_Own() { m_unsaved = m_engine.Stop(); }

// A restart keeps them in memory for the next save; a stop loses them.
bool CQuorvan_LOGIC::Held_At_Stop() {
  for (const std::string& file : m_unsaved)
    log_printf("LOGIC_GUI::close - %s not saved, its values are lost\n", file.c_str());
  // Any unsaved file makes this false, which fails the close.
  return m_unsaved.empty();
}

void CQuorvan_LOGIC::Thread_OnNetvar(TelegramRecord tgm) {
  m_engine.OnNetvar(tgm);
  wake_tick_for_propagation();
}

void CQuorvan_LOGIC::Thread_ON_DATA_READ_SERVER(int32_t typ, int32_t len, const uint8_t* data, int32_t /*sock*/) {
  m_engine.OnClientMessage(typ, len, data);
  wake_tick_for_propagation();
}

void CQuorvan_LOGIC::Thread_Cycle() {
  Host().WatchdogTick(WatchdogSwitch::LogicGui);
  CQuorvan_DAEMOND::Thread_Cycle();
}

void CQuorvan_LOGIC::Thread_OnTimer_10ms() {
  // Called even while the worker is stopped, because the start-delay countdown runs regardless;
  // only the block passes depend on worker_runs().
  m_engine.OnTimer_10ms(worker_runs());
  wake_tick_for_propagation();
}

void CQuorvan_LOGIC::Thread_OnTimer_100ms() {
  // Without the worker, the 100 ms and 1 s passes have nothing to do.
  if (!worker_runs()) return;
  m_engine.OnTimer_100ms();
  wake_tick_for_propagation();
}

void CQuorvan_LOGIC::Thread_OnTimer_1s() {
  if (!worker_runs()) return;
  m_engine.OnTimer_1s();
  wake_tick_for_propagation();
}

void CQuorvan_LOGIC::RefreshInputs() {
  if (!worker_runs()) return;
  m_engine.RefreshInputs();
  wake_tick_for_propagation();
}
