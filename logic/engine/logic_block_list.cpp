// The block list: loading through the factory, the passes over the blocks
// and the propagation of changed outputs to linked inputs.
#include "logic/engine/logic_block_list.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "foundation/atomic_file.h"
#include "foundation/inifile.h"
#include "foundation/log.h"
#include "logic/engine/logic_factory.h"
#include "settings/logic_record.h"
#include "settings/settings.h"

CLogicBlockList::CLogicBlockList(CDaemonHost& host) : m_host(host) {}

// The blocks go first: those that keep files save them as they go.
CLogicBlockList::~CLogicBlockList() { Clear(); }

void CLogicBlockList::Clear() {
  m_index_dirty = true;
  m_ticks_dirty = true;
  m_index.Clear();
  {
    const Batch batch(*this);
    m_blocks.clear();
  }
  m_unit_pool.reset();
}

CLogicBlockList::UnsavedFile CLogicBlockList::UnsavedFile::OnDisk(const std::string& path) {
  UnsavedFile out;
  struct stat st;
  out.existed = ::stat(path.c_str(), &st) == 0;
  out.size = out.existed ? static_cast<int64_t>(st.st_size) : 0;
  out.mtime_ns = out.existed ? static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : 0;
  return out;
}

int CLogicBlockList::SaveStateFile(const std::string& path, const std::string& text, const char* what) {
  auto kept = m_unsaved.find(path);
  if (qv::atomic_write_file(path, text)) {
    if (kept != m_unsaved.end()) {
      m_unsaved.erase(kept);
      log_printf("LOGIC_GUI::%s saved again: %s\n", what, path.c_str());
    }
    return 1;
  }
  if (kept == m_unsaved.end()) {
    log_printf("LOGIC_GUI::%s not saved, its values are kept in memory until a save succeeds: %s\n", what,
               path.c_str());
    kept = m_unsaved.emplace(path, UnsavedFile::OnDisk(path)).first;
  }
  kept->second.text = text;
  kept->second.what = what;
  return 0;
}

CLogicBlockList::Batch::~Batch() {
  if (--m_list.m_batch_depth > 0) return;
  std::map<std::string, BatchedFile> files;
  files.swap(m_list.m_batch);
  for (auto& [path, file] : files) {
    if (file.writable && file.dirty) m_list.SaveStateFile(path, file.content->Text(), file.what);
  }
}

std::shared_ptr<LogicUnitPool> CLogicBlockList::UnitPool() {
  if (!m_unit_pool) m_unit_pool = std::make_shared<LogicUnitPool>();
  return m_unit_pool;
}

CLogic_GUI_Control* CLogicBlockList::Append(std::unique_ptr<CLogic_GUI_Control> block) {
  if (!block) return nullptr;
  block->SetList(this);
  block->m_list_pos = m_blocks.size();
  m_blocks.push_back(std::move(block));
  m_index_dirty = true;
  m_ticks_dirty = true;
  return m_blocks.back().get();
}

bool CLogicBlockList::index_ready() {
  if (!m_indexed) return false;
  if (m_index_dirty && m_index_walks == 0) {
    m_index.Build(*this);
    m_index_dirty = false;
  }
  return !m_index_dirty;
}

void CLogicBlockList::Load(CIniReader& file, const CSettings& settings, const CLogicBlockFactory& factory) {
  m_loaded = false;
  // The old blocks write their files where they loaded them from, and go
  // before the new ones are built.
  Clear();
  m_settings = &settings;
  m_config_dir = settings.Config_Path(nullptr);
  Propagate_Pending = false;
  const int delay_before = VerzAktiv;
  Logic_Realtime = 0;

  // The file is read section by section and each block built as its section
  // comes, so a large file is never held parsed beside its blocks. Blocks
  // are built in section-number order: a section that comes before its
  // turn waits, and the first section of a name counts.
  std::map<int, std::unique_ptr<CMyIniFileMem::Section>> ahead;
  auto rec = std::make_unique<LogicBlockRecord>();  // large: one on the heap serves every section
  const char* path = file.Path().c_str();
  bool global_seen = false;
  bool ended = false;  // a section without UseIt ended the list
  int next = 0;
  const auto build = [&](CMyIniFileMem::Section& section) {
    if (Read_Logic_Control(settings, section, path, *rec) == 0) {
      ended = true;
      ahead.clear();
      return;
    }
    const int n = next++;
    std::unique_ptr<CLogic_GUI_Control> block = factory.Create(rec->Typ);
    if (!block) return;
    rec->Id = n;
    // Some classes read the engine's clock while they load.
    block->SetList(this);
    block->LoadConfig(*rec);
    Append(std::move(block));
  };
  while (auto section = file.NextSection()) {
    if (section->Name() == kLogicGlobalSection) {
      if (!global_seen) Read_Logic_Global(*section, path, Logic_Realtime, VerzAktiv);
      global_seen = true;
      continue;
    }
    const int n = ended ? -1 : Logic_Control_Number(section->Name());
    if (n < next) continue;
    if (n > next) {
      ahead.try_emplace(n, std::move(section));
      continue;
    }
    build(*section);
    while (!ended) {
      const auto it = ahead.find(next);
      if (it == ahead.end()) break;
      const auto waiting = std::move(it->second);
      ahead.erase(it);
      build(*waiting);
    }
  }
  // A file that could not be read to its end gives no blocks, as one that
  // could not be read at all.
  if (file.Failed()) {
    Clear();
    Logic_Realtime = 0;
    VerzAktiv = delay_before;
  }
  if (m_unit_pool) m_unit_pool->EndLoad();
  // Built here, so the first telegram after a (re)load allocates nothing.
  index_ready();
  build_tick_lists();
  m_loaded = true;
}

