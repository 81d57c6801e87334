// The unit table: every unit of "quorvan_eib_units.ini" in file order, with
// indexes by name and by group address that keep that order, so a telegram
// finds its units without walking the table.
//
// Threads: routing, the dispatcher, housekeeping and the drivers use the
// table while a re-initialisation may rebuild it. The table is therefore
// only reached through the operations below, which hold a shared lock for
// reading and an exclusive lock for changing values and flags in place. A
// rebuild holds the exclusive lock from the first row it drops to the last
// index it builds, so a reader sees the old table or the new one, never a
// half-built one; and the new rows take the place of the old ones, so that
// a table of any size is never held twice.
//
// Visitors run with the lock held: they must be short, must not call back
// into the table and must not block (collect what has to be sent and send
// it afterwards). Visitors given a mutable unit may change its value, its
// valid flag, its response countdown and the like, but never its name or
// addresses, which the indexes are built from.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "settings/eib_unit.h"

// How a unit matched an address: by its write address, by one of its
// listen addresses, or both.
struct EibUnitAddressMatch {
  bool write;
  bool listen;
};

class EibUnitTable {
 public:
  EibUnitTable() = default;
  EibUnitTable(const EibUnitTable&) = delete;
  EibUnitTable& operator=(const EibUnitTable&) = delete;

  // Number of units; readable from any thread without the lock.
  std::size_t size() const { return m_size.load(std::memory_order_relaxed); }
  bool empty() const { return size() == 0; }

  // A rebuild under way (see Rebuild): rows are added in table order, then
  // the indexes are built, after which rows may still be changed by name.
  class Rebuilding {
   public:
    void Add(const EibUnit& unit);
    // Drops the rows added so far.
    void Drop_All();
    std::size_t size() const { return m_table.m_data.units.size(); }
    // Builds the indexes; no row is added or dropped after it.
    void Index();
    // f(std::size_t position, EibUnit&) on every row of that exact name, in
    // table order; after Index(). Names and addresses stay as they are.
    template <class F>
    void Update_By_Name(std::string_view name, F&& f);
    // f(std::size_t position, EibUnit&) on every row, in table order.
    template <class F>
    void Update_All(F&& f);

   private:
    friend class EibUnitTable;
    explicit Rebuilding(EibUnitTable& table) : m_table(table) {}
    EibUnitTable& m_table;
    bool m_indexed = false;
  };
  // Rebuilds the table in place, with the exclusive lock held throughout:
  // the old rows and indexes are dropped (the rows' room is reused), fill
  // adds the new rows, and the indexes are built unless fill did. Readers
  // wait meanwhile. fill runs under the lock: like a visitor, it must not
  // call into the table.
  void Rebuild(const std::function<void(Rebuilding&)>& fill);
  // Replaces the whole table by these units.
  void Replace(std::vector<EibUnit> units);
  void Clear() { Replace({}); }
  // A copy of every unit, in table order.
  std::vector<EibUnit> Snapshot() const;

  // Copies the first unit of that exact name; false when there is none.
  bool Find_By_Name(const char* name, EibUnit& out) const;

  // Resolves a unit name of a configuration into dest: type, countdown and
  // addresses are cleared and the name is copied (cut to 63 characters); a
  // "#" constant returns 1 as it is; otherwise the first unit of that name
  // is copied whole. Returns 1 when dest then has an EIS type, else 0 (an
  // unknown name leaves dest with the name and no address). A null name
  // clears dest and returns 0. name may be dest.Name itself.
  int Get_Eib_Unit(const char* name, EibUnit& dest) const;

  // --- Reading (shared lock). Visitors take (const EibUnit&) or
  // (std::size_t position, const EibUnit&); a visitor that returns bool
  // stops the walk by returning false.
  template <class F> void For_Each(F&& f) const;
  template <class F> void For_Each_By_Name(const char* name, F&& f) const;
  // Units whose write or listen address is addr, in table order. Visitors
  // may also take the EibUnitAddressMatch after the unit.
  template <class F> void For_Each_By_Address(const uint8_t (&addr)[3], F&& f) const;
  // f(const EibUnit&) on the unit at a position; false when out of range.
  template <class F> bool Read_At(std::size_t pos, F&& f) const;

