// Scenes: a write to the scene address plays a stored list of unit values
// (1..128), stores the current unit values into a scene (129..254) or stops
// every playing scene (255). Each playing scene runs on a thread of its own
// that sends its entries in order, each when its time has come and followed
// by the scene's pause, so several scenes can play at once. A scene thread
// sleeps until its next entry is due; a stop ends the sleep at once.
//
// The player owns its scene threads: each scene number has its slot, joined
// when the scene is called again, at the program's stop (End_For_Stop) and
// at the player's end. A scene plays on while its daemon closes for a
// re-initialisation or a restart. Telegrams, the sender address and the
// monotonic clock come from the daemon host: scene times are intervals,
// never calendar times.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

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

class CScenePlayer {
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

  // What the program's stop cut short.
  struct Ended {
    int scenes = 0;             // scenes stopped before their end
    std::size_t telegrams = 0;  // their entries not sent
  };

  // Telegrams go to routing with origin FROM_SCENED; the host outlives the
  // player.
  CScenePlayer(CDaemonHost& host, CSceneIo io);
  // Ends every playing scene and waits for its thread.
  ~CScenePlayer();
  CScenePlayer(const CScenePlayer&) = delete;
  CScenePlayer& operator=(const CScenePlayer&) = delete;

  // A routed telegram: only a CMD_WRITE to scene_addr (not 0/0/0) is a
  // scene command.
  void On_Telegram(const TelegramRecord& tgm, const uint8_t (&scene_addr)[3]);
  // Starts scene index (0..127) on a thread of its own; 0 when it already
  // plays, the index is out of range, the scenes were ended for the stop
  // or no thread could be started.
  int Call_Scene(int index);
  // Stores the current unit values into scene index; 1 when the file was
  // written.
  int Save_Scene(int index);
  // The body of a scene thread: plays scene index until its last entry is
  // sent, a stop newer than stop_generation arrives or the program's stop
  // ends it (counted for End_For_Stop). Clears the running flag at its end.
  void Play(int index, uint32_t stop_generation);
  // The program's stop: every playing scene ends where it is, its thread is
  // joined, and no scene starts any more (until Reopen): nothing is routed
  // for a scene once it has returned. Says what was cut short since the
  // last call.
  Ended End_For_Stop();
  // A start after the stop: scenes may play again.
  void Reopen();

  int32_t Last_Command() const { return m_last_command.load(); }
  bool Is_Playing(int index) const;
  // Waits until no scene thread runs, at most max_ms (tests).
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
  // Set by End_For_Stop: every scene thread ends, and none starts.
  std::atomic<bool> m_ended{false};
  // What the program's stop cut short, added by the scene threads.
  std::atomic<int> m_ended_scenes{0};
  std::atomic<std::size_t> m_ended_telegrams{0};
  std::mutex m_lock;               // orders the starts and joins of the threads below
  std::thread m_threads[kScenes];  // one slot per scene number, guarded by m_lock
  qv::ThreadEnd m_playing;         // the scene threads counted while they run

  // Ends every scene thread, lets none start, and joins them.
  void end_all();
};
