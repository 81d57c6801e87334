// A block's record as the block holds it; see logic_block_data.h.
#include "logic/engine/logic_block_data.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/eis_codec.h"

namespace {

// The definition of a unit: everything but its value bytes, valid flag and
// response countdown.
bool same_definition(const EibUnit& a, const EibUnit& b) {
  // Fixed arrays are compared byte by byte over the whole field, so bytes after a name's
  // terminator count too. Value, Valid and Response_Countdown are left out.
  return std::memcmp(a.Name, b.Name, sizeof a.Name) == 0 && std::memcmp(a.Comment, b.Comment, sizeof a.Comment) == 0 &&
         std::memcmp(a.Addr_Write, b.Addr_Write, sizeof a.Addr_Write) == 0 &&
         std::memcmp(a.Addr_Listen, b.Addr_Listen, sizeof a.Addr_Listen) == 0 && a.Read == b.Read &&
         a.Eis_Typ == b.Eis_Typ && a.Signed == b.Signed && a.SceneSelection == b.SceneSelection;
}

// Pool entries are stored through this copy, so they carry no value bytes, valid flag or countdown
// of any one block.
EibUnit definition_of(const EibUnit& unit) {
  EibUnit d = unit;
  std::memset(d.Value, 0, sizeof d.Value);
  d.Valid = 0;
  d.Response_Countdown = 0;
  return d;
}

// The name runs up to the first NUL, or over the whole field when there is none.
std::string_view name_of(const EibUnit& unit) { return std::string_view(unit.Name, strnlen(unit.Name, sizeof unit.Name)); }

const EibUnit& empty_unit() {
  // The empty unit is built once, on first use, by EibUnit_Clear; every pool and every fresh
  // LogicBlockData points at this one object.
  static const EibUnit empty = [] {
    EibUnit u;
    EibUnit_Clear(u);
    return u;
  }();
  return empty;
}

}  // namespace

// ---------------------------------------------------------------- pool

const EibUnit& LogicUnitPool::Empty() { return empty_unit(); }

const EibUnit* LogicUnitPool::Intern(const EibUnit& unit) {
  // The empty check comes first, so unused slots share one static object. Load then gives such a
  // slot no value bytes.
  if (same_definition(unit, Empty())) return &Empty();
  const auto it = m_by_name.find(name_of(unit));
  // A name that is found but with a different definition falls through to Add without replacing
  // the map entry.
  if (it != m_by_name.end() && same_definition(*it->second, unit)) return it->second;
  EibUnit* stored = Add(unit);
  // A second definition under a name (blocks built by hand) is stored
  // unshared; the first stays the one that is looked up.
  if (it == m_by_name.end()) m_by_name.emplace(name_of(*stored), stored);
  return stored;
}

EibUnit* LogicUnitPool::Add(const EibUnit& unit) {
  // push_back on a deque leaves existing elements in place, so pointers already handed to blocks
  // stay valid.
  m_units.push_back(definition_of(unit));
  return &m_units.back();
}

void LogicUnitPool::EndLoad() {
  // Swapped out: clear() would keep the buckets.
  std::unordered_map<std::string_view, const EibUnit*>().swap(m_by_name);
}

// ---------------------------------------------------------------- block data

LogicBlockData::LogicBlockData()
    : LogicBlockState{},
      UseIt(0),
      Id(0),
      Active(0),
      RereadOutputs(0),
      Zykl(0.0),
      Typ(0),
      Page(0),
      Name{},
      TypLogic(0),
      ValueOutOn(0.0),
      ValueOutOff(0.0),
      UseValueOutOn(0),
      UseValueOutOff(0),
      Param{},
      InvertInput{},
      InvertOutput{},
      m_lock(&LogicUnitPool::Empty()) {
  // Every slot starts at the empty unit with no value bytes, so Unit never dereferences null on a
  // block that was never loaded.
  for (int s = 0; s < kLogicUnitSlots; ++s) {
    unit_ptr(s) = &LogicUnitPool::Empty();
    m_value_at[s] = kNoValue;
  }
}

// Slot 0 is the lock, slots 1..kLogicSlots are inputs, and the rest are outputs. For example, with
// 16 slots per row, slot 17 is output 0. The slot is not range checked.
const EibUnit* const& LogicBlockData::unit_ptr(int slot) const {
  if (slot == kLogicLockSlot) return m_lock;
  if (slot <= kLogicSlots) return EibUnitIn.m_unit[slot - 1];
  return EibUnitOut.m_unit[slot - 1 - kLogicSlots];
}

const EibUnit*& LogicBlockData::unit_ptr(int slot) {
  // The slot arithmetic lives only in the const overload; casting the reference back is allowed
  // because *this is non-const here.
  return const_cast<const EibUnit*&>(static_cast<const LogicBlockData&>(*this).unit_ptr(slot));
}

LogicBlockData::ValueBytes* LogicBlockData::value_bytes(int slot) {
  const uint8_t at = m_value_at[slot];
  return at == kNoValue ? nullptr : &m_values[at];
}

const LogicBlockData::ValueBytes* LogicBlockData::value_bytes(int slot) const {
  const uint8_t at = m_value_at[slot];
  return at == kNoValue ? nullptr : &m_values[at];
}

namespace {

// This maps a slot to the record's unit with the same arithmetic as unit_ptr, so Load and ToRecord
// pair the same units.
const EibUnit& record_unit(const LogicBlockRecord& rec, int slot) {
  if (slot == kLogicLockSlot) return rec.EibUnitSperre;
  if (slot <= kLogicSlots) return rec.EibUnitIn[slot - 1];
  return rec.EibUnitOut[slot - 1 - kLogicSlots];
}

EibUnit& record_unit(LogicBlockRecord& rec, int slot) {
  return const_cast<EibUnit&>(record_unit(static_cast<const LogicBlockRecord&>(rec), slot));
}

}  // namespace

