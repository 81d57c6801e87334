// Scene play, store and stop (see scene_player.h).
#include "services/scened/scene_player.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/eis_codec.h"
#include "foundation/log.h"
#include "foundation/saturate.h"
#include "foundation/sleep.h"
#include "settings/unit_table.h"

namespace {

// NaN fails the `> 0.0` test, so it gives 0 like a negative time; a time above `max` is cut to it,
// e.g. 90 s with a 60 s bound gives 60 s.
double clamp_seconds(double seconds, double max) {
  if (!(seconds > 0.0)) return 0.0;  // NaN and negative times
  return seconds > max ? max : seconds;
}

}  // namespace

CScenePlayer::CScenePlayer(CDaemonHost& host, CSceneIo io) : m_host(host), m_io(std::move(io)) {}

CScenePlayer::~CScenePlayer() { end_all(); }

uint32_t CScenePlayer::Delay_Ms(double seconds) {
  // Clamped first, then scaled: 1.5 s gives 1500 ms and NaN gives 0; saturate_cast keeps the
  // product within uint32_t.
  return qv::saturate_cast<uint32_t>(clamp_seconds(seconds, kMaxDelaySeconds) * 1000.0);
}

uint64_t CScenePlayer::Timer_Ms(double seconds) {
  return qv::saturate_cast<uint64_t>(clamp_seconds(seconds, kMaxTimerSeconds) * 1000.0);
}

bool CScenePlayer::Is_Playing(int index) const {
  return index >= 0 && index < kScenes && m_running[index].load() != 0;
}

bool CScenePlayer::Wait_Idle(int max_ms) const { return m_playing.Join(max_ms); }

void CScenePlayer::On_Telegram(const TelegramRecord& tgm, const uint8_t (&scene_addr)[3]) {
  if (tgm.cmd != CMD_WRITE || !Address_Is_Set(scene_addr) || !tgm.IsDestination(scene_addr)) return;
  const double decoded = eis_decode(tgm.eis_typ, tgm.data, 0);
  // The decoded value is truncated toward zero, so 129.9 becomes 129 and stores into scene 0, and
  // 5 plays scene 4. Values below 1 and any value not named here change nothing, not even the last
  // command.
  const int32_t v = qv::saturate_cast<int32_t>(std::trunc(decoded));
  if (v >= 1 && v <= 128) {
    m_last_command = v;
    Call_Scene(v - 1);
  } else if (v >= 129 && v <= 254) {
    m_last_command = v;
    Save_Scene(v - 129);
  } else if (v == kStop) {
    // The count goes up before the wake, so a woken sleeper already sees a generation other than
    // its own and ends.
    m_stop_generation.fetch_add(1);
    qv::wake_stopped_sleepers(&m_stop_generation);
    m_last_command = kStop;
  }
}

int CScenePlayer::Call_Scene(int index) {
  if (index < 0 || index >= kScenes) return 0;
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_ended.load()) {
    log_printf("SCENED::CallScene - cannot start scene %d: %s\n", index + 1, "the scenes were ended for the stop");
    return 0;
  }
  uint8_t idle = 0;
  // The flag is claimed from 0 to 1 in one step, so a second call for a playing scene fails here.
  if (!m_running[index].compare_exchange_strong(idle, 1)) {
    log_printf("SCENE: %d allready running\n", index + 1);
    return 0;
  }
  // The scene's last run has cleared its flag: its thread is at its end.
  std::thread& slot = m_threads[index];
  if (slot.joinable()) slot.join();
  // Taken under the lock before the thread exists, so any stop command that comes after this call
  // ends the new scene.
  const uint32_t generation = m_stop_generation.load();
  // Counted before the thread is made, so Wait_Idle cannot miss it; the catch undoes the count and
  // the claimed flag.
  m_playing.Begin();
  try {
    slot = std::thread([this, index, generation] {
      Play(index, generation);
      m_playing.Leave();
    });
  } catch (const std::system_error& e) {
    log_printf("SCENED::CallScene - cannot start scene %d: %s\n", index + 1, e.what());
    m_playing.Leave();
    m_running[index] = 0;
    return 0;
  }
  return 1;
}

CScenePlayer::Ended CScenePlayer::End_For_Stop() {
  end_all();
  Ended ended;
  ended.scenes = m_ended_scenes.exchange(0);
  ended.telegrams = m_ended_telegrams.exchange(0);
  return ended;
}

void CScenePlayer::Reopen() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_ended = false;
}

