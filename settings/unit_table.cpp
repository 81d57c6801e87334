// Unit table storage and indexes (see unit_table.h).
#include "settings/unit_table.h"

#include <cstring>

void EibUnitTable::Build_Index(Data& d) {
  const std::size_t n = d.units.size();
  d.first_by_name.clear();
  d.first_by_name.reserve(n);
  d.next_same_name.assign(n, kEnd);
  d.first_by_address.clear();
  d.address_entries.clear();
  d.address_entries.reserve(n);

  // Tails keep each chain in table order while it is built.
  std::unordered_map<std::string_view, uint32_t> name_tail;
  name_tail.reserve(n);
  std::unordered_map<uint32_t, uint32_t> address_tail;
  address_tail.reserve(n);

  for (uint32_t pos = 0; pos < n; ++pos) {
    EibUnit& u = d.units[pos];
    u.Name[kEibUnitNameSize - 1] = '\0';
    const std::string_view name(u.Name, std::strlen(u.Name));
    const auto [it, fresh] = name_tail.emplace(name, pos);
    if (fresh) {
      d.first_by_name.emplace(name, pos);
    } else {
      d.next_same_name[it->second] = pos;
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
      for (int i = 0; i < count; ++i) {
        if (keys[i] == k) {
          (write ? how[i].write : how[i].listen) = true;
          return;
        }
      }
      keys[count] = k;
      how[count] = EibUnitAddressMatch{write, !write};
      ++count;
    };
    add(u.Addr_Write, true);
    for (const auto& l : u.Addr_Listen) add(l, false);

    for (int i = 0; i < count; ++i) {
      const uint32_t e = static_cast<uint32_t>(d.address_entries.size());
      d.address_entries.push_back(AddressEntry{pos, kEnd, how[i]});
      const auto [at, first] = address_tail.emplace(keys[i], e);
      if (first) {
        d.first_by_address.emplace(keys[i], e);
      } else {
        d.address_entries[at->second].next = e;
        at->second = e;
      }
    }
  }
}

void EibUnitTable::Replace(std::vector<EibUnit> units) {
  Data fresh;
  fresh.units = std::move(units);
  Build_Index(fresh);
  const std::size_t n = fresh.units.size();
  {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    std::swap(m_data, fresh);
    m_size.store(n, std::memory_order_relaxed);
  }
  // The old table is freed here, outside the lock.
}

std::vector<EibUnit> EibUnitTable::Snapshot() const {
  std::shared_lock<std::shared_mutex> lock(m_lock);
  return m_data.units;
}

uint32_t EibUnitTable::First_By_Name(const char* name) const {
  if (name == nullptr) return kEnd;
  const auto it = m_data.first_by_name.find(std::string_view(name));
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
