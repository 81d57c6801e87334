// Intrusion-alarm zones, arming areas and the alarm control.
#include "logic/building/alarm_blocks.h"

#include <algorithm>
#include <climits>

#include "foundation/release.h"
#include "foundation/saturate.h"
#include "logic/engine/logic_block_list.h"
#include "settings/eib_unit.h"

namespace {

// The type numbers that children_of matches blocks against; they must stay equal to the numbers
// ALARM_ML and ALARM_SB are registered under (59 and 61), or areas and controls adopt no children.
constexpr int kTypZone = 59;
constexpr int kTypArea = 61;

// Control outputs.
constexpr int kReadyExternal = 0;
constexpr int kReadyInternal = 1;
// Outputs kArmedExternal..kAlarmDelay form the range Reset clears in one loop, so their order
// matters. The three delay outputs hold the seconds left and are counted down by count_down.
constexpr int kArmedExternal = 2;
constexpr int kDelayExternal = 3;
constexpr int kArmedInternal = 4;
constexpr int kDelayInternal = 5;
constexpr int kAlarm = 6;
constexpr int kAlarmTriggered = 7;
constexpr int kAlarmDelay = 8;

// The input slot 0..7 of `parent` that names a unit and carries `child_id`,
// or -1.
int linking_input(const CLogic_GUI_Control& parent, int child_id) {
  // Only used slots count, so an unused slot whose value happens to equal the id is not taken. The
  // id is compared as an exact double.
  for (int i = 0; i < 8; ++i) {
    if (parent.InputUsed(i) && parent.Record().ValueIn[i] == static_cast<double>(child_id)) return i;
  }
  return -1;
}

// The blocks of type `typ` whose Id stands on one of parent's linking
// inputs, in block-list order.
template <class Child>
std::vector<Child*> children_of(const CLogic_GUI_Control& parent, int typ) {
  std::vector<Child*> found;
  const CLogicBlockList* list = parent.List();
  // Without a list the parent keeps empty children, so an area then reports ready 1 and fault 0,
  // and a control is ready in both modes.
  if (list == nullptr) return found;
  for (std::size_t b = 0; b < list->Size(); ++b) {
    CLogic_GUI_Control* block = list->At(b);
    // A block whose id stands on an input but has another type is skipped. The dynamic_cast also
    // drops a block of that type number that is not of class Child.
    if (block->Typ() != typ || linking_input(parent, block->Id()) < 0) continue;
    if (auto* child = dynamic_cast<Child*>(block)) found.push_back(child);
  }
  return found;
}

// A count of seconds that may be fractional or out of range in the record
// (read back from the bus): one second less, never below 0. True when it
// has just run out.
bool count_down(double& seconds) {
  // Zero, negatives and NaN all fail this test and stay as they are. Example: 2 goes to 1 (false),
  // then to 0 (true), so it runs out on the second call.
  if (!(seconds > 0.0)) return false;
  seconds -= 1.0;
  if (seconds > 0.0) return false;
  seconds = 0.0;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- zone

void CLogic_GUI_Control_ALARM_ML::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  m_parent = nullptr;
  // The first read request goes out after Param[0] seconds. A value of 0 or less never starts the
  // countdown, so no reads are sent.
  m_read_countdown = qv::saturate_cast<int>(m_rec.Param[0]);
  m_silence = 0;
}

void CLogic_GUI_Control_ALARM_ML::OnCreate() {
  CLogic_GUI_Control::OnCreate();
  // Out0 carries the Id, which is how a parent wired to this output finds the zone on one of its
  // inputs.
  m_rec.ValueOut[0] = m_rec.Id;
  DoVKE();
  SendOutputs(false);
}

void CLogic_GUI_Control_ALARM_ML::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}

void CLogic_GUI_Control_ALARM_ML::ParentDoVKE() {
  if (m_parent != nullptr) m_parent->DoVKE();
}