void CScenePlayer::end_all() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Set under m_lock, so a Call_Scene that takes the lock afterwards starts nothing.
    m_ended = true;
    for (std::thread& t : m_threads) {
      if (t.joinable()) threads.push_back(std::move(t));
    }
  }
  // No generation bump here: the sleepers wake and their `stopped` test ends them through m_ended.
  qv::wake_stopped_sleepers(&m_stop_generation);
  // Woken, a scene thread ends at once: it only queues its telegrams.
  for (std::thread& t : threads) t.join();
}

void CScenePlayer::Play(int index, uint32_t stop_generation) {
  if (index < 0 || index >= kScenes) return;
  log_printf("SCENED::load: %d...\n", index + 1);
  auto scene = std::make_unique<Scene>();
  // A cleared record with no read function plays nothing, since the first entry with UseIt 0 ends
  // the list.
  Scene_Clear(*scene);
  if (m_io.read) m_io.read(index, *scene);
  const CClock& clock = m_host.Clock();
  const uint64_t start = static_cast<uint64_t>(clock.MonotonicMs());
  const uint32_t pause = Delay_Ms(scene->Delay);

  uint8_t sender[3] = {0, 0, 0};
  m_host.SenderAddress(sender);

  struct Pending {
    TelegramRecord tgm;
    uint64_t due;
  };
  std::vector<Pending> pending;
  pending.reserve(kSceneEntries);
  for (const SceneEntry& e : scene->Entry) {
    if (e.UseIt == 0) break;
    if (!EibUnit_Has_Address(e.Unit)) continue;
    Pending item;
    Netvar_From_Value(item.tgm, CMD_WRITE, e.Unit.Addr_Write, sender, e.Value, e.Unit.Eis_Typ);
    item.tgm.from = FROM_SCENED;
    // Times count from the scene's start: with start 1000 ms, timers of 0 and 2 s are due at 1000
    // and 3000.
    item.due = start + Timer_Ms(e.Timer);
    pending.push_back(item);
  }

  const auto stopped = [&] { return m_stop_generation.load() != stop_generation || m_ended.load(); };
  while (!pending.empty() && !m_ended.load()) {
    const uint64_t now = static_cast<uint64_t>(clock.MonotonicMs());
    // The first entry whose time has come goes out, then the pass pauses;
    // with none due it sleeps until the next one is. A stop drops the rest.
    uint64_t wait_ms = static_cast<uint64_t>(pause) + kPassGapMs;
    const auto due = std::find_if(pending.begin(), pending.end(), [&](const Pending& p) { return now >= p.due; });
    if (due != pending.end()) {
      m_host.Route(due->tgm, FROM_SCENED);
      pending.erase(due);
    } else {
      const auto next = std::min_element(pending.begin(), pending.end(),
                                         [](const Pending& a, const Pending& b) { return a.due < b.due; });
      // No entry is due, so next->due is above now and the difference cannot wrap.
      wait_ms = next->due - now;
    }
    // True when a stop or the program's stop ended the sleep: the rest is dropped.
    if (qv::sleep_until(clock, static_cast<int>(wait_ms), &m_stop_generation, stopped)) break;
  }
  // A scene the program's stop cut short (not one a stop command ended).
  if (!pending.empty() && m_ended.load() && m_stop_generation.load() == stop_generation) {
    m_ended_scenes.fetch_add(1);
    m_ended_telegrams.fetch_add(pending.size());
  }

  // Clearing the flag lets Call_Scene claim the number again; it then joins this thread, which
  // only has its log line and Leave left.
  m_running[index] = 0;
  log_printf("SCENED::load: %d finished\n", index + 1);
}

int CScenePlayer::Save_Scene(int index) {
  if (index < 0 || index >= kScenes) return 0;
  log_printf("SCENE::SaveScene: %d\n", index + 1);
  auto scene = std::make_unique<Scene>();
  Scene_Clear(*scene);
  if (m_io.read) m_io.read(index, *scene);
  for (SceneEntry& e : scene->Entry) {
    if (e.UseIt == 0) break;
    if (!EibUnit_Has_Address(e.Unit) || m_io.units == nullptr) continue;
    bool found = false;
    double value = 0.0;
    // Only a unit matched on its write address gives its value; returning false ends the walk at
    // the first such unit.
    m_io.units->For_Each_By_Address(e.Unit.Addr_Write, [&](const EibUnit& u, EibUnitAddressMatch how) {
      if (!how.write) return true;
      found = true;
      value = EibUnit_Get_Value(u);
      return false;
    });
    // An entry with no such unit keeps the value stored before.
    if (found) e.Value = value;
  }
  // Without a write function nothing is stored and the result is 0.
  return m_io.write ? m_io.write(index, *scene) : 0;
}
