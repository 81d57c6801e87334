// Block base class: lock, inputs and outputs, sending, forwarding, debug state.
#include "logic/engine/logic_control.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "foundation/bytes.h"
#include "foundation/client_messages.h"
#include "foundation/c_number.h"
#include "foundation/daemon_host.h"
#include "foundation/eis_codec.h"
#include "foundation/log.h"
#include "foundation/saturate.h"
#include "logic/engine/logic_block_list.h"

namespace {

bool is_constant(const EibUnit& unit) { return EibUnit_Is_Constant_Name(unit.Name); }

double constant_value(const EibUnit& unit) { return qv::c_strtod(unit.Name + 1); }

// Assignment blocks keep their outputs silent when the lock changes.
bool lock_sends_outputs(int typ) { return typ != 4 && typ != 21 && typ != 27 && typ != 57 && typ != 58; }

constexpr int kTypCounter = 10;

// A duration in seconds as the counter block shows it in a text unit, in at
// most 13 characters: "1h 02m 05s", shortened to "%dh %02dm" or "%dh".
void format_duration(double seconds, uint8_t (&data)[kEisDataSize]) {
  const long long s = qv::saturate_cast<long long>(seconds);
  const long long h = s / 3600;
  const long long m = (s % 3600) / 60;
  const long long r = s % 60;
  char text[64];
  int n = std::snprintf(text, sizeof text, "%lldh %02lldm %02llds", h, m, r);
  if (n > 13) n = std::snprintf(text, sizeof text, "%lldh %02lldm", h, m);
  if (n > 13) std::snprintf(text, sizeof text, "%lldh", h);
  std::memset(data, 0, sizeof data);
  std::memcpy(data, text, strnlen(text, 13));
}

}  // namespace

void LogicBlockState_ToBytes(const LogicBlockData& rec, uint8_t (&out)[kLogicBlockStateSize]) {
  std::memset(out, 0, sizeof out);
  qv::put_u32le(out, static_cast<uint32_t>(rec.Id));
  for (int i = 0; i < kLogicSlots; ++i) {
    qv::put_f64le(out + 8 + 8 * i, rec.ValueIn[i]);
    qv::put_f64le(out + 136 + 8 * i, rec.ValueInValid[i] ? 1.0 : 0.0);
    qv::put_f64le(out + 264 + 8 * i, rec.ValueOut[i]);
  }
  qv::put_f64le(out + 392, rec.ValueSperre);
}

bool LogicBlockName_IsSafe(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (const char* p = name; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == '/' || c == '\\' || c == '[' || c == ']' || c == '=' || c == ';') return false;
  }
  return true;
}

CLogic_GUI_Control::CLogic_GUI_Control() = default;

CLogic_GUI_Control::~CLogic_GUI_Control() = default;

void CLogic_GUI_Control::DoVKE() {}

void CLogic_GUI_Control::OnTimer_10ms() {}

void CLogic_GUI_Control::OnTimer_100ms() {}

void CLogic_GUI_Control::OnCreate() {}

void CLogic_GUI_Control::OnPostCreate() {}

void CLogic_GUI_Control::OnStartValues() {}

void CLogic_GUI_Control::LoadConfig(const LogicBlockRecord& rec) {
  m_rec.Load(rec, m_list != nullptr ? m_list->UnitPool() : std::make_shared<LogicUnitPool>());
  // Internal addresses carry values between modules and hold one from the
  // start; inputs on bus addresses wait for their first value.
  for (int i = 0; i < kLogicSlots; ++i) {
    const EibUnit& unit = m_rec.EibUnitIn[i];
    m_rec.ValueInValid[i] = (!is_constant(unit) && is_internal_address(unit.Addr_Write)) ? 1 : 0;
  }
  if (m_name_is_path && m_rec.Name[0] != '\0' && !LogicBlockName_IsSafe(m_rec.Name)) {
    log_printf("LOGIC_GUI::LoadConfig - block %d: name not usable as a file name, ignored\n", m_rec.Id);
    m_rec.Name[0] = '\0';
  }
  InitConstants();
}

