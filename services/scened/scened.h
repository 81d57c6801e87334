// The scene daemon: plays, stores and stops scenes on writes to the scene
// address (services/scened/scene_player.h does the work).
// It always runs: its start opens it as "SCENED". A scene that plays goes on
// through a re-initialisation and the daemon's own restart; the program's
// stop ends it where it is, and the close says what it had not sent.
#pragma once

#include <memory>

#include "foundation/daemon.h"
#include "settings/bus_files.h"

class CScenePlayer;

class CQuorvan_SCENED : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_SCENED(CDaemonHost& host);
  ~CQuorvan_SCENED() override;
  int start() override;
  void Thread_OnNetvar(TelegramRecord tgm) override;
  void Thread_Init() override {}
  void Thread_Exit() override {}

  // Plays scene index (0..127) on a thread of its own; stores the current
  // unit values into scene index.
  int CallScene(int index);
  int SaveScene(int index);

 protected:
  bool Held_At_Stop() override;

 private:
  // Its scene threads play across the closes a start follows.
  std::unique_ptr<CScenePlayer> m_player;
  // The KNX settings (the scene address) as taken by start.
  std::shared_ptr<const EibdConfig> m_config = std::make_shared<const EibdConfig>();
};