  // --- Changing values and flags in place (exclusive lock); the same
  // visitor forms with a mutable unit.
  template <class F> void Update_All(F&& f);
  template <class F> void Update_By_Name(const char* name, F&& f);
  template <class F> void Update_By_Address(const uint8_t (&addr)[3], F&& f);
  template <class F> bool Update_At(std::size_t pos, F&& f);

  // Whether a unit's value changed in place (by the operations above) since
  // the last call; a rebuild or replace starts the table unchanged. Lets the
  // values be saved when they changed, without looking at every unit.
  bool Take_Values_Changed() { return m_values_changed.exchange(false, std::memory_order_acq_rel); }

 private:
  static constexpr uint32_t kEnd = 0xFFFFFFFFu;
  struct AddressEntry {
    uint32_t pos;
    uint32_t next;  // next entry of the same address, kEnd at the end
    EibUnitAddressMatch how;
  };
  struct Data {
    std::vector<EibUnit> units;
    // Views into units[i].Name; units is never resized after the build.
    std::unordered_map<std::string_view, uint32_t> first_by_name;
    std::vector<uint32_t> next_same_name;  // per position, kEnd at the end
    std::unordered_map<uint32_t, uint32_t> first_by_address;  // key: main << 16 | middle << 8 | sub
    std::vector<AddressEntry> address_entries;
  };

  static uint32_t address_key(const uint8_t (&a)[3]) {
    return (static_cast<uint32_t>(a[0]) << 16) | (static_cast<uint32_t>(a[1]) << 8) | a[2];
  }
  static void Build_Index(Data& d);
  // After the rows changed: indexes and size; with the lock held.
  void Rows_Done();
  uint32_t First_By_Name(std::string_view name) const;  // with the lock held
  uint32_t First_By_Name(const char* name) const {
    return name == nullptr ? kEnd : First_By_Name(std::string_view(name));
  }

  template <class F, class U>
  static bool Visit(F& f, std::size_t pos, U& unit) {
    if constexpr (std::is_invocable_v<F&, std::size_t, U&>) {
      if constexpr (std::is_same_v<std::invoke_result_t<F&, std::size_t, U&>, bool>) {
        return f(pos, unit);
      } else {
        f(pos, unit);
        return true;
      }
    } else if constexpr (std::is_same_v<std::invoke_result_t<F&, U&>, bool>) {
      return f(unit);
    } else {
      f(unit);
      return true;
    }
  }
  template <class F, class U>
  static bool Visit_Match(F& f, std::size_t pos, U& unit, EibUnitAddressMatch how) {
    if constexpr (std::is_invocable_v<F&, std::size_t, U&, EibUnitAddressMatch>) {
      if constexpr (std::is_same_v<std::invoke_result_t<F&, std::size_t, U&, EibUnitAddressMatch>, bool>) {
        return f(pos, unit, how);
      } else {
        f(pos, unit, how);
        return true;
      }
    } else if constexpr (std::is_invocable_v<F&, U&, EibUnitAddressMatch>) {
      if constexpr (std::is_same_v<std::invoke_result_t<F&, U&, EibUnitAddressMatch>, bool>) {
        return f(unit, how);
      } else {
        f(unit, how);
        return true;
      }
    } else {
      return Visit(f, pos, unit);
    }
  }

  // The 14 value bytes as two overlapping words: a change of any byte
  // changes one of them, and comparing them costs two loads, not a call.
  using ValueWords = std::pair<uint64_t, uint64_t>;
  static ValueWords Value_Words(const EibUnit& unit) {
    static_assert(sizeof unit.Value >= 8 && sizeof unit.Value <= 16, "two words cover the value");
    ValueWords w;
    std::memcpy(&w.first, unit.Value, 8);
    std::memcpy(&w.second, unit.Value + sizeof unit.Value - 8, 8);
    return w;
  }
  // Runs visit on a unit; for a table being changed, notes whether the
  // unit's value bytes changed.
  template <class Self, class U, class G>
  static bool Watched(Self& self, U& unit, G&& visit) {
    if constexpr (std::is_const_v<Self>) {
      return visit();
    } else {
      const ValueWords before = Value_Words(unit);
      const bool go_on = visit();
      if (Value_Words(unit) != before) self.m_values_changed.store(true, std::memory_order_relaxed);
      return go_on;
    }
  }