void CLogic_GUI_Control_ALARM_ML::DoVKE() {
  if (InputUsed(1)) {
    // Mode 0 raises the fault when the tamper input is non-zero, mode 1 when it is 0; other modes
    // ignore it. This path only sets the fault; OnNetvar and the control's Reset clear it.
    const int mode = qv::saturate_cast<int>(m_rec.Param[2]);
    const bool tamper_set = Input(1) != 0.0;
    if (mode == 0 || mode == 1) {
      if ((mode == 0) == tamper_set) m_rec.ValueOut[2] = 1.0;
      ParentDoVKE();
    }
  }
  // TypLogic 0 makes a non-zero detector mean quiet (out1 = 1), TypLogic 1 makes 0 mean quiet. Any
  // other TypLogic leaves out1 untouched and does not wake the parent.
  if (m_rec.TypLogic == 0 || m_rec.TypLogic == 1) {
    const bool detector_set = Input(0) != 0.0;
    m_rec.ValueOut[1] = (m_rec.TypLogic == 0) == detector_set ? 1.0 : 0.0;
    ParentDoVKE();
  }
  SendOutputs(false);
}

void CLogic_GUI_Control_ALARM_ML::SendReadRequest() {
  const EibUnit& detector = m_rec.EibUnitIn[0];
  // A unit without a type or without an address has nothing to ask.
  if (detector.Eis_Typ == 0 || !EibUnit_Has_Address(detector) || List() == nullptr) return;
  TelegramRecord t;
  Netvar_Init(t, CMD_READ);
  uint8_t src[3];
  List()->Host().SenderAddress(src);
  Netvar_Set_Source(t, src);
  // The read is addressed to the detector's write address, with this host's own sender address as
  // source.
  Netvar_Set_Address(t, detector.Addr_Write);
  t.eis_typ = detector.Eis_Typ;
  t.len = 1;
  t.from = FROM_LOGIC;
  List()->Host().Route(t, FROM_LOGIC);
}

void CLogic_GUI_Control_ALARM_ML::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  const int period = qv::saturate_cast<int>(m_rec.Param[0]);
  // Reloading from Param[0] repeats the request every period. Example: Param[0] = 30 sends a
  // request at 30 s, 60 s, and so on.
  if (m_read_countdown > 0 && --m_read_countdown <= 0) {
    SendReadRequest();
    m_read_countdown = period;
  }
  if (m_rec.Param[0] > 0.0) {
    if (m_silence < INT_MAX) ++m_silence;
    // The 64-bit compare keeps 2 * period from overflowing, and the cap keeps m_silence from
    // wrapping. Example: with period 30 the fault is raised on the 61st second without an answer.
    // The counter then restarts, so it can fire again after another 61 s.
    if (static_cast<long long>(m_silence) > 2LL * period) {
      m_silence = 0;
      m_rec.ValueOut[2] = 1.0;
      ParentDoVKE();
      DoVKE();
    }
  }
}

bool CLogic_GUI_Control_ALARM_ML::OnNetvar(TelegramRecord t) {
  const bool matched = CLogic_GUI_Control::OnNetvar(t);
  // Only a response or write to the detector's own address clears the fault, whatever raised it,
  // including tamper. The silence count restarts from 0.
  if (matched && (t.cmd == CMD_RESPONSE || t.cmd == CMD_WRITE) && EibUnit_Match(m_rec.EibUnitIn[0], t.dst_addr)) {
    // The detector answered. The cleared fault goes out with the next
    // evaluation or cyclic resend.
    m_silence = 0;
    m_rec.ValueOut[2] = 0.0;
  }
  return matched;
}

// ---------------------------------------------------------------- area

void CLogic_GUI_Control_ALARM_SB::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  m_parent = nullptr;
  m_zones.clear();
  m_kind = m_rec.TypLogic;
}

void CLogic_GUI_Control_ALARM_SB::OnCreate() {
  CLogic_GUI_Control::OnCreate();
  m_rec.ValueOut[0] = m_rec.Id;
  SendOutputs(false);
}

void CLogic_GUI_Control_ALARM_SB::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  // Each adopted zone gets this area as parent. A zone named by two areas ends up with whichever
  // area runs OnPostCreate last.
  m_zones = children_of<CLogic_GUI_Control_ALARM_ML>(*this, kTypZone);
  for (CLogic_GUI_Control_ALARM_ML* zone : m_zones) zone->m_parent = this;
}

void CLogic_GUI_Control_ALARM_SB::DoVKE() {
  double& ready = m_rec.ValueOut[1];
  double& fault = m_rec.ValueOut[2];
  // Ready and fault are rebuilt from scratch on each call from the active zones only. An area with
  // no zones is ready and without fault, and a fault value written into out2 is overwritten here.
  ready = 1.0;
  fault = 0.0;
  for (const CLogic_GUI_Control_ALARM_ML* zone : m_zones) {
    const LogicBlockData& z = zone->Record();
    if (z.Active == 0) continue;
    if (z.ValueOut[1] == 0.0) ready = 0.0;
    if (z.ValueOut[2] != 0.0) {
      ready = 0.0;
      fault = 1.0;
    }
  }
  if (m_parent != nullptr) m_parent->DoVKE();
  SendOutputs(false);
}

