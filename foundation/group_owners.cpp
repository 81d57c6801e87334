// See group_owners.h.
#include "foundation/group_owners.h"

namespace qv {

namespace {
// The table is at most this full before it doubles.
constexpr std::size_t kFillNum = 3;
constexpr std::size_t kFillDen = 4;
constexpr std::size_t kFirstSize = 64;

std::size_t slot_of(uint32_t key, std::size_t mask) {
  // Fibonacci hashing spreads neighbouring addresses over the table.
  return static_cast<std::size_t>((key * 2654435769u) >> 8) & mask;
}
}  // namespace

uint32_t GroupOwners::key_of(const TelegramRecord& t) {
  return ((static_cast<uint32_t>(t.dst_addr[0]) << 16) | (static_cast<uint32_t>(t.dst_addr[1]) << 8) | t.dst_addr[2]) +
         1;
}

std::size_t GroupOwners::find(uint32_t key) const {
  const std::size_t mask = m_table.size() - 1;
  std::size_t i = slot_of(key, mask);
  while (m_table[i].key != 0 && m_table[i].key != key) i = (i + 1) & mask;
  return i;
}

void GroupOwners::grow() {
  std::vector<Entry> old;
  old.swap(m_table);
  m_table.assign(old.empty() ? kFirstSize : old.size() * 2, Entry{});
  for (const Entry& e : old)
    if (e.key != 0) m_table[find(e.key)] = e;
}

TelegramWriter GroupOwners::Add(const TelegramRecord& t, TelegramWriter w) {
  if ((m_used + 1) * kFillDen > m_table.size() * kFillNum) grow();
  const uint32_t key = key_of(t);
  Entry& e = m_table[find(key)];
  if (e.key == 0) {
    e.key = key;
    e.owner = w;
    e.count = 0;
    ++m_used;
  }
  ++e.count;
  return e.owner;
}

void GroupOwners::Remove(const TelegramRecord& t) {
  if (m_table.empty()) return;
  const std::size_t mask = m_table.size() - 1;
  std::size_t i = find(key_of(t));
  if (m_table[i].key == 0 || --m_table[i].count != 0) return;
  // Linear probing: the entries after the freed slot move up where their
  // search would pass it, so no search ever stops short of its key.
  m_table[i] = Entry{};
  --m_used;
  for (std::size_t j = (i + 1) & mask; m_table[j].key != 0; j = (j + 1) & mask) {
    const std::size_t home = slot_of(m_table[j].key, mask);
    // j's entry may move to i when i lies on its way from home to j.
    const bool on_the_way = i <= j ? (home <= i || home > j) : (home <= i && home > j);
    if (on_the_way) {
      m_table[i] = m_table[j];
      m_table[j] = Entry{};
      i = j;
    }
  }
}

void GroupOwners::Clear() {
  for (Entry& e : m_table) e = Entry{};
  m_used = 0;
}

}  // namespace qv