  template <class Self, class F> static void Each(Self& self, F& f);
  template <class Self, class F> static void Each_By_Name(Self& self, const char* name, F& f);
  template <class Self, class F> static void Each_By_Address(Self& self, const uint8_t (&addr)[3], F& f);

  mutable std::shared_mutex m_lock;
  Data m_data;
  std::atomic<std::size_t> m_size{0};
  std::atomic<bool> m_values_changed{false};
};

// ------------------------------------------------------------ templates

template <class Self, class F>
void EibUnitTable::Each(Self& self, F& f) {
  auto& units = self.m_data.units;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (!Watched(self, units[i], [&] { return Visit(f, i, units[i]); })) return;
  }
}

template <class Self, class F>
void EibUnitTable::Each_By_Name(Self& self, const char* name, F& f) {
  for (uint32_t p = self.First_By_Name(name); p != kEnd; p = self.m_data.next_same_name[p]) {
    auto& unit = self.m_data.units[p];
    if (!Watched(self, unit, [&] { return Visit(f, p, unit); })) return;
  }
}

template <class Self, class F>
void EibUnitTable::Each_By_Address(Self& self, const uint8_t (&addr)[3], F& f) {
  const auto it = self.m_data.first_by_address.find(address_key(addr));
  if (it == self.m_data.first_by_address.end()) return;
  for (uint32_t e = it->second; e != kEnd; e = self.m_data.address_entries[e].next) {
    const AddressEntry& entry = self.m_data.address_entries[e];
    auto& unit = self.m_data.units[entry.pos];
    if (!Watched(self, unit, [&] { return Visit_Match(f, entry.pos, unit, entry.how); })) return;
  }
}

template <class F>
void EibUnitTable::Rebuilding::Update_By_Name(std::string_view name, F&& f) {
  if (!m_indexed) return;
  Data& d = m_table.m_data;
  for (uint32_t p = m_table.First_By_Name(name); p != kEnd; p = d.next_same_name[p]) f(std::size_t{p}, d.units[p]);
}

template <class F>
void EibUnitTable::Rebuilding::Update_All(F&& f) {
  auto& units = m_table.m_data.units;
  for (std::size_t i = 0; i < units.size(); ++i) f(i, units[i]);
}

template <class F>
void EibUnitTable::For_Each(F&& f) const {
  std::shared_lock<std::shared_mutex> lock(m_lock);
  Each(*this, f);
}

template <class F>
void EibUnitTable::For_Each_By_Name(const char* name, F&& f) const {
  std::shared_lock<std::shared_mutex> lock(m_lock);
  Each_By_Name(*this, name, f);
}

template <class F>
void EibUnitTable::For_Each_By_Address(const uint8_t (&addr)[3], F&& f) const {
  std::shared_lock<std::shared_mutex> lock(m_lock);
  Each_By_Address(*this, addr, f);
}

template <class F>
bool EibUnitTable::Read_At(std::size_t pos, F&& f) const {
  std::shared_lock<std::shared_mutex> lock(m_lock);
  if (pos >= m_data.units.size()) return false;
  f(static_cast<const EibUnit&>(m_data.units[pos]));
  return true;
}

template <class F>
void EibUnitTable::Update_All(F&& f) {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  Each(*this, f);
}

template <class F>
void EibUnitTable::Update_By_Name(const char* name, F&& f) {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  Each_By_Name(*this, name, f);
}

template <class F>
void EibUnitTable::Update_By_Address(const uint8_t (&addr)[3], F&& f) {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  Each_By_Address(*this, addr, f);
}

template <class F>
bool EibUnitTable::Update_At(std::size_t pos, F&& f) {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  if (pos >= m_data.units.size()) return false;
  Watched(*this, m_data.units[pos], [&] {
    f(m_data.units[pos]);
    return true;
  });
  return true;
}
