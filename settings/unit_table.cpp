// Unit table storage and indexes (see unit_table.h).
#include "settings/unit_table.h"

#include <cstring>

namespace {

// Room far beyond what is used goes back (a table that shrank a lot).
template <class T>
void fit(std::vector<T>& v) {
  if (v.capacity() > 2 * v.size() + 64) v.shrink_to_fit();
}

}  // namespace

// The chains are built from the last row up, each row put in front of its
// chain, so every chain comes out in table order without a second map of
// chain ends.
void EibUnitTable::Build_Index(Data& d) {
  const std::size_t n = d.units.size();
  // Fresh maps: a cleared map keeps the buckets of the old table.
  decltype(d.first_by_name)().swap(d.first_by_name);
  decltype(d.first_by_address)().swap(d.first_by_address);
  d.first_by_name.reserve(n);
  d.first_by_address.reserve(n);
  d.next_same_name.assign(n, kEnd);
  fit(d.next_same_name);
  d.address_entries.clear();
  d.address_entries.reserve(n);

  for (std::size_t i = n; i-- > 0;) {
    const auto pos = static_cast<uint32_t>(i);
    EibUnit& u = d.units[i];
    u.Name[kEibUnitNameSize - 1] = '\0';
    const std::string_view name(u.Name, std::strlen(u.Name));
    const auto [it, fresh] = d.first_by_name.try_emplace(name, pos);
    if (!fresh) {
      d.next_same_name[i] = it->second;
      it->second = pos;
    }

    // One entry per distinct address of the unit, so a unit whose write
    // address is also one of its listen addresses is visited once.
    uint32_t keys[1 + kEibUnitListenCount];
    EibUnitAddressMatch how[1 + kEibUnitListenCount];
    int count = 0;
    auto add = [&](const uint8_t (&a)[3], bool write) {
      if (!Address_Is_Set(a)) return;
      const uint32_t k = address_key(a);
      for (int j = 0; j < count; ++j) {
        if (keys[j] == k) {
          (write ? how[j].write : how[j].listen) = true;
          return;
        }
      }
      keys[count] = k;
      how[count] = EibUnitAddressMatch{write, !write};
      ++count;
    };
    add(u.Addr_Write, true);
    for (const auto& l : u.Addr_Listen) add(l, false);

    for (int j = 0; j < count; ++j) {
      const auto e = static_cast<uint32_t>(d.address_entries.size());
      d.address_entries.push_back(AddressEntry{pos, kEnd, how[j]});
      const auto [at, first] = d.first_by_address.try_emplace(keys[j], e);
      if (!first) {
        d.address_entries[e].next = at->second;
        at->second = e;
      }
    }
  }
  fit(d.address_entries);
}

void EibUnitTable::Rows_Done() {
  fit(m_data.units);
  Build_Index(m_data);
  m_size.store(m_data.units.size(), std::memory_order_relaxed);
  // New rows hold the values they were built with.
  m_values_changed.store(false, std::memory_order_relaxed);
}

void EibUnitTable::Rebuilding::Add(const EibUnit& unit) {
  if (!m_indexed) m_table.m_data.units.push_back(unit);
}

void EibUnitTable::Rebuilding::Drop_All() {
  if (!m_indexed) m_table.m_data.units.clear();
}

void EibUnitTable::Rebuilding::Index() {
  if (m_indexed) return;
  m_indexed = true;
  m_table.Rows_Done();
}

void EibUnitTable::Rebuild(const std::function<void(Rebuilding&)>& fill) {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  // The indexes hold views into the rows: they go before the rows change.
  Data& d = m_data;
  decltype(d.first_by_name)().swap(d.first_by_name);
  decltype(d.first_by_address)().swap(d.first_by_address);
  d.next_same_name.clear();
  d.address_entries.clear();
  d.units.clear();
  Rebuilding rows(*this);
  try {
    fill(rows);
  } catch (...) {
    // Readers find an empty table rather than rows without their indexes.
    d.units.clear();
    Rows_Done();
    throw;
  }
  rows.Index();
}

void EibUnitTable::Replace(std::vector<EibUnit> units) {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  m_data.units = std::move(units);
  Rows_Done();
}

std::vector<EibUnit> EibUnitTable::Snapshot() const {
  std::shared_lock<std::shared_mutex> lock(m_lock);
  return m_data.units;
}

uint32_t EibUnitTable::First_By_Name(std::string_view name) const {
  const auto it = m_data.first_by_name.find(name);
  return it == m_data.first_by_name.end() ? kEnd : it->second;
}

bool EibUnitTable::Find_By_Name(const char* name, EibUnit& out) const {
  std::shared_lock<std::shared_mutex> lock(m_lock);
  const uint32_t p = First_By_Name(name);
  if (p == kEnd) return false;
  out = m_data.units[p];
  return true;
}

int EibUnitTable::Get_Eib_Unit(const char* name, EibUnit& dest) const {
  dest.Eis_Typ = 0;
  dest.Response_Countdown = 0;
  std::memset(dest.Addr_Write, 0, sizeof dest.Addr_Write);
  std::memset(dest.Addr_Listen, 0, sizeof dest.Addr_Listen);
  if (name == nullptr) {
    EibUnit_Clear(dest);
    return 0;
  }
  char wanted[kEibUnitNameSize];
  const std::size_t n = strnlen(name, kEibUnitNameSize - 1);
  std::memcpy(wanted, name, n);
  wanted[n] = '\0';
  EibUnit_Set_Name(dest, wanted);
  if (wanted[0] == '#') return 1;
  Find_By_Name(wanted, dest);
  return dest.Eis_Typ != 0 ? 1 : 0;
}