void CLogic_GUI_Control::InitConstants() {
  if (is_constant(m_rec.LockUnit())) m_rec.ValueSperre = constant_value(m_rec.LockUnit());
  for (int i = 0; i < kLogicSlots; ++i) {
    const EibUnit& in = m_rec.EibUnitIn[i];
    if (is_constant(in)) {
      m_rec.ValueIn[i] = constant_value(in);
      m_rec.ValueInValid[i] = 1;
    } else if (in.Name[0] != '\0' && in.Eis_Typ == 0) {
      // Linked by name only (no unit of that name, or a unit without type).
      m_rec.ValueInValid[i] = 1;
    }
    const EibUnit& out = m_rec.EibUnitOut[i];
    if (is_constant(out)) m_rec.ValueOut[i] = constant_value(out);
  }
}

bool CLogic_GUI_Control::IsLocked() const { return m_rec.LockUnit().Name[0] != '\0' && m_rec.ValueSperre != 0.0; }

bool CLogic_GUI_Control::OnNetvar(TelegramRecord t) {
  if (t.cmd != CMD_RESPONSE && t.cmd != CMD_WRITE) return false;
  // Values published after a start are what the units held all along, not
  // news: a block that keeps state takes them without acting on them.
  const bool published = m_keeps_state && t.from == FROM_UPDATE_INTERN;
  bool lock_or_input = false;
  bool input = false;
  bool output = false;

  if (EibUnit_Match_Any(m_rec.LockUnit(), t.dst_addr)) {
    lock_or_input = true;
    const double v = m_rec.Take(kLogicLockSlot, t);
    if (v != 0.0 && ValueSperreOld == 0.0) {
      // Becoming locked: the zeros still go out, as ValueSperre is 0 here.
      for (double& out : m_rec.ValueOut) out = 0.0;
      if (lock_sends_outputs(m_rec.Typ)) SendOutputs(true);
    }
    m_rec.ValueSperre = v;
    if (v == 0.0 && ValueSperreOld != 0.0) {
      DoVKE();
      if (lock_sends_outputs(m_rec.Typ)) SendOutputs(true);
    }
    ValueSperreOld = m_rec.ValueSperre;
  }

  if (m_rec.RereadOutputs != 0) {
    for (int i = 0; i < kLogicSlots; ++i) {
      if (!EibUnit_Match_Any(m_rec.EibUnitOut[i], t.dst_addr)) continue;
      output = true;
      m_rec.ValueOut[i] = m_rec.Take(LogicOutSlot(i), t);
    }
  }

  for (int i = 0; i < kLogicSlots; ++i) {
    if (!EibUnit_Match_Any(m_rec.EibUnitIn[i], t.dst_addr)) continue;
    lock_or_input = input = true;
    m_rec.ValueIn[i] = m_rec.Take(LogicInSlot(i), t);
    m_rec.ValueInValid[i] = 1;
    if (!published && m_rec.ValueSperre == 0.0 && m_rec.Active != 0) DoVKE();
  }
  if (published && input) OnStartValues();

  if (lock_or_input || output) SendBlockState();
  return lock_or_input && !published;
}

void CLogic_GUI_Control::OnTimer_1s() {
  if (!(m_rec.Zykl > 0.0)) return;
  if (ZyklCount != 0) --ZyklCount;
  if (ZyklCount == 0) {
    SendOutputs(true);
    ZyklCount = qv::saturate_cast<int>(m_rec.Zykl);
  }
}

void CLogic_GUI_Control::SendOutputs(bool force) {
  if (m_rec.Active == 0) return;
  for (int i = 0; i < kLogicSlots; ++i) SendOutput(i, force);
}

