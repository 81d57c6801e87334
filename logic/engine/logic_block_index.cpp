// The listener index of the block list; see logic_block_index.h.
#include "logic/engine/logic_block_index.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "logic/engine/logic_block_list.h"
#include "logic/engine/logic_control.h"
#include "settings/eib_unit.h"
#include "settings/logic_record.h"

namespace {

// The three address bytes become one 24-bit key; for example, {1, 2, 3} gives 0x010203.
uint32_t address_key(const uint8_t (&addr)[3]) {
  return static_cast<uint32_t>(addr[0]) << 16 | static_cast<uint32_t>(addr[1]) << 8 | addr[2];
}

// The key is multiplied, its low 8 bits are dropped, and the mask cuts the result to the
// power-of-two table size.
uint32_t slot_of(uint32_t key, uint32_t mask) { return (key * 2654435761u >> 8) & mask; }

// Every address a telegram can reach the unit by, 0/0/0 left out as no unit
// ever matches it.
void add_unit(std::vector<std::pair<uint32_t, uint32_t>>& out, const EibUnit& unit, uint32_t block) {
  if (Address_Is_Set(unit.Addr_Write)) out.emplace_back(address_key(unit.Addr_Write), block);
  for (const auto& listen : unit.Addr_Listen) {
    if (Address_Is_Set(listen)) out.emplace_back(address_key(listen), block);
  }
}

// The name as forwarding compares it (at most the whole field); empty for
// names that are not linked: unused slots and "#" constants.
std::string_view link_name(const EibUnit& unit) {
  // Names that are empty or start with "#" are not linked, so they take part in no forwarding.
  if (unit.Name[0] == '\0' || unit.Name[0] == '#') return {};
  return std::string_view(unit.Name, strnlen(unit.Name, kEibUnitNameSize));
}

struct NamedInput {
  std::string_view name;
  CLogicBlockIndex::InputRef ref;
};

// This comparator is heterogeneous, so equal_range can search the sorted inputs with a bare
// string_view.
struct ByName {
  bool operator()(const NamedInput& a, const NamedInput& b) const { return a.name < b.name; }
  bool operator()(const NamedInput& a, std::string_view b) const { return a.name < b; }
  bool operator()(std::string_view a, const NamedInput& b) const { return a < b.name; }
};

}  // namespace

void CLogicBlockIndex::Clear() {
  m_slots.clear();
  m_slot_mask = 0;
  m_group_begin.clear();
  m_listeners.clear();
  m_every.clear();
  m_inputs.clear();
  m_out_begin.clear();
  m_out_links.clear();
}

