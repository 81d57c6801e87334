// The accounting of a line's send stage (send_stage.h): what it counts of
// the telegrams it was given (sent, done, dropped for room, dropped while
// the line was down, dropped because their unit is gone, the writes a
// device refused, what the stop sent and could not send) and the lines that
// say it, each at its pace. The stage decides what becomes of a telegram;
// this says so, in one place for every line.
//
// Threads: the counts from any thread; each line is written without any
// lock held, the stage's included.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "foundation/telegram_writer.h"
#include "foundation/writer_drops.h"

// The words the stage's lines use for the daemon's line: telegrams are
// queued for `line` ("the bus") and wait for `link` ("the bus link").
struct SendStageWords {
  const char* line = "the line";
  const char* link = "the link";
};

class CSendAccount {
 public:
  // The shortest time between two lines that say what a line dropped while
  // it was down: a line with several devices stays up while one of them
  // is away, and would say each drop on its own.
  static constexpr int64_t kDownSayMs = 60000;
  // The shortest time between two lines of a device that say what it
  // refused.
  static constexpr int64_t kLostSayMs = 60000;

  using NowMs = std::function<int64_t()>;
  // name: the daemon's name, the tag of every line (asked at each line);
  // now_ms: the monotonic clock of the lines' intervals.
  CSendAccount(std::function<const char*()> name, SendStageWords words, NowMs now_ms);

  uint64_t Sent() const { return m_sent.load(); }
  uint64_t Done() const { return m_done.load(); }
  uint64_t Dropped_For_Room() const { return m_room.Total(); }

  // The line took a telegram; the stage is done with n more.
  void Count_Sent() { m_sent.fetch_add(1); }
  void Count_Done(uint64_t n = 1) { m_done.fetch_add(n); }

  // A full stage dropped the oldest of writer w; said at once, then once a
  // minute with the count (all: every count now). `limit`: the stage's.
  void Room_Dropped(TelegramWriter w, std::size_t limit);
  void Say_Room_Drops(std::size_t limit, bool all);

  // A line that does not hold dropped a telegram while it was down: said
  // once it is up again (up() asked only then), at most once a minute.
  void Down_Dropped() { m_down_dropped.fetch_add(1); }
  void Say_Down_Drops_If_Up(const std::function<bool()>& up);

  // A telegram dropped because a re-initialisation removed its unit; said
  // by the next Say_No_Target.
  void No_Target() { m_no_target.fetch_add(1); }
  void Say_No_Target();

  // The device (as the lines name it) refused the value written to `addr`
  // for `target` because of `why`: said at once, then once a minute per
  // device with the count.
  void Lost(const std::string& device, const std::string& target, const uint8_t (&addr)[3], const char* why);
  // The counts of refused writes that are due, or all of them.
  void Say_Lost(bool all);
  // When the next count of refused writes is due, in ms from now (0: now);
  // -1 when none waits.
  int64_t Lost_Due_In_Ms() const;
  bool Lost_Unsaid() const { return m_lost_unsaid.load() != 0; }

  // What waited for a device (or the link) went: `sent` of them sent, and
  // `room` older ones were dropped for room meanwhile.
  void Say_Waited(const std::string& link, std::size_t sent, uint64_t room);
  // What a re-initialisation kept for a line that must not send late was
  // dropped: the line was not up within `wait_ms` of the opening.
  void Say_Kept_Dropped(std::size_t n, int64_t wait_ms);
  // A start left the daemon closed: n telegrams dropped, with `why`.
  void Say_Drop_All(std::size_t n, const char* why);

  // The program's stop: a telegram sent, and n not sent.
  void Stop_Sent() { m_stop_sent.fetch_add(1); }
  void Stop_Unsent(std::size_t n = 1) { m_stop_unsent.fetch_add(n); }
  // The stop's account, once the sends are done: says what went and what
  // did not, and false when anything was lost (not sent, or dropped while
  // the line was down and not said yet).
  bool Account_At_Stop();

 private:
  // A device's refused writes.
  struct Refused {
    uint64_t unsaid = 0;
    int64_t said_ms = -1;  // -1: never
    std::string target;    // of the last
  };
  void say_refused(const std::string& device, const std::string& target, uint64_t count) const;

  const std::function<const char*()> m_name;
  const SendStageWords m_words;
  const NowMs m_now_ms;

  std::atomic<uint64_t> m_sent{0};
  std::atomic<uint64_t> m_done{0};
  qv::WriterDrops m_room;  // dropped for room, per writer
  // Dropped while the line was down, not said yet, and when that was last
  // said (the worker's; 0: never).
  std::atomic<uint64_t> m_down_dropped{0};
  int64_t m_down_said_ms = 0;
  std::atomic<uint64_t> m_no_target{0};
  // Refused writes, by device; the total not said yet is read without the
  // lock, so the worker looks only when there is something.
  mutable std::mutex m_refused_lock;
  std::map<std::string, Refused> m_refused;  // guarded by m_refused_lock
  std::atomic<uint64_t> m_lost_unsaid{0};
  std::atomic<std::size_t> m_stop_sent{0};
  std::atomic<std::size_t> m_stop_unsent{0};
};
