// Scenes and time-switch programs: the records the scene and time-switch
// daemons work on, and the readers and writers of "quorvan_scene.ini" and
// "quorvan_timers.ini". A time-switch program also travels whole to the
// panels (client message 125), so its 5788-byte image below is a wire format,
// written field by field at fixed offsets and the same on every board.
//
// The scene file is opened anew for every read and write; the timer file is
// held in memory by the settings object and these functions work on that
// copy, which the caller guards and saves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "settings/eib_unit.h"

class CMyIniFileMem;
class EibUnitTable;

inline constexpr char kSceneFileName[] = "quorvan_scene.ini";
inline constexpr char kTimersFileName[] = "quorvan_timers.ini";

// ------------------------------------------------------------------ scenes

inline constexpr int kSceneEntries = 64;
inline constexpr std::size_t kSceneNameLength = 64;  // characters the file's "Name" keeps
inline constexpr double kSceneDefaultDelay = static_cast<double>(0.1f);

struct SceneEntry {
  EibUnit Unit;   // resolved by name from the unit table when read
  int32_t UseIt;  // 0 ends the entry list
  double Timer;   // seconds after the start of the scene
  double Value;   // the value sent
};

// In memory only; the file is the format.
struct Scene {
  char Name[kSceneNameLength + 1];  // always terminated
  double Delay;                     // seconds of pause after each send
  SceneEntry Entry[kSceneEntries];
};

// Every field zero, units cleared.
void Scene_Clear(Scene& scene);

// ---------------------------------------------------------- time switches

inline constexpr int kTimerPrograms = 32;
inline constexpr int kTimerChannels = 8;
inline constexpr std::size_t kTimerProgramSize = 5788;
inline constexpr std::size_t kTimerCaptionSize = 255;  // terminator included
inline constexpr int kTimerMonths = 12;
inline constexpr int kTimerMonthDays = 31;

// Byte offsets of the wire image.
namespace timer_program_offset {
inline constexpr std::size_t UseIt = 0;
inline constexpr std::size_t UseYearTimer = 4;
inline constexpr std::size_t Caption = 8;
inline constexpr std::size_t Time_On = 264;
inline constexpr std::size_t Time_Off = 360;
inline constexpr std::size_t Send_Zykl = 456;
inline constexpr std::size_t Send_Zykl_Off = 488;
inline constexpr std::size_t Caption_On_Off = 520;
inline constexpr std::size_t Eib_Value = 2560;
inline constexpr std::size_t Eib_Value_Off = 2624;
inline constexpr std::size_t Use_Off_Value = 2688;
inline constexpr std::size_t Sperre_Inv = 2720;
inline constexpr std::size_t On_Off_Enable = 2752;
inline constexpr std::size_t WeekDays = 2784;
inline constexpr std::size_t Days = 2792;
inline constexpr std::size_t State = 3164;
inline constexpr std::size_t Lock_Active = 3172;
inline constexpr std::size_t Eib_Unit = 3180;
inline constexpr std::size_t Eib_Unit_Sperre = 4484;
}  // namespace timer_program_offset

struct TimerTime {
  int32_t Hour;
  int32_t Minute;
  int32_t Second;
};

struct TimerProgram {
  int32_t UseIt;         // program enabled
  int32_t UseYearTimer;  // obey the day calendar
  char Caption[kTimerCaptionSize];
  TimerTime Time_On[kTimerChannels];
  TimerTime Time_Off[kTimerChannels];
  int32_t Send_Zykl[kTimerChannels];      // resend period in s while on, 0 = none
  int32_t Send_Zykl_Off[kTimerChannels];  // resend period in s while off
  char Caption_On_Off[kTimerChannels][kTimerCaptionSize];
  double Eib_Value[kTimerChannels];      // sent at the on time
  double Eib_Value_Off[kTimerChannels];  // sent at the off time
  int32_t Use_Off_Value[kTimerChannels];
  int32_t Sperre_Inv[kTimerChannels];  // the lock unit works inverted
  int32_t On_Off_Enable[kTimerChannels];
  uint8_t WeekDays[kTimerChannels];  // bit 0 Sunday .. bit 6 Saturday
  uint8_t Days[kTimerMonths][kTimerMonthDays];  // 1 = switches on that day

  // Run-time state of the time-switch daemon; the file does not hold it.
  uint8_t State[kTimerChannels];        // 1 = on
  uint8_t Lock_Active[kTimerChannels];  // 1 = sending blocked

  EibUnit Eib_Unit[kTimerChannels];         // output unit
  EibUnit Eib_Unit_Sperre[kTimerChannels];  // lock unit
};

// Every byte zero, units cleared.
void TimerProgram_Clear(TimerProgram& prog);

// The 5788-byte little-endian image; the padding byte is 0 and text bytes
// after a field's terminator go out as 0.
void TimerProgram_ToBytes(const TimerProgram& prog, uint8_t (&out)[kTimerProgramSize]);

// ---------------------------------------------------------- file access
//
// Unit names are resolved with EibUnitTable::Get_Eib_Unit.
// Fills records[0..count-1] from sections "Scene_<first>".. of the scene
// file at `path`. The caller hands in cleared records. The entry list of a
// scene ends at its first UseIt of 0; later entries keep what the caller put
// there. A missing file or section reads as the defaults. The file is never
// written back. Returns the number of records read (count), 0 for bad
// arguments.
int Read_Scenes(const char* path, const EibUnitTable& units, int first, Scene* records, int count);

// Writes records[0..count-1] into those sections (Name, Delay, then the
// entries up to and including the first UseIt of 0); other sections and
// keys stay as they are. The file is replaced atomically. 1 on success, 0
// when the file could not be written (logged).
int Write_Scenes(const char* path, int first, const Scene* records, int count);

// Fills `prog` from section "Timer_<n>" of the (loaded) timer file. The
// program is not cleared first: a time text shorter than 8 characters keeps
// the time that was there, and the run-time bytes stay.
void Read_Timer(CMyIniFileMem& ini, const EibUnitTable& units, int n, TimerProgram& prog);

// Sets every key of program `n` in section "Timer_<n>"; the caller saves.
void Write_Timer(CMyIniFileMem& ini, int n, const TimerProgram& prog);