void CLogic_GUI_Control::SendOutput(int i, bool force) {
  if (m_rec.Active == 0 || i < 0 || i >= kLogicSlots) return;
  if (IsLocked()) {
    m_rec.ValueOut[i] = 0.0;
    m_rec.ValueOutLast[i] = 0.0;
    if (force) SendBlockState();
    return;
  }
  const bool changed = m_rec.ValueOut[i] != m_rec.ValueOutLast[i];
  if (!changed && !force) return;
  if (changed) {
    m_rec.ValueOutLast[i] = m_rec.ValueOut[i];
    m_rec.OutChanged[i] = 1;
    // With immediate propagation the linked blocks react before this
    // output's own telegram is queued.
    if (m_list != nullptr) m_list->OutputChanged();
  }

  const EibUnit& unit = m_rec.EibUnitOut[i];
  if (unit.Eis_Typ == 0) return;  // internal to the logic: forwarded by name only
  if (!EibUnit_Has_Address(unit) || m_list == nullptr) return;

  uint8_t data[kEisDataSize];
  if (m_rec.Typ == kTypCounter && unit.Eis_Typ == EIS_TEXT) {
    format_duration(m_rec.ValueOut[i], data);
  } else {
    eis_encode(unit.Eis_Typ, data, m_rec.ValueOut[i]);
  }
  // During the start delay the value is booked but not sent.
  if (m_list->VerzAktiv_Running != 0) return;

  TelegramRecord t;
  Netvar_Init(t, CMD_WRITE);
  uint8_t src[3];
  m_list->Host().SenderAddress(src);
  Netvar_Set_Source(t, src);
  Netvar_Set_Address(t, unit.Addr_Write);
  t.eis_typ = unit.Eis_Typ;
  t.len = eis_get_len(unit.Eis_Typ);
  std::memcpy(t.data, data, sizeof t.data);
  t.from = FROM_LOGIC;
  m_list->Host().Route(t, FROM_LOGIC);
}

void CLogic_GUI_Control::ForwardOutputs() {
  // Every output is delivered below, so every flag is cleared first; an
  // output that changes again while the receivers evaluate (a ring of
  // blocks) is flagged anew and forwarded by a later pass.
  std::memset(m_rec.OutChanged, 0, sizeof m_rec.OutChanged);
  if (m_list != nullptr) m_list->ForwardFrom(*this);
  SendBlockState();
}

void CLogic_GUI_Control::SendBlockState() {
  // Block states go to the panels only while their logic debug mode runs.
  if (m_list == nullptr || !m_list->Host().LogicDebug()) return;
  uint8_t payload[kLogicBlockStateSize];
  LogicBlockState_ToBytes(m_rec, payload);
  m_list->Host().SendToClients(netmsg::Logic_Gui_Block_State, sizeof payload, payload, 0);
}

void CLogic_GUI_Control::ApplyBlockUpdate(const LogicBlockRecord& update) {
  std::memcpy(m_rec.Param, update.Param, sizeof m_rec.Param);
  std::memcpy(m_rec.InvertInput, update.InvertInput, sizeof m_rec.InvertInput);
  std::memcpy(m_rec.InvertOutput, update.InvertOutput, sizeof m_rec.InvertOutput);
  m_rec.Zykl = update.Zykl;
  char name[kLogicTextSize];
  std::memcpy(name, update.Name, sizeof name);
  name[sizeof name - 1] = '\0';
  if (m_name_is_path && !LogicBlockName_IsSafe(name)) {
    log_printf("LOGIC_GUI::Block_Update - block %d: name not usable as a file name, old name kept\n", m_rec.Id);
  } else {
    std::memcpy(m_rec.Name, name, sizeof m_rec.Name);
  }
  m_rec.TypLogic = update.TypLogic;
  m_rec.ValueOutOn = update.ValueOutOn;
  m_rec.ValueOutOff = update.ValueOutOff;
  m_rec.UseValueOutOn = update.UseValueOutOn;
  m_rec.UseValueOutOff = update.UseValueOutOff;
  m_rec.Active = update.Active;
}
