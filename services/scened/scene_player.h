// Scenes: a write to the scene address plays a stored list of unit values
// (1..128), stores the current unit values into a scene (129..254) or stops
// every playing scene (255). Each playing scene runs on a detached thread of
// its own that sends its entries in order, each when its time has come and
// followed by the scene's pause, so several scenes can play at once. A scene
// thread sleeps until its next entry is due; a stop ends the sleep at once.
//
// The player is shared with its scene threads (they hold it by shared_ptr),
// so it outlives every thread it started. Telegrams, the sender address and
// the monotonic clock come from the daemon host: scene times are intervals,
// never calendar times.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/daemon_host.h"
#include "foundation/telegram.h"
#include "foundation/thread_end.h"
#include "settings/scene_timer_files.h"

class EibUnitTable;

// What the player needs besides its host: the scene file and the units.
struct CSceneIo {
  // Reads scene `index` (0-based) into a cleared record.
  std::function<void(int index, Scene& scene)> read;
  // Writes scene `index` back; 1 on success.
  std::function<int(int index, const Scene& scene)> write;
  // The unit table whose current values a store takes.
  const EibUnitTable* units = nullptr;
};

class CScenePlayer : public std::enable_shared_from_this<CScenePlayer> {
 public:
  static constexpr int kScenes = 128;        // scenes that can be played
  static constexpr int32_t kStop = 255;      // the stop command
  // After a send the scene thread pauses the scene's pause and this gap,
  // so entries due together go out at least pause + gap apart.
  static constexpr int kPassGapMs = 20;
  // Bounds of the times read from the scene file: a pause of minutes or an
  // entry due in days is a typing error, and NaN or a negative time must not
  // turn into an endless wait.
  static constexpr double kMaxDelaySeconds = 60.0;
  static constexpr double kMaxTimerSeconds = 86400.0;

  // Telegrams go to routing with origin FROM_SCENED; the host outlives
  // every scene thread (the daemons live for the whole run; tests wait for
  // Wait_Idle).
  CScenePlayer(CDaemonHost& host, CSceneIo io);
  CScenePlayer(const CScenePlayer&) = delete;
  CScenePlayer& operator=(const CScenePlayer&) = delete;

  // A routed telegram: only a CMD_WRITE to scene_addr (not 0/0/0) is a
  // scene command.
  void On_Telegram(const TelegramRecord& tgm, const uint8_t (&scene_addr)[3]);
  // Starts scene index (0..127) on a thread of its own; 0 when it already
  // plays, the index is out of range or no thread could be started.
  int Call_Scene(int index);
  // Stores the current unit values into scene index; 1 when the file was
  // written.
  int Save_Scene(int index);
  // The body of a scene thread: plays scene index until its last entry is
  // sent or a stop newer than stop_generation arrives. Clears the running
  // flag at its end.
  void Play(int index, uint32_t stop_generation);

  int32_t Last_Command() const { return m_last_command.load(); }
  bool Is_Playing(int index) const;
  // Waits until no scene thread runs, at most max_ms. Used where the
  // player's surroundings go away (tests).
  bool Wait_Idle(int max_ms) const;

  // Delay and entry time in milliseconds, clamped (NaN gives 0).
  static uint32_t Delay_Ms(double seconds);
  static uint64_t Timer_Ms(double seconds);

 private:
  CDaemonHost& m_host;
  CSceneIo m_io;
  std::atomic<int32_t> m_last_command{-1};
  // Every stop counts up; a scene thread ends when the count differs from
  // the one it started with, so a command right after a stop cannot cancel
  // the stop for threads that were playing.
  std::atomic<uint32_t> m_stop_generation{0};
  std::atomic<uint8_t> m_running[kScenes] = {};
  qv::ThreadEnd m_threads;
};