void CLogicBlockIndex::Build(const CLogicBlockList& list) {
  Clear();
  const uint32_t n = static_cast<uint32_t>(list.Size());

  // Addresses. Outputs count whatever RereadOutputs says: a block that gets
  // a telegram it has no use for does nothing with it, so a wider set costs a
  // call and never changes what happens.
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (uint32_t b = 0; b < n; ++b) {
    const CLogic_GUI_Control* block = list.At(b);
    const LogicBlockData& rec = block->Record();
    // The lock unit's addresses reach the block too.
    add_unit(pairs, rec.LockUnit(), b);
    for (int i = 0; i < kLogicSlots; ++i) {
      add_unit(pairs, rec.EibUnitIn[i], b);
      add_unit(pairs, rec.EibUnitOut[i], b);
    }
    // Blocks are visited in rising order, so m_every comes out sorted, which lower_bound in
    // SetEveryTelegram relies on.
    if (block->TakesEveryTelegram()) m_every.push_back(b);
  }
  std::sort(pairs.begin(), pairs.end());
  // Sorting by key and then block, then removing duplicates, lists a block once per address even
  // when several of its units share it. The listeners of each address stay in block order.
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

  std::size_t keys = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i == 0 || pairs[i].first != pairs[i - 1].first) ++keys;
  }
  // The table is a power of two, at least 16 and at least twice the number of keys. It is
  // therefore at most half full, so probing always reaches an empty slot. For example, 20 keys
  // give 64 slots.
  std::size_t size = 16;
  while (size < 2 * keys) size *= 2;
  m_slots.assign(size, Slot{0, 0});
  m_slot_mask = static_cast<uint32_t>(size - 1);
  m_listeners.reserve(pairs.size());
  m_group_begin.reserve(keys + 1);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i == 0 || pairs[i].first != pairs[i - 1].first) {
      const uint32_t group = static_cast<uint32_t>(m_group_begin.size());
      m_group_begin.push_back(static_cast<uint32_t>(m_listeners.size()));
      // Linear probing is used. key_plus_one stores key + 1 so that 0 can mark an empty slot; a
      // 24-bit key plus 1 cannot overflow.
      uint32_t s = slot_of(pairs[i].first, m_slot_mask);
      while (m_slots[s].key_plus_one != 0) s = (s + 1) & m_slot_mask;
      m_slots[s] = Slot{pairs[i].first + 1, group};
    }
    m_listeners.push_back(pairs[i].second);
  }
  // The closing entry lets group + 1 mark the end of the last group.
  m_group_begin.push_back(static_cast<uint32_t>(m_listeners.size()));

  // Names. Inputs are collected in list order and sorted stably by name, so
  // each name's inputs stay in block order, then input order.
  std::vector<NamedInput> named;
  for (uint32_t b = 0; b < n; ++b) {
    const LogicBlockData& rec = list.At(b)->Record();
    for (int k = 0; k < kLogicSlots; ++k) {
      const std::string_view name = link_name(rec.EibUnitIn[k]);
      if (!name.empty()) named.push_back(NamedInput{name, InputRef{b, static_cast<uint8_t>(k)}});
    }
  }
  // A stable sort keeps block order, then input order, within each name.
  std::stable_sort(named.begin(), named.end(), ByName{});
  m_inputs.reserve(named.size());
  // m_inputs follows named's order, so the index range found below addresses m_inputs directly.
  for (const NamedInput& in : named) m_inputs.push_back(in.ref);

  m_out_begin.reserve(n + 1);
  for (uint32_t b = 0; b < n; ++b) {
    m_out_begin.push_back(static_cast<uint32_t>(m_out_links.size()));
    const LogicBlockData& rec = list.At(b)->Record();
    for (int j = 0; j < kLogicSlots; ++j) {
      const std::string_view name = link_name(rec.EibUnitOut[j]);
      if (name.empty()) continue;
      const auto range = std::equal_range(named.begin(), named.end(), name, ByName{});
      // An output whose name no input carries gets no link.
      if (range.first == range.second) continue;
      m_out_links.push_back(OutLink{static_cast<uint32_t>(range.first - named.begin()),
                                    static_cast<uint32_t>(range.second - named.begin()), static_cast<uint8_t>(j)});
    }
  }
  // The closing entry gives the last block its end, as OutLinks reads m_out_begin[block + 1].
  m_out_begin.push_back(static_cast<uint32_t>(m_out_links.size()));
}

void CLogicBlockIndex::Listeners(const uint8_t (&addr)[3], const uint32_t*& begin, const uint32_t*& end) const {
  begin = end = nullptr;
  if (m_slots.empty()) return;
  const uint32_t key = address_key(addr);
  // Probing stops at the first empty slot, which ends a lookup for an address that is not present
  // with an empty range.
  for (uint32_t s = slot_of(key, m_slot_mask); m_slots[s].key_plus_one != 0; s = (s + 1) & m_slot_mask) {
    if (m_slots[s].key_plus_one != key + 1) continue;
    const uint32_t group = m_slots[s].group;
    begin = m_listeners.data() + m_group_begin[group];
    end = m_listeners.data() + m_group_begin[group + 1];
    return;
  }
}

void CLogicBlockIndex::SetEveryTelegram(uint32_t block, bool every) {
  // The list stays sorted without duplicates: a block is inserted only if it is absent and erased
  // only if it is present.
  const auto at = std::lower_bound(m_every.begin(), m_every.end(), block);
  const bool listed = at != m_every.end() && *at == block;
  if (every && !listed) m_every.insert(at, block);
  if (!every && listed) m_every.erase(at);
}

void CLogicBlockIndex::OutLinks(uint32_t block, const OutLink*& begin, const OutLink*& end) const {
  begin = end = nullptr;
  // This also covers an index that was never built (empty m_out_begin) and any block past the last
  // one, which get an empty range.
  if (block + 1 >= m_out_begin.size()) return;
  begin = m_out_links.data() + m_out_begin[block];
  end = m_out_links.data() + m_out_begin[block + 1];
}
