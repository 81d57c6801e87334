// Gateways TOR_MF and TOR_TRENNW.
#include "logic/blocks/gateway_blocks.h"

#include <algorithm>
#include <cstring>

#include "foundation/release.h"
#include "foundation/saturate.h"
#include "logic/blocks/unit_write.h"
#include "settings/eib_unit.h"

namespace {

// A lock time in ms; a negative one is no lock time.
int32_t lock_ms(double v) { return std::max(qv::saturate_cast<int32_t>(v), 0); }

void count_down(int32_t& ms) { ms = ms > 10 ? ms - 10 : 0; }

// One value to a unit slot: stored in the block's value bytes, written from
// the server's own address.
void forward(CLogic_GUI_Control& block, double x, int slot) {
  LogicBlockData& rec = block.Record();
  rec.Encode(slot, x);
  LogicBlock_WriteUnit(block, rec.Held(slot));
}

}  // namespace

// ---------------------------------------------------------------- TOR_MF

void CLogic_GUI_Control_TOR_MF::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  OutputCount = std::clamp(qv::saturate_cast<int>(m_rec.Param[0]), 0, kLogicSlots);
  // The lock time also runs right after load.
  LockCount = lock_ms(m_rec.Param[1]);
}

bool CLogic_GUI_Control_TOR_MF::TakesEveryTelegram() const { return lock_ms(m_rec.Param[1]) > 0; }

bool CLogic_GUI_Control_TOR_MF::OnNetvar(TelegramRecord t) {
  const bool matched = CLogic_GUI_Control::OnNetvar(t);
  // Writes pass; responses too unless Param_2 asks for writes only (at
  // release 5.308 only writes pass, always).
  const bool writes_only = qv::kRelease5308 || m_rec.Param[2] != 0.0;
  if (t.cmd != CMD_WRITE && (t.cmd != CMD_RESPONSE || writes_only)) return matched;
  const EibUnit& in0 = m_rec.EibUnitIn[0];
  const EibUnit& out0 = m_rec.EibUnitOut[0];
  if (!EibUnit_Has_Address(in0) || !EibUnit_Has_Address(out0)) return matched;
  if (m_rec.ValueIn[1] != 0.0 || LockCount != 0) return matched;

  LockCount = lock_ms(m_rec.Param[1]);
  if (EibUnit_Match(in0, t.dst_addr)) {
    for (int j = 0; j < OutputCount; ++j) {
      m_rec.ValueOut[j] = m_rec.ValueIn[0];
      forward(*this, m_rec.ValueIn[0], LogicOutSlot(j));
    }
  }
  // Back: out0 as the block holds it (the telegram's value with
  // RereadOutputs, otherwise the last value passed forward).
  if (m_rec.TypLogic != 0 && EibUnit_Match(out0, t.dst_addr)) {
    m_rec.ValueIn[0] = m_rec.ValueOut[0];
    forward(*this, m_rec.ValueOut[0], LogicInSlot(0));
  }
  return matched;
}

void CLogic_GUI_Control_TOR_MF::OnTimer_10ms() {
  CLogic_GUI_Control::OnTimer_10ms();
  if (LockCount > 0) count_down(LockCount);
}

// ---------------------------------------------------------------- TOR_TRENNW

namespace {

constexpr int kRooms = 5;
constexpr int kFirstWall = 5;  // in5 .. in8: the walls between rooms 0|1 .. 3|4

// The other rooms a room's telegram may reach, nearest first.
constexpr int kRoomOrder[kRooms][kRooms - 1] = {
    {1, 2, 3, 4}, {0, 2, 3, 4}, {1, 0, 3, 4}, {2, 1, 0, 4}, {3, 2, 1, 0},
};

}  // namespace

void CLogic_GUI_Control_TOR_TRENNW::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  LockCount = 0;
}

void CLogic_GUI_Control_TOR_TRENNW::Pass(int a, int b) {
  m_rec.ValueOut[b] = m_rec.ValueIn[a];
  const int slot = LogicOutSlot(b);
  m_rec.Encode(slot, m_rec.ValueIn[a]);
  if (!EibUnit_Has_Address(m_rec.Unit(slot))) return;
  LockCount = qv::saturate_cast<int32_t>(m_rec.Param[0]);
  LogicBlock_WriteUnit(*this, m_rec.Held(slot));
}

bool CLogic_GUI_Control_TOR_TRENNW::OnNetvar(TelegramRecord t) {
  const bool matched = CLogic_GUI_Control::OnNetvar(t);
  if (t.cmd != CMD_WRITE) return matched;
  for (int k = 0; k < kRooms; ++k) {
    // The first pass sets the lock time, so a later room whose input also
    // matches is skipped.
    if (LockCount != 0 || !EibUnit_Match(m_rec.EibUnitIn[k], t.dst_addr)) continue;
    if (std::memcmp(m_rec.EibUnitIn[k].Addr_Write, m_rec.EibUnitOut[k].Addr_Write, 3) != 0) Pass(k, k);
    for (int r : kRoomOrder[k]) {
      bool open = true;
      for (int wall = std::min(k, r); wall < std::max(k, r); ++wall) {
        if (m_rec.ValueIn[kFirstWall + wall] != 0.0) open = false;
      }
      if (open) Pass(k, r);
    }
  }
  return matched;
}

void CLogic_GUI_Control_TOR_TRENNW::OnTimer_10ms() {
  CLogic_GUI_Control::OnTimer_10ms();
  count_down(LockCount);
}

