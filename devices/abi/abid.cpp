// CQuorvan_ABID: the life of the link, the worker's pass with its poll
// cycle and the periodic republish; see abid.h.
#include "devices/abi/abid.h"

#include "foundation/sleep.h"
#include "settings/settings.h"

namespace {

// The worker's pause before each poll step.
constexpr int kPassMs = 100;
// The message that opens the exchange after a start.
constexpr uint8_t kStartFunction = 0x80;

// Poll requests (F, N) of variants 1 and 2, and the first request of the
// others, which count F up to 0x97.
constexpr uint8_t kPoll12[4][2] = {{0xAE, 0}, {0xAE, 1}, {0xAE, 2}, {0x9E, 0}};
constexpr uint8_t kPoll0First = 0x90;
constexpr int kPoll0Steps = 8;

}  // namespace

CQuorvan_ABID::CQuorvan_ABID(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_ABID) {
  Use_Send_Stage({"the alarm panel", "the panel's line"});
}

CQuorvan_ABID::~CQuorvan_ABID() { close(); }

int CQuorvan_ABID::start() {
  close();
  m_config = Host().Settings().m_abi_config.Get();
  if (m_config->m_fuse_it == 0) {
    Stay_Closed("m_fuse_it=0");
    return 0;
  }
  m_update_seconds = 0;
  m_last_published = 0;
  Reopen_Reset();
  m_time_update = m_config->m_time_update;

  auto link = std::make_shared<CAbi_Comm>([this](const TelegramRecord& t) { Route(t); },
                                          Host().Settings().m_daemon_config.LogAbi);
  link->m_timings = m_timings;
  uint8_t sender[3];
  Host().SenderAddress(sender);
  link->StartReader(m_config->m_typ, sender);
  CSettings& settings = Host().Settings();
  link->Bind([&settings](const char* name, EibUnit& unit) { settings.Get_Eib_Unit(name, unit); });
  std::atomic_store(&m_command_points,
                    std::shared_ptr<const AbiCommands>(std::make_shared<AbiCommands>(link->Commands())));
  link->QueueMessage(kStartFunction, 0);
  std::atomic_store(&m_link, link);
  return open(1, 1, "ABID");
}

int CQuorvan_ABID::close() {
  // The worker first: it queues into the link and opens its port, and at
  // the program's stop it sends what waits for the panel through the
  // reader, which still runs.
  const int result = CQuorvan_DAEMOND::close();
  if (std::shared_ptr<CAbi_Comm> link = std::atomic_exchange(&m_link, std::shared_ptr<CAbi_Comm>())) {
    link->StopReader();
    link->ClosePort();
  }
  m_poll_step = 0;
  return result;
}

void CQuorvan_ABID::Thread_OnNetvar(TelegramRecord tgm) {
  if (std::shared_ptr<CAbi_Comm> link = std::atomic_load(&m_link)) link->OnTelegram(tgm);
}

bool CQuorvan_ABID::For_Line(const TelegramRecord& tgm) const {
  return tgm.cmd == CMD_WRITE && abi_command_address(*std::atomic_load(&m_command_points), tgm.dst_addr);
}

bool CQuorvan_ABID::Line_Up() const {
  const std::shared_ptr<CAbi_Comm> link = std::atomic_load(&m_link);
  return link && link->Up();
}

LineSend CQuorvan_ABID::Line_Send(const TelegramRecord& tgm) {
  const std::shared_ptr<CAbi_Comm> link = std::atomic_load(&m_link);
  if (!link) return LineSend::kNoLink;
  switch (link->SendCommand(tgm)) {
    case AbiSend::kNone:
    case AbiSend::kSent:
      return LineSend::kSent;
    case AbiSend::kFailed:
      return LineSend::kFailed;
    case AbiSend::kNoPoint:
      return LineSend::kNoTarget;
    case AbiSend::kNotSent:
      break;
  }
  return LineSend::kNoLink;
}

void CQuorvan_ABID::Thread_Cycle() {
  const std::shared_ptr<CAbi_Comm> link = std::atomic_load(&m_link);
  if (link && !link->PortOpen() && m_config->CommPort[0] != '\0' && !Stop_Asked() && Reopen_Due()) {
    Reopen_Tried();
    link->OpenPort("ABID::", m_config->CommPort, m_config->m_baudrate);
  }
  qv::sleep_ms(kPassMs);
  poll_step(link.get());
  if (m_time_update.load() != 0 && m_update_seconds.load() >= m_time_update.load()) {
    // Nothing new from the panel since the last republish: nothing to repeat.
    if (link && link->Handled() != m_last_published) {
      link->Republish();
      m_last_published = link->Handled();
    }
    m_update_seconds = 0;
  }
}

void CQuorvan_ABID::poll_step(CAbi_Comm* link) {
  const int variant = m_config->m_typ;
  if (variant == 1 || variant == 2) {
    if (m_poll_step >= 4) {
      m_poll_step = 0;
      return;
    }
    if (link != nullptr) {
      if (link->QueueSize() != 0) return;
      link->QueueMessage(kPoll12[m_poll_step][0], kPoll12[m_poll_step][1]);
    }
    ++m_poll_step;
    return;
  }
  if (m_poll_step >= kPoll0Steps) {
    // A whole cycle: the next period republishes once more.
    m_poll_step = 0;
    if (link != nullptr) link->ResetHandled();
    return;
  }
  if (link == nullptr || link->QueueSize() != 0) return;
  link->QueueMessage(static_cast<uint8_t>(kPoll0First + m_poll_step), 0);
  ++m_poll_step;
}

void CQuorvan_ABID::Thread_OnTimer_1s() {
  CQuorvan_DAEMOND::Thread_OnTimer_1s();
  if (m_time_update.load() != 0) m_update_seconds.fetch_add(1);
}
