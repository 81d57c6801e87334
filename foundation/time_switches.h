// The time switches as the server core and the web app reach them: a
// re-initialisation loads their state and programs, the web app reads the
// programs and sets a switch point. The daemon that runs them registers
// itself with its host; nobody else holds its table.
#pragma once

struct TimerProgram;

class CTimeSwitches {
 public:
  virtual ~CTimeSwitches() = default;

  // The channel states from their state file, then the programs from the
  // timer file (a re-initialisation loads in this order).
  virtual void LoadTimerState() = 0;
  virtual void LoadTimers() = 0;
  // A copy of program p; false for p outside the table.
  virtual bool Copy_Program(int p, TimerProgram& out) const = 0;
  // Sets the on and off time and the weekdays of channel c of program p;
  // false (and nothing changes) for an index or a time that is none.
  virtual bool Set_Point(int p, int c, int on_hour, int on_minute, int off_hour, int off_minute, int weekdays) = 0;
  // Writes program p into the timer file, reloads and sends the file to
  // every panel.
  virtual void SaveTimer(int p) = 0;
};
