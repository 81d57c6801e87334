// CQuorvan_ADS: the client's life and the forwarding to it; see
// ads_daemon.h.
#include "bus/ads/ads_daemon.h"

#include "foundation/log.h"
#include "settings/settings.h"

namespace {

bool log_ads(const CDaemonHost& host) { return host.Settings().m_daemon_config.LogAds.load() != 0; }

}  // namespace

CQuorvan_ADS::CQuorvan_ADS(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_ADS) {}

CQuorvan_ADS::~CQuorvan_ADS() { close(); }

int CQuorvan_ADS::start() {
  close();
  const std::shared_ptr<const AdsConfig> config = Host().Settings().m_ads_config.Get();
  if (config->m_use_it == 0) return 0;
  if (log_ads(Host())) log_printf("ADS::new CADS_Linux\n");
  auto client = std::make_shared<CADS_Linux>(Host(), *config, ADS_usable_variables(config->variables), m_plc_port);
  std::atomic_store(&m_client, client);
  return open(1, 1, "ADS");
}

int CQuorvan_ADS::close() {
  log_printf("ADS::close()\n");
  CQuorvan_DAEMOND::close();
  const std::shared_ptr<CADS_Linux> client = std::atomic_exchange(&m_client, std::shared_ptr<CADS_Linux>());
  // A worker still busy holds its own reference: the client is freed when
  // the last user lets go of it, and it stays closed meanwhile.
  if (client != nullptr) client->Dispose();
  log_printf("ADS::close() - OK\n");
  return 1;
}

void CQuorvan_ADS::Thread_OnNetvar(TelegramRecord tgm) {
  if (const auto client = Client()) client->OnNetvar(tgm);
}

void CQuorvan_ADS::Thread_Init() {
  if (log_ads(Host())) log_printf("ADS::Thread_Init\n");
  if (const auto client = Client()) client->Thread_Init();
}

void CQuorvan_ADS::Thread_Exit() {
  if (log_ads(Host())) log_printf("ADS::Thread_Exit\n");
  if (const auto client = Client()) client->Thread_Exit();
}

void CQuorvan_ADS::Thread_Cycle() {
  CQuorvan_DAEMOND::Thread_Cycle();
  if (const auto client = Client()) client->Cycle();
}

void CQuorvan_ADS::Thread_OnTimer_1s() {
  CQuorvan_DAEMOND::Thread_OnTimer_1s();
  if (const auto client = Client()) client->OnTimer_1s();
}

void CQuorvan_ADS::Thread_OnTimer_10s() {
  CQuorvan_DAEMOND::Thread_OnTimer_10s();
  if (const auto client = Client()) client->OnTimer_10s();
}
