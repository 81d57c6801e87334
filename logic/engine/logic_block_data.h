// What a block of the logic engine holds of its record: the configuration
// it runs with, its units and its run-time values.
//
// The record read from the logic file (LogicBlockRecord) carries a complete
// copy of every unit slot, 33 units of 163 bytes, most of them empty. A
// block keeps instead one pointer per slot to a unit definition (name,
// addresses, type) that the blocks of a list share, and the 14 value bytes
// of each slot that names a unit: those are the block's own, as telegrams
// and its evaluation change them. The fields keep the names of the record,
// so a block reads m_rec.ValueIn[i], m_rec.Param[k] or
// m_rec.EibUnitIn[i].Eis_Typ as before; editor geometry is not kept.
//
// Definitions do not change while blocks point to them. A block class that
// changes a unit of its own (a type it sends with, say) takes a private copy
// of that slot's definition with OwnUnit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/telegram.h"
#include "settings/eib_unit.h"
#include "settings/logic_record.h"

// The unit slots of a block, in this order: the lock, the inputs, the
// outputs.
inline constexpr int kLogicUnitSlots = 1 + 2 * kLogicSlots;
inline constexpr int kLogicLockSlot = 0;
constexpr int LogicInSlot(int i) { return 1 + i; }
constexpr int LogicOutSlot(int i) { return 1 + kLogicSlots + i; }

// Unit definitions shared by the blocks of one list. A definition is the
// unit without its value bytes, valid flag and response countdown; equal
// definitions (one per unit name, as the settings reader resolves them)
// are stored once while the list loads. Entries never move.
class LogicUnitPool {
 public:
  LogicUnitPool() = default;
  LogicUnitPool(const LogicUnitPool&) = delete;
  LogicUnitPool& operator=(const LogicUnitPool&) = delete;

  // The stored definition equal to unit's; the empty unit for a unit that
  // is all zero.
  const EibUnit* Intern(const EibUnit& unit);
  // A new entry, a copy of unit's definition, for one block alone.
  EibUnit* Add(const EibUnit& unit);
  // Forgets which entries are shared (the list has loaded): later Intern
  // calls store new entries.
  void EndLoad();

  // The empty unit: every byte zero.
  static const EibUnit& Empty();

  std::size_t Size() const { return m_units.size(); }

 private:
  std::deque<EibUnit> m_units;
  // First definition of each name, while the list loads.
  std::unordered_map<std::string_view, const EibUnit*> m_by_name;
};

// Sixteen unit slots read as an array of units.
class LogicUnitRow {
 public:
  const EibUnit& operator[](int i) const { return *m_unit[i]; }

 private:
  friend struct LogicBlockData;
  const EibUnit* m_unit[kLogicSlots];
};

// The run-time state (LogicBlockState) is the record's, field for field.
struct LogicBlockData : LogicBlockState {
  LogicBlockData();
  LogicBlockData(const LogicBlockData&) = delete;
  LogicBlockData& operator=(const LogicBlockData&) = delete;

  // Configuration.
  int32_t UseIt;
  int32_t Id;
  int32_t Active;
  int32_t RereadOutputs;
  double Zykl;
  int32_t Typ;
  int32_t Page;
  char Name[kLogicTextSize];
  std::string Comment;
  int32_t TypLogic;
  double ValueOutOn;
  double ValueOutOff;
  int32_t UseValueOutOn;
  int32_t UseValueOutOff;
  double Param[kLogicSlots];
  LogicUnitRow EibUnitIn;
  int32_t InvertInput[kLogicSlots];
  LogicUnitRow EibUnitOut;
  int32_t InvertOutput[kLogicSlots];

  // Takes every field of rec; the unit definitions go into pool, each
  // slot's value bytes into the block.
  void Load(const LogicBlockRecord& rec, std::shared_ptr<LogicUnitPool> pool);
  // The full record, every unit with this block's value bytes (geometry 0).
  void ToRecord(LogicBlockRecord& rec) const;
  operator LogicBlockRecord() const;

  // The unit of a slot (kLogicLockSlot, LogicInSlot, LogicOutSlot).
  const EibUnit& Unit(int slot) const { return *unit_ptr(slot); }
  const EibUnit& LockUnit() const { return *m_lock; }
  // The unit of a slot with this block's value bytes.
  EibUnit Held(int slot) const;
  // Keeps unit's value bytes as the slot's (nothing for an empty slot).
  void Keep(int slot, const EibUnit& unit);
  // A telegram's data taken into the slot's value bytes, and its value as
  // the slot's unit reads it (type and signed flag).
  double Take(int slot, const TelegramRecord& t);
  // v encoded into the slot's value bytes by the unit's type, as
  // EibUnit_Set_Value does.
  void Encode(int slot, double v);
  // The slot's definition made the block's own, to be changed.
  EibUnit& OwnUnit(int slot);

 private:
  const EibUnit* const& unit_ptr(int slot) const;
  const EibUnit*& unit_ptr(int slot);
  using ValueBytes = uint8_t[kEibUnitValueSize];
  ValueBytes* value_bytes(int slot);
  const ValueBytes* value_bytes(int slot) const;

  static constexpr uint8_t kNoValue = 0xFF;
  const EibUnit* m_lock;
  uint8_t m_value_at[kLogicUnitSlots];    // index into m_values, kNoValue for an empty slot
  std::unique_ptr<ValueBytes[]> m_values;  // one per slot that has a unit
  std::shared_ptr<LogicUnitPool> m_pool;
};
