// CQuorvan_SCENED: wires the scene player to the settings and the routing
// queue; see scened.h.
#include "services/scened/scened.h"

#include <cstring>

#include "foundation/log.h"
#include "services/scened/scene_player.h"
#include "settings/settings.h"

namespace {

CSceneIo settings_io(CSettings& settings) {
  CSceneIo io;
  io.read = [&settings](int index, Scene& scene) { settings.Read_Scenes(index, &scene, 1); };
  io.write = [&settings](int index, const Scene& scene) { return settings.Write_Scenes(index, &scene, 1); };
  io.units = &settings.m_eib_units;
  return io;
}

}  // namespace

CQuorvan_SCENED::CQuorvan_SCENED(CDaemonHost& host)
    : CQuorvan_DAEMOND(host, FROM_SCENED),
      m_player(std::make_unique<CScenePlayer>(host, settings_io(host.Settings()))) {}

// The worker calls scenes to its last line: it ends before the player goes.
CQuorvan_SCENED::~CQuorvan_SCENED() { close(); }

int CQuorvan_SCENED::start() {
  close();
  m_config = Host().Settings().m_eibd_config.Get();
  m_player->Reopen();
  return open(1, 0, "SCENED");
}

// No start follows: what a playing scene has not sent yet goes nowhere.
bool CQuorvan_SCENED::Held_At_Stop() {
  const CScenePlayer::Ended ended = m_player->End_For_Stop();
  if (ended.scenes == 0) return true;
  log_printf("SCENED::close - %d scenes stopped before their end: %zu telegrams not sent, lost\n", ended.scenes,
             ended.telegrams);
  // A stop cuts a playing scene short as it does the telegrams still on
  // their way: said, but nothing stored was lost, so the stop's status stays.
  return true;
}

void CQuorvan_SCENED::Thread_OnNetvar(TelegramRecord tgm) {
  uint8_t scene_addr[3];
  std::memcpy(scene_addr, m_config->Addr_Scene, sizeof scene_addr);
  m_player->On_Telegram(tgm, scene_addr);
}

int CQuorvan_SCENED::CallScene(int index) { return m_player->Call_Scene(index); }

int CQuorvan_SCENED::SaveScene(int index) { return m_player->Save_Scene(index); }