// ---------------------------------------------------------------- control

double CLogic_GUI_Control_ALARM_STRG::ExternalDelay() const {
  // The saturating cast truncates before the floor applies. Example: 7.9 gives 7, and 0.5 gives 0,
  // which the floor raises to 2.
  return std::max(2, qv::saturate_cast<int>(m_rec.Param[0]));
}

double CLogic_GUI_Control_ALARM_STRG::InternalDelay() const {
  return std::max(2, qv::saturate_cast<int>(m_rec.Param[1]));
}

double CLogic_GUI_Control_ALARM_STRG::AlarmDelay() const {
  return std::max(1, qv::saturate_cast<int>(m_rec.Param[2]));
}

void CLogic_GUI_Control_ALARM_STRG::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  // The normalised delays are written back, so the record holds the whole seconds that the
  // countdowns use.
  m_rec.Param[0] = ExternalDelay();
  m_rec.Param[1] = InternalDelay();
  m_rec.Param[2] = AlarmDelay();
  m_areas.clear();
  // With the edge memories at 0, an arming or reset input that is already non-zero at load counts
  // as a rising edge on the first evaluation.
  m_prev_arm_internal = 0.0;
  m_prev_arm_external = 0.0;
  m_prev_reset = 0.0;
  m_evaluating = false;
  m_evaluate_again = false;
  m_rec.ValueOut[kAlarmDelay] = 0.0;
}

void CLogic_GUI_Control_ALARM_STRG::OnCreate() {
  CLogic_GUI_Control::OnCreate();
  SendOutputs(false);
}

void CLogic_GUI_Control_ALARM_STRG::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  m_areas = children_of<CLogic_GUI_Control_ALARM_SB>(*this, kTypArea);
  for (CLogic_GUI_Control_ALARM_SB* area : m_areas) area->m_parent = this;
  DoVKE();
  SendOutputs(true);
}

void CLogic_GUI_Control_ALARM_STRG::DoVKE() {
  if (m_evaluating) {
    m_evaluate_again = true;
    return;
  }
  m_evaluating = true;
  m_evaluate_again = false;
  Evaluate();
  // Once is enough: the children's calls only ask for fresh ready flags,
  // and the repeat meets no new edge.
  if (m_evaluate_again) Evaluate();
  // A request made during the repeat is dropped here rather than carried into the next DoVKE.
  m_evaluate_again = false;
  m_evaluating = false;
}

void CLogic_GUI_Control_ALARM_STRG::Disarm() {
  double* out = m_rec.ValueOut;
  out[kArmedInternal] = out[kDelayInternal] = out[kArmedExternal] = out[kDelayExternal] = 0.0;
  // The alarm outputs are cleared only when kRelease5308 is false and Param[4] is non-zero.
  // Otherwise a raised alarm survives disarming.
  if (!qv::kRelease5308 && m_rec.Param[4] != 0.0) out[kAlarm] = out[kAlarmTriggered] = out[kAlarmDelay] = 0.0;
}

void CLogic_GUI_Control_ALARM_STRG::Reset() {
  // Reset runs inside Evaluate, so the zones' and areas' calls back into this block only set
  // m_evaluate_again. Because the area is re-evaluated from its zones, its fault clears only once
  // those zones are cleared too.
  for (CLogic_GUI_Control_ALARM_SB* area : m_areas) {
    area->Record().ValueOut[2] = 0.0;
    area->DoVKE();
    area->SendOutputs(false);
    for (CLogic_GUI_Control_ALARM_ML* zone : area->m_zones) {
      zone->Record().ValueOut[2] = 0.0;
      zone->DoVKE();
      zone->SendOutputs(false);
    }
  }
  for (int i = kArmedExternal; i <= kAlarmDelay; ++i) m_rec.ValueOut[i] = 0.0;
  SendOutputs(true);
}

