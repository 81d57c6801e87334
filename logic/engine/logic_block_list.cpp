// The block list: loading through the factory, the passes over the blocks
// and the propagation of changed outputs to linked inputs.
#include "logic/engine/logic_block_list.h"

#include <cstdio>
#include <utility>

#include "foundation/inifile.h"
#include "foundation/log.h"
#include "logic/engine/logic_factory.h"
#include "settings/logic_record.h"
#include "settings/settings.h"

CLogicBlockList::CLogicBlockList(CLogicHost& host) : m_host(host) {}

CLogicBlockList::~CLogicBlockList() = default;

void CLogicBlockList::Clear() { m_blocks.clear(); }

CLogic_GUI_Control* CLogicBlockList::Append(std::unique_ptr<CLogic_GUI_Control> block) {
  if (!block) return nullptr;
  block->SetList(this);
  m_blocks.push_back(std::move(block));
  return m_blocks.back().get();
}

void CLogicBlockList::Load(CMyIniFileMem& ini, const CSettings& settings, const CLogicBlockFactory& factory) {
  m_loaded = false;
  Clear();
  Propagate_Pending = false;
  Logic_Realtime = ini.GetInt("Global", "Logic_Realtime", 0);
  VerzAktiv = ini.GetInt("Global", "VerzAktiv", VerzAktiv);

  // The record is large; one on the heap serves every section.
  auto rec = std::make_unique<LogicBlockRecord>();
  for (int n = 0;; ++n) {
    if (Read_Logic_Control(settings, n, ini, *rec) == 0) break;
    std::unique_ptr<CLogic_GUI_Control> block = factory.Create(rec->Typ);
    if (!block) continue;
    rec->Id = n;
    // Some classes read the engine's clock while they load.
    block->SetList(this);
    block->LoadConfig(*rec);
    Append(std::move(block));
  }
  m_loaded = true;
}

void CLogicBlockList::Load(const CSettings& settings, const CLogicBlockFactory& factory) {
  CMyIniFileMem ini(settings.m_main_config.m_base_dir, settings.m_main_config.m_path_config, kLogicFileName);
  Load(ini, settings, factory);
}

CLogic_GUI_Control* CLogicBlockList::FindById(int id) const {
  for (const auto& block : m_blocks) {
    if (block->Id() == id) return block.get();
  }
  return nullptr;
}

void CLogicBlockList::OnNetvar(const TelegramRecord& t) {
  if (!m_loaded) return;
  for (const auto& block : m_blocks) block->OnNetvar(t);
}

void CLogicBlockList::OnCreate() {
  if (!m_loaded) return;
  for (const auto& block : m_blocks) {
    if (block->Record().ValueSperre == 0.0) block->OnCreate();
  }
}

void CLogicBlockList::OnPostCreate() {
  if (!m_loaded) return;
  for (const auto& block : m_blocks) {
    if (block->Record().ValueSperre == 0.0) block->OnPostCreate();
  }
}

namespace {

bool gets_ticks(const CLogic_GUI_Control& block) {
  return block.Record().Active != 0 && block.Record().ValueSperre == 0.0;
}

}  // namespace

void CLogicBlockList::OnTimer_10ms() {
  if (!m_loaded) return;
  for (const auto& block : m_blocks) {
    if (gets_ticks(*block)) block->OnTimer_10ms();
  }
  if (Logic_Realtime == 1 && Propagate_Pending) {
    Propagate_Pending = false;
    PropagateOutputs();
  }
}

void CLogicBlockList::OnTimer_100ms() {
  if (!m_loaded) return;
  for (const auto& block : m_blocks) {
    if (gets_ticks(*block)) block->OnTimer_100ms();
  }
  // With immediate propagation a change is pending here only when the
  // nesting limit cut a pass short.
  if ((Logic_Realtime == 0 || Logic_Realtime == 2) && Propagate_Pending) {
    Propagate_Pending = false;
    PropagateOutputs();
  }
}

void CLogicBlockList::OnTimer_1s() {
  if (!m_loaded) return;
  for (const auto& block : m_blocks) {
    if (gets_ticks(*block)) block->OnTimer_1s();
  }
}

void CLogicBlockList::PropagateOutputs() {
  if (!m_loaded) return;
  ++m_propagate_depth;
  for (std::size_t b = 0; b < m_blocks.size(); ++b) {
    CLogic_GUI_Control* block = m_blocks[b].get();
    bool changed = false;
    for (uint8_t flag : block->Record().OutChanged) changed = changed || flag != 0;
    if (changed) block->ForwardOutputs();
  }
  if (--m_propagate_depth == 0) m_propagate_cut = false;
}

void CLogicBlockList::OutputChanged() {
  if (Logic_Realtime == 2 && m_propagate_depth >= kMaxPropagateDepth) m_propagate_cut = true;
  if (Logic_Realtime == 2 && !m_propagate_cut) {
    PropagateOutputs();
  } else {
    Propagate_Pending = true;
  }
}

void CLogicBlockList::SendAllBlockStates() {
  if (!m_loaded || !m_host.BlockStateWanted()) return;
  for (const auto& block : m_blocks) block->SendBlockState();
}

void CLogicBlockList::ApplyBlockUpdate(const uint8_t* payload, std::size_t size) {
  if (size != kLogicBlockRecordSize) return;
  auto update = std::make_unique<LogicBlockRecord>();
  if (!LogicBlockRecord_FromBytes(payload, size, *update)) return;
  if (CLogic_GUI_Control* block = FindById(update->Id)) block->ApplyBlockUpdate(*update);
}
