// The time switches as the server core and the web app reach them: a
// re-initialisation loads their state and programs, the web app reads the
// programs and writes a switch point. The daemon that runs them registers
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
  // Sets the on and off time and the weekdays of channel c of program p.
  // A point that this changed is saved soon: into the timer file, which is
  // then reloaded and sent to every panel. Changes that come faster than
  // that are saved together, the last state of each point winning.
  enum class PointWrite {
    kRefused,    // an index or a time that is none: nothing changes
    kUnchanged,  // the point was so already: nothing is saved
    kSaving,
  };
  virtual PointWrite Write_Point(int p, int c, int on_hour, int on_minute, int off_hour, int off_minute,
                                 int weekdays) = 0;
};