void LogicBlockData::Load(const LogicBlockRecord& rec, std::shared_ptr<LogicUnitPool> pool) {
  UseIt = rec.UseIt;
  Id = rec.Id;
  Active = rec.Active;
  RereadOutputs = rec.RereadOutputs;
  Zykl = rec.Zykl;
  Typ = rec.Typ;
  Page = rec.Page;
  std::memcpy(Name, rec.Name, sizeof Name);
  Comment.assign(rec.Comment, strnlen(rec.Comment, sizeof rec.Comment));
  TypLogic = rec.TypLogic;
  ValueOutOn = rec.ValueOutOn;
  ValueOutOff = rec.ValueOutOff;
  UseValueOutOn = rec.UseValueOutOn;
  UseValueOutOff = rec.UseValueOutOff;
  std::memcpy(Param, rec.Param, sizeof Param);
  std::memcpy(InvertInput, rec.InvertInput, sizeof InvertInput);
  std::memcpy(InvertOutput, rec.InvertOutput, sizeof InvertOutput);

  m_pool = std::move(pool);
  // Non-empty slots get indexes 0..used-1 in slot order. With at most 33 slots, an index never
  // reaches kNoValue (0xFF).
  int used = 0;
  for (int s = 0; s < kLogicUnitSlots; ++s) {
    unit_ptr(s) = m_pool->Intern(record_unit(rec, s));
    m_value_at[s] = unit_ptr(s) == &LogicUnitPool::Empty() ? kNoValue : static_cast<uint8_t>(used++);
  }
  // Any previous value array is freed. A block with only empty slots holds no array at all.
  m_values.reset(used > 0 ? new ValueBytes[used] : nullptr);
  for (int s = 0; s < kLogicUnitSlots; ++s) {
    if (ValueBytes* v = value_bytes(s)) std::memcpy(*v, record_unit(rec, s).Value, sizeof *v);
  }

  // The run-time state is taken over last, as one slice of the record.
  static_cast<LogicBlockState&>(*this) = rec;
}

void LogicBlockData::ToRecord(LogicBlockRecord& rec) const {
  // The record is cleared first, so fields the block does not keep (editor geometry) come out as
  // Clear leaves them.
  LogicBlockRecord_Clear(rec);
  rec.UseIt = UseIt;
  rec.Id = Id;
  rec.Active = Active;
  rec.RereadOutputs = RereadOutputs;
  rec.Zykl = Zykl;
  rec.Typ = Typ;
  rec.Page = Page;
  std::memcpy(rec.Name, Name, sizeof rec.Name);
  // At most one byte less than the field is copied, so the field's last byte stays as Clear left
  // it.
  std::memcpy(rec.Comment, Comment.data(), std::min(Comment.size(), sizeof rec.Comment - 1));
  rec.TypLogic = TypLogic;
  rec.ValueOutOn = ValueOutOn;
  rec.ValueOutOff = ValueOutOff;
  rec.UseValueOutOn = UseValueOutOn;
  rec.UseValueOutOff = UseValueOutOff;
  std::memcpy(rec.Param, Param, sizeof rec.Param);
  std::memcpy(rec.InvertInput, InvertInput, sizeof rec.InvertInput);
  std::memcpy(rec.InvertOutput, InvertOutput, sizeof rec.InvertOutput);
  for (int s = 0; s < kLogicUnitSlots; ++s) record_unit(rec, s) = Held(s);
  static_cast<LogicBlockState&>(rec) = *this;
}

LogicBlockData::operator LogicBlockRecord() const {
  LogicBlockRecord rec;
  ToRecord(rec);
  return rec;
}

EibUnit LogicBlockData::Held(int slot) const {
  // Valid and Response_Countdown come from the definition, not from this block.
  EibUnit u = Unit(slot);
  if (const ValueBytes* v = value_bytes(slot)) std::memcpy(u.Value, *v, sizeof u.Value);
  return u;
}

void LogicBlockData::Keep(int slot, const EibUnit& unit) {
  // Only the value bytes are taken; the unit's other fields are ignored.
  if (ValueBytes* v = value_bytes(slot)) std::memcpy(*v, unit.Value, sizeof *v);
}

double LogicBlockData::Take(int slot, const TelegramRecord& t) {
  const EibUnit& unit = Unit(slot);
  ValueBytes scratch;
  ValueBytes* v = value_bytes(slot);
  // An empty slot decodes through scratch, so the value is returned but nothing is kept.
  if (v == nullptr) v = &scratch;
  std::memcpy(*v, t.data, sizeof *v);
  return eis_decode(unit.Eis_Typ, *v, unit.Signed);
}

void LogicBlockData::Encode(int slot, double v) {
  // An empty slot has no value bytes, so nothing is encoded.
  if (ValueBytes* bytes = value_bytes(slot)) EibUnit_Encode_Value(Unit(slot).Eis_Typ, *bytes, v);
}

EibUnit& LogicBlockData::OwnUnit(int slot) {
  // A block that was never loaded gets a pool of its own here.
  if (!m_pool) m_pool = std::make_shared<LogicUnitPool>();
  EibUnit* own = m_pool->Add(Unit(slot));
  // The slot's value index is unchanged, so an empty slot still keeps no value bytes after this.
  unit_ptr(slot) = own;
  return *own;
}
