// CQuorvan_ADS: the client's life and the forwarding to it; see
// ads_daemon.h.
#include "bus/ads/ads_daemon.h"

#include "foundation/log.h"
#include "settings/settings.h"

namespace {

bool log_ads(const CDaemonHost& host) { return host.Settings().m_daemon_config.LogAds.load() != 0; }

}  // namespace

CQuorvan_ADS::CQuorvan_ADS(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_ADS) {
  Use_Send_Stage({"the PLC", "the PLC connection"});
}

CQuorvan_ADS::~CQuorvan_ADS() { close(); }

int CQuorvan_ADS::start() {
  close();
  const std::shared_ptr<const AdsConfig> config = Host().Settings().m_ads_config.Get();
  if (config->m_use_it == 0) {
    std::atomic_store(&m_variables, std::make_shared<const std::vector<AdsVariable>>());
    Stay_Closed("m_use_it=0");
    return 0;
  }
  if (log_ads(Host())) log_printf("ADS::new CADS_Linux\n");
  auto variables = std::make_shared<const std::vector<AdsVariable>>(ADS_usable_variables(config->variables));
  std::atomic_store(&m_variables, variables);
  auto client = std::make_shared<CADS_Linux>(Host(), *config, *variables, m_plc_port);
  std::atomic_store(&m_client, client);
  return open(1, 1, "ADS");
}

int CQuorvan_ADS::close() {
  log_printf("ADS::close()\n");
  // The base first: at the program's stop its worker sends the writes that
  // wait, through the client.
  const int result = CQuorvan_DAEMOND::close();
  const std::shared_ptr<CADS_Linux> client = std::atomic_exchange(&m_client, std::shared_ptr<CADS_Linux>());
  // A worker still busy holds its own reference: the client is freed when
  // the last user lets go of it, and it stays closed meanwhile.
  if (client != nullptr) client->Dispose();
  log_printf("ADS::close() - OK\n");
  return result;
}

bool CQuorvan_ADS::For_Line(const TelegramRecord& tgm) const {
  return tgm.cmd == CMD_WRITE && ADS_written_address(*std::atomic_load(&m_variables), tgm.dst_addr);
}

bool CQuorvan_ADS::Line_Up() const {
  const auto client = Client();
  return client != nullptr && client->Connected();
}

LineSend CQuorvan_ADS::Line_Send(const TelegramRecord& tgm) {
  // Kept across a re-initialisation that took its variable away.
  if (!ADS_written_address(*std::atomic_load(&m_variables), tgm.dst_addr)) return LineSend::kNoTarget;
  const auto client = Client();
  if (client == nullptr || !client->Connected()) return LineSend::kNoLink;
  // A write the connection did not carry closed it: the telegram waits for
  // the next connection.
  return client->OnNetvar(tgm) ? LineSend::kSent : LineSend::kNoLink;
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
