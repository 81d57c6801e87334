// The colour sequence block, RGB (13): drives an RGB light through three
// channel outputs of 0..255. It steps through eight configured colours
// (red x 65536 + green x 256 + blue), holding each for a set time and
// jumping or fading to it, or shows one of them on demand; it works on the
// 10 ms tick.
#pragma once

#include <cstdint>

#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_RGB : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  bool OnNetvar(TelegramRecord t) override;
  void DoVKE() override;
  void OnTimer_10ms() override;
  void OnTimer_1s() override;

 private:
  bool Running() const { return m_prev_run != 0.0; }
  // Colour k (1..8) as red, green, blue.
  void Colour(int k, double (&rgb)[3]) const;
  void ColourStep();
  void FadeStep();

  int m_start_delay = 0;  // seconds
  int m_fade_ms = 0;      // until the next fade step
  int m_hold = 0;         // 10 ms ticks until the next colour
  int m_index = 0;        // 0..7
  double m_prev_select = 0.0;
  double m_prev_run = 0.0;  // the sequence runs while this is not 0
  double m_target[3] = {-1.0, -1.0, -1.0};
  double m_step[3] = {};
  double m_current[3] = {};
};
