/*
 * Builds what the block harness hands to tests: block records filled through the fluent Rec
 * setters, units with a name, write address and EIS type, and a block list wired to a recording
 * fake host. Blocks come from a factory holding every block class of the program, get an Id equal
 * to their position and then their record, and are all added before Start runs the creation steps.
 * Run advances the fake clock in 10 ms steps and fires the 10 ms, 100 ms and 1 s passes from one
 * phase counter, which SetTime resets; what the blocks sent is read back from the host's record.
 */
#include "tests/logic/support/block_harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/eis_codec.h"
#include "logic/blocks/generic_blocks.h"
#include "logic/building/building_blocks.h"
#include "settings/eib_unit.h"

namespace logic_test {

// The unit is cleared first, so every field not set here keeps its cleared value; Valid is set to
// 1.
EibUnit MakeUnit(const char* name, Ga addr, uint8_t eis, uint8_t is_signed) {
  EibUnit u;
  EibUnit_Clear(u);
  EibUnit_Set_Name(u, name);
  u.Addr_Write[0] = addr.main;
  u.Addr_Write[1] = addr.middle;
  u.Addr_Write[2] = addr.sub;
  u.Eis_Typ = eis;
  u.Signed = is_signed;
  u.Valid = 1;
  return u;
}

// Starts from a cleared record and sets only what a usable block needs; W and H are both 200.
Rec::Rec(int typ) : m_rec(std::make_unique<LogicBlockRecord>()) {
  LogicBlockRecord_Clear(*m_rec);
  m_rec->UseIt = 1;
  m_rec->Active = 1;
  m_rec->Typ = typ;
  m_rec->W = m_rec->H = 200;
  m_rec->UseValueOutOn = m_rec->UseValueOutOff = 1;
}

// The copy owns its own record, so setters called on one Rec later leave the other unchanged.
Rec::Rec(const Rec& other) : m_rec(std::make_unique<LogicBlockRecord>(*other.m_rec)) {}

// Copies the record's contents into the existing allocation; the pointer itself is kept.
Rec& Rec::operator=(const Rec& other) {
  *m_rec = *other.m_rec;
  return *this;
}

Rec& Rec::Logic(int typ_logic) {
  m_rec->TypLogic = typ_logic;
  return *this;
}
// The index i is not checked against the size of the record's Param array.
Rec& Rec::Param(int i, double v) {
  m_rec->Param[i] = v;
  return *this;
}
Rec& Rec::In(int i, const char* name, Ga addr, uint8_t eis) {
  m_rec->EibUnitIn[i] = MakeUnit(name, addr, eis);
  return *this;
}
Rec& Rec::InConst(int i, double v) {
  char name[64];
  // "%.17g" gives enough digits for the value to read back as the same double, e.g. 0.5 gives
  // "#0.5" and 1.0 gives "#1"; the unit has no address.
  std::snprintf(name, sizeof name, "#%.17g", v);
  m_rec->EibUnitIn[i] = MakeUnit(name);
  return *this;
}
// Writes only listen slot `slot` of input i; the unit's name and write address stay as they are.
Rec& Rec::InListen(int i, int slot, Ga addr) {
  uint8_t* a = m_rec->EibUnitIn[i].Addr_Listen[slot];
  a[0] = addr.main;
  a[1] = addr.middle;
  a[2] = addr.sub;
  return *this;
}
Rec& Rec::Out(int i, const char* name, Ga addr, uint8_t eis) {
  m_rec->EibUnitOut[i] = MakeUnit(name, addr, eis);
  return *this;
}
Rec& Rec::Lock(const char* name, Ga addr, uint8_t eis) {
  m_rec->EibUnitSperre = MakeUnit(name, addr, eis);
  return *this;
}
Rec& Rec::OnOff(double on, double off) {
  m_rec->ValueOutOn = on;
  m_rec->ValueOutOff = off;
  return *this;
}
Rec& Rec::UseOnOff(int use_on, int use_off) {
  m_rec->UseValueOutOn = use_on;
  m_rec->UseValueOutOff = use_off;
  return *this;
}
Rec& Rec::InvertIn(int i) {
  m_rec->InvertInput[i] = 1;
  return *this;
}
Rec& Rec::Zykl(double seconds) {
  m_rec->Zykl = seconds;
  return *this;
}
Rec& Rec::Active(int active) {
  m_rec->Active = active;
  return *this;
}
Rec& Rec::Reread(int reread) {
  m_rec->RereadOutputs = reread;
  return *this;
}
Rec& Rec::Name(const char* name) {
  // snprintf cuts a name longer than the field and always ends it with a terminator.
  std::snprintf(m_rec->Name, sizeof m_rec->Name, "%s", name);
  return *this;
}

void FakeLogicHost::SetDebug(bool on) { logic_debug = on; }

// With nullptr the zone clock is dropped and Clock() falls back to the host's own clock; otherwise
// the zone clock reads the host's clock member, so it follows every change the harness makes to
// the time.
void FakeLogicHost::SetZone(const char* zone) {
  if (zone == nullptr) {
    m_zone.reset();
  } else {
    m_zone = std::make_unique<ZoneClock>(clock, zone);
  }
}

// TZ is set and tzset called before the breakdown, then the old TZ is put back (or unset if there
// was none) and tzset called again so later breakdowns use the restored zone. The old value is
// copied before setenv because setenv may invalidate the pointer getenv returned. A failed
// breakdown leaves a zeroed tm.
void ZoneClock::LocalTime(int64_t t, std::tm& out) const {
  const char* old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  setenv("TZ", m_zone.c_str(), 1);
  tzset();
  const std::time_t tt = static_cast<std::time_t>(t);
  if (localtime_r(&tt, &out) == nullptr) out = std::tm{};
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

void Register_Test_Blocks(CLogicBlockFactory& factory) {
  LogicBlocks_Register(factory);
  BuildingBlocks_Register(factory);
}

// The members are built in declaration order, so m_host already exists when the list is given it;
// the blocks' files go to this harness's temporary directory.
BlockHarness::BlockHarness() : m_list(m_host) {
  Register_Test_Blocks(m_factory);
  m_list.SetConfigDir(m_dir.path());
}

// Aborts instead of returning so that a test naming a type the factory cannot create stops at
// once.
CLogic_GUI_Control& BlockHarness::Add(const Rec& rec) {
  std::unique_ptr<CLogic_GUI_Control> block = m_factory.Create(rec.Get().Typ);
  if (!block) {
    std::fprintf(stderr, "block type %d cannot be created\n", rec.Get().Typ);
    std::abort();
  }
  return Add(std::move(block), rec);
}

// The Id is the list's size before the append, so blocks get 0, 1, 2, ... in the order they are
// added; the record is copied so the caller's Rec keeps its own Id. The block is attached to the
// list before its record is loaded.
CLogic_GUI_Control& BlockHarness::Add(std::unique_ptr<CLogic_GUI_Control> block, const Rec& rec) {
  Rec copy(rec);
  copy.Get().Id = static_cast<int>(m_list.Size());
  block->SetList(&m_list);
  block->LoadConfig(copy.Get());
  return *m_list.Append(std::move(block));
}

void BlockHarness::Start() {
  m_list.OnCreate();
  m_list.OnStartValues();
  m_list.PropagateOutputs();
  m_list.OnPostCreate();
}

void BlockHarness::Send(const TelegramRecord& t) { m_list.OnNetvar(t); }

// The source address is fixed at 1/1/1.
void BlockHarness::Write(Ga dst, double value, uint8_t eis, uint8_t cmd, uint8_t from) {
  TelegramRecord t;
  const uint8_t d[3] = {dst.main, dst.middle, dst.sub};
  const uint8_t src[3] = {1, 1, 1};
  Netvar_From_Value(t, cmd, d, src, value, eis);
  t.from = from;
  Send(t);
}

void BlockHarness::Tick10ms(int n) {
  for (int i = 0; i < n; ++i) m_list.OnTimer_10ms();
}
void BlockHarness::Tick100ms(int n) {
  for (int i = 0; i < n; ++i) m_list.OnTimer_100ms();
}
void BlockHarness::Tick1s(int n) {
  for (int i = 0; i < n; ++i) m_list.OnTimer_1s();
}

// Each step bumps the counters before the passes, so a 1 s pass already sees the new second. From
// phase 0, Run(250) gives 25 10 ms passes and 2 100 ms passes (at 100 and 200) and leaves the
// phase at 250; a time not a multiple of 10 is rounded up, Run(15) making two steps.
void BlockHarness::Run(int ms) {
  for (int t = 0; t < ms; t += 10) {
    m_ms += 10;
    m_host.clock.mono_ms += 10;
    if (m_ms == 1000) {
      m_ms = 0;
      ++m_host.clock.now;
    }
    m_list.OnTimer_10ms();
    if (m_ms % 100 == 0) m_list.OnTimer_100ms();
    if (m_ms == 0) m_list.OnTimer_1s();
  }
}

// timegm reads the fields as UTC; with the phase at 0, the next 1 s pass comes after 1000 ms of
// Run.
void BlockHarness::SetTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  m_host.clock.now = timegm(&tm);
  m_ms = 0;
}

// A telegram matches only when all three bytes of its destination are equal to dst.
std::vector<TelegramRecord> BlockHarness::SentTo(Ga dst) const {
  std::vector<TelegramRecord> out;
  for (const TelegramRecord& t : m_host.Telegrams()) {
    if (t.dst_addr[0] == dst.main && t.dst_addr[1] == dst.middle && t.dst_addr[2] == dst.sub) out.push_back(t);
  }
  return out;
}

std::vector<double> BlockHarness::Sent(Ga dst) const {
  std::vector<double> out;
  // Each value is decoded with the EIS type the telegram itself carries.
  for (const TelegramRecord& t : SentTo(dst)) out.push_back(eis_decode(t.eis_typ, t.data, 0));
  return out;
}

void BlockHarness::ClearSent() {
  m_host.Clear();
}

}  // namespace logic_test
