// The time a block works with, from its list's host clock (a block outside
// a list sees the epoch): the monotonic clock for intervals, the wall clock
// for stamps, the local time for calendar work.
#pragma once

#include <cstdint>
#include <ctime>

#include "logic/engine/logic_block_list.h"
#include "logic/engine/logic_control.h"

inline int64_t block_mono_ms(const CLogic_GUI_Control& block) {
  return block.List() != nullptr ? block.List()->Host().Clock().MonotonicMs() : 0;
}

inline int64_t block_now(const CLogic_GUI_Control& block) {
  return block.List() != nullptr ? block.List()->Host().Clock().Now() : 0;
}

inline std::tm block_local_now(const CLogic_GUI_Control& block) {
  std::tm tm{};
  if (block.List() != nullptr) block.List()->Host().Clock().LocalNow(tm);
  return tm;
}