void CLogic_GUI_Control_ALARM_STRG::Evaluate() {
  double* out = m_rec.ValueOut;

  out[kReadyExternal] = 1.0;
  out[kReadyInternal] = 1.0;
  // Only areas of kind 0 or 1 affect readiness; any other kind is ignored.
  for (const CLogic_GUI_Control_ALARM_SB* area : m_areas) {
    if (area->Record().Active == 0 || area->Record().ValueOut[1] != 0.0) continue;
    if (area->m_kind == 0) out[kReadyExternal] = 0.0;
    if (area->m_kind == 1) out[kReadyInternal] = 0.0;
  }
  bool fault_kind0 = false;
  bool fault_kind1 = false;
  for (const CLogic_GUI_Control_ALARM_SB* area : m_areas) {
    if (area->Record().Active == 0 || area->Record().ValueOut[2] == 0.0) continue;
    if (area->m_kind == 1) {
      out[kReadyInternal] = 0.0;
      fault_kind1 = true;
    } else if (area->m_kind == 0) {
      out[kReadyExternal] = 0.0;
      fault_kind0 = true;
    }
  }

  // Arming is refused while the internal exit delay runs when Param_3 asks so.
  auto may_arm = [&] { return !(m_rec.Param[3] != 0.0 && out[kDelayInternal] > 0.0); };

  const double arm_internal = Input(8);
  // A rising edge arms internally only when internal is ready, not yet armed and may_arm allows
  // it. Any other edge disarms, so a second press while armed works as a toggle.
  if (arm_internal != 0.0 && m_prev_arm_internal == 0.0) {
    if (out[kReadyInternal] != 0.0 && out[kArmedInternal] == 0.0 && may_arm()) {
      out[kDelayInternal] = InternalDelay();
      out[kArmedExternal] = 0.0;
      out[kDelayExternal] = 0.0;
    } else {
      Disarm();
    }
    SendOutputs(true);
  }
  m_prev_arm_internal = arm_internal;

  const double arm_external = Input(9);
  if (arm_external != 0.0 && m_prev_arm_external == 0.0) {
    // When neither mode is armed, the edge starts both exit delays, so once both expire both armed
    // flags are 1. If either mode is not ready, nothing changes. An edge while armed, or while
    // may_arm refuses, disarms. An edge during a running external delay restarts both delays.
    if (out[kArmedExternal] == 0.0 && out[kArmedInternal] == 0.0 && may_arm()) {
      if (out[kReadyInternal] != 0.0 && out[kReadyExternal] != 0.0) {
        out[kDelayInternal] = InternalDelay();
        out[kDelayExternal] = ExternalDelay();
      }
    } else {
      Disarm();
    }
    SendOutputs(true);
  }
  m_prev_arm_external = arm_external;

  // The reset edge is taken before the reset acts: the children it
  // evaluates evaluate this block again, which must not see the edge anew.
  const double reset = Input(10);
  const bool reset_edge = reset != 0.0 && m_prev_reset == 0.0;
  m_prev_reset = reset;
  // A reset only acts while neither mode is armed.
  if (reset_edge && out[kArmedExternal] == 0.0 && out[kArmedInternal] == 0.0) Reset();

  const bool alarm = (out[kArmedExternal] != 0.0 && (out[kReadyExternal] == 0.0 || fault_kind0)) ||
                     (out[kArmedInternal] != 0.0 && (out[kReadyInternal] == 0.0 || fault_kind1));
  // out7 is set at once and out6 after the alarm delay. A pending or raised alarm is not
  // restarted. Once raised, the alarm is cleared only by Reset, or by Disarm under its condition.
  if (alarm && out[kAlarm] == 0.0 && out[kAlarmDelay] == 0.0) {
    out[kAlarmDelay] = AlarmDelay();
    out[kAlarmTriggered] = 1.0;
  }
  SendOutputs(false);
}

void CLogic_GUI_Control_ALARM_STRG::OnTimer_1s() {
  // No cyclic resend: the outputs go out on every change and every tick.
  double* out = m_rec.ValueOut;
  // Example: an external delay of 2 arms two ticks after the edge. The DoVKE that follows raises
  // the alarm trigger at once if the mode is already not ready.
  if (count_down(out[kDelayExternal])) {
    out[kArmedExternal] = 1.0;
    SendOutputs(true);
    DoVKE();
  }
  if (count_down(out[kDelayInternal])) {
    out[kArmedInternal] = 1.0;
    SendOutputs(true);
    DoVKE();
  }
  if (count_down(out[kAlarmDelay])) {
    out[kAlarm] = 1.0;
    SendOutputs(true);
  }
  SendOutputs(false);
}