void CLogicBlockList::Load(const CSettings& settings, const CLogicBlockFactory& factory) {
  CIniReader file(settings.Config_Path(kLogicFileName));
  Load(file, settings, factory);
}

CLogic_GUI_Control* CLogicBlockList::FindById(int id) const {
  for (const auto& block : m_blocks) {
    if (block->Id() == id) return block.get();
  }
  return nullptr;
}

void CLogicBlockList::OnNetvar(const TelegramRecord& t) {
  if (!m_loaded) return;
  if (!index_ready()) {
    on_netvar_plain(t);
    return;
  }
  const uint32_t* a;
  const uint32_t* a_end;
  m_index.Listeners(t.dst_addr, a, a_end);
  const uint32_t* e = m_index.EveryTelegram().data();
  const uint32_t* e_end = e + m_index.EveryTelegram().size();
  ++m_index_walks;
  // Two ascending lists of positions, merged; a block in both is called once.
  while (a != a_end || e != e_end) {
    uint32_t b;
    if (e == e_end || (a != a_end && *a < *e)) {
      b = *a++;
    } else {
      b = *e++;
      if (a != a_end && *a == b) ++a;
    }
    m_blocks[b]->OnNetvar(t);
  }
  --m_index_walks;
}

void CLogicBlockList::on_netvar_plain(const TelegramRecord& t) {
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

void CLogicBlockList::OnStartValues() {
  if (!m_loaded) return;
  for (const auto& block : m_blocks) {
    if (block->KeepsState()) block->OnStartValues();
  }
}

namespace {

bool gets_ticks(const CLogic_GUI_Control& block) {
  return block.Record().Active != 0 && block.Record().ValueSperre == 0.0;
}

}  // namespace

void CLogicBlockList::build_tick_lists() {
  m_tick_10ms.clear();
  m_tick_100ms.clear();
  for (std::size_t b = 0; b < m_blocks.size(); ++b) {
    const unsigned work = m_blocks[b]->TickWork();
    if (work & kLogicTick10ms) m_tick_10ms.push_back(static_cast<uint32_t>(b));
    if (work & kLogicTick100ms) m_tick_100ms.push_back(static_cast<uint32_t>(b));
  }
  m_ticks_dirty = false;
}

std::size_t CLogicBlockList::Blocks_With_Tick(unsigned tick) const {
  std::size_t n = 0;
  for (const auto& block : m_blocks) n += (block->TickWork() & tick) != 0 ? 1 : 0;
  return n;
}

template <class Handler>
void CLogicBlockList::tick_pass(const std::vector<uint32_t>& with_work, Handler handler) {
  if (!m_indexed) {
    for (const auto& block : m_blocks) {
      if (gets_ticks(*block)) handler(*block);
    }
    return;
  }
  if (m_ticks_dirty) build_tick_lists();
  // By index: a handler that appends a block (none does) cannot move the
  // list under the walk.
  for (std::size_t i = 0; i < with_work.size(); ++i) {
    CLogic_GUI_Control& block = *m_blocks[with_work[i]];
    if (gets_ticks(block)) handler(block);
  }
}

void CLogicBlockList::OnTimer_10ms() {
  if (!m_loaded) return;
  tick_pass(m_tick_10ms, [](CLogic_GUI_Control& block) { block.OnTimer_10ms(); });
  if (Logic_Realtime == 1 && Propagate_Pending) {
    Propagate_Pending = false;
    PropagateOutputs();
  }
}

void CLogicBlockList::OnTimer_100ms() {
  if (!m_loaded) return;
  tick_pass(m_tick_100ms, [](CLogic_GUI_Control& block) { block.OnTimer_100ms(); });
  // With immediate propagation a change is pending here only when the
  // nesting limit cut a pass short.
  if ((Logic_Realtime == 0 || Logic_Realtime == 2) && Propagate_Pending) {
    Propagate_Pending = false;
    PropagateOutputs();
  }
}

void CLogicBlockList::OnTimer_1s() {
  if (!m_loaded) return;
  m_seconds = (m_seconds + 1) % kSavePassSeconds;
  m_save_pass = m_seconds == 0;
  const Batch batch(*this);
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

namespace {

void deliver(CLogic_GUI_Control& to, int k, double value) {
  LogicBlockData& rec = to.Record();
  if (rec.ValueIn[k] == value) return;
  rec.ValueIn[k] = value;
  rec.ValueInValid[k] = 1;
  to.DoVKE();
  to.SendBlockState();
}

}  // namespace

void CLogicBlockList::ForwardFrom(CLogic_GUI_Control& from) {
  const std::size_t self = from.m_list_pos;
  if (!index_ready() || self >= m_blocks.size() || m_blocks[self].get() != &from) {
    forward_plain(from);
    return;
  }
  const CLogicBlockIndex::OutLink* links;
  const CLogicBlockIndex::OutLink* links_end;
  m_index.OutLinks(static_cast<uint32_t>(self), links, links_end);
  const std::size_t n = static_cast<std::size_t>(links_end - links);
  if (n == 0) return;
  const CLogicBlockIndex::InputRef* inputs = m_index.Inputs();
  // One cursor per named output (at most 16, one per slot) into its inputs,
  // each in list order; the walk takes the lowest block position among them,
  // so receivers come block by block, and within a block output by output.
  uint32_t cur[kLogicSlots];
  for (std::size_t i = 0; i < n; ++i) cur[i] = links[i].first;
  ++m_index_walks;
  for (;;) {
    uint32_t next = UINT32_MAX;
    for (std::size_t i = 0; i < n; ++i) {
      if (cur[i] != links[i].last && inputs[cur[i]].block < next) next = inputs[cur[i]].block;
    }
    if (next == UINT32_MAX) break;
    CLogic_GUI_Control& to = *m_blocks[next];
    for (std::size_t i = 0; i < n; ++i) {
      if (cur[i] == links[i].last || inputs[cur[i]].block != next) continue;
      // Read once per receiver and output, as the plain walk does: a nested
      // pass may change it while this receiver evaluates.
      const double value = from.Record().ValueOut[links[i].output];
      for (; cur[i] != links[i].last && inputs[cur[i]].block == next; ++cur[i]) {
        if (next != self) deliver(to, inputs[cur[i]].input, value);
      }
    }
  }
  --m_index_walks;
}

void CLogicBlockList::forward_plain(CLogic_GUI_Control& from) {
  const LogicBlockData& rec = from.Record();
  for (std::size_t b = 0; b < m_blocks.size(); ++b) {
    CLogic_GUI_Control* other = m_blocks[b].get();
    if (other == &from) continue;
    for (int j = 0; j < kLogicSlots; ++j) {
      const char* name = rec.EibUnitOut[j].Name;
      if (name[0] == '\0' || name[0] == '#') continue;
      const double value = rec.ValueOut[j];
      for (int k = 0; k < kLogicSlots; ++k) {
        const char* in_name = other->Record().EibUnitIn[k].Name;
        if (in_name[0] == '\0' || in_name[0] == '#') continue;
        if (std::strncmp(in_name, name, kEibUnitNameSize) != 0) continue;
        deliver(*other, k, value);
      }
    }
  }
}

void CLogicBlockList::SendAllBlockStates() {
  if (!m_loaded || !m_host.LogicDebug()) return;
  for (const auto& block : m_blocks) block->SendBlockState();
}

void CLogicBlockList::ApplyBlockUpdate(const uint8_t* payload, std::size_t size) {
  if (size != kLogicBlockRecordSize) return;
  auto update = std::make_unique<LogicBlockRecord>();
  if (!LogicBlockRecord_FromBytes(payload, size, *update)) return;
  CLogic_GUI_Control* block = FindById(update->Id);
  if (block == nullptr) return;
  block->ApplyBlockUpdate(*update);
  // Units stay, but parameters and mode may change whether the class wants
  // every telegram.
  if (!m_index_dirty) m_index.SetEveryTelegram(static_cast<uint32_t>(block->m_list_pos), block->TakesEveryTelegram());
}
