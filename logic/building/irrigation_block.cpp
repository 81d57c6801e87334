// Irrigation zones in turn.
#include "logic/building/irrigation_block.h"

#include <algorithm>
#include <climits>

#include "foundation/eis_codec.h"
#include "foundation/saturate.h"
#include "logic/engine/logic_block_list.h"
#include "settings/eib_unit.h"

namespace {

// The value is saturated to int first, and the cast to uint8_t then keeps only its low eight bits.
uint8_t address_byte(double param) { return static_cast<uint8_t>(qv::saturate_cast<int>(param)); }

// Keeps the 64-bit products of minutes and 60 inside the int range.
int clamp_int(long long v) { return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX)); }

}  // namespace

void CLogic_GUI_Control_RAIN::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  const double* p = m_rec.Param;
  // The count is limited to 0..32, so every zone index minus 1 used below stays inside m_zones.
  m_zone_count = std::clamp(qv::saturate_cast<int>(p[0]), 0, kMaxZones);
  m_release = {address_byte(p[1]), address_byte(p[2])};
  m_minutes_out = {address_byte(p[3]), address_byte(p[4])};
  m_seconds_out = {address_byte(p[5]), address_byte(p[6])};
  m_watering = {address_byte(p[7]), address_byte(p[8])};
  m_valve = {address_byte(p[9]), address_byte(p[10])};
  // All 32 zones are reset, not only the counted ones, so a smaller count leaves no old state
  // behind.
  for (Zone& z : m_zones) z = Zone{};
  // With both previous values at 0, a run input that is already nonzero on the first tick counts
  // as a new start.
  m_prev_run = 0;
  m_prev_pause = 0;
}

void CLogic_GUI_Control_RAIN::SetParts(Zone& z) const {
  // For example, remaining 125 s gives 2 minutes and 5 seconds.
  z.part_minutes = z.remaining / 60;
  z.part_seconds = z.remaining % 60;
}

bool CLogic_GUI_Control_RAIN::OnNetvar(TelegramRecord t) {
  const bool matched = CLogic_GUI_Control::OnNetvar(t);
  // A read request carries no value: it must not set one.
  if (t.cmd != CMD_WRITE && t.cmd != CMD_RESPONSE) return matched;
  const uint8_t main = t.dst_addr[0];
  const uint8_t middle = t.dst_addr[1];
  const int zone = t.dst_addr[2];
  // Zone 0 and zones above the count are ignored; with a count of 0, no telegram changes a zone.
  if (zone < 1 || zone > m_zone_count) return matched;
  Zone& z = m_zones[zone - 1];
  auto is = [&](Group g) { return g.main == main && g.middle == middle; };
  if (!is(m_release) && !is(m_watering) && !is(m_valve)) return matched;

  const int value = qv::saturate_cast<int>(eis_decode(t.eis_typ, t.data, 0));
  if (is(m_release)) {
    z.release = value;
  } else if (is(m_watering)) {
    // A watering time of 0 or less becomes 1 minute.
    const int minutes = std::max(1, value);
    if (z.valve == 0) {
      z.remaining = clamp_int(60LL * minutes);
    } else {
      // The running zone keeps the time it has already watered.
      z.remaining = clamp_int(std::max(0LL, z.remaining + 60LL * (static_cast<long long>(minutes) - z.minutes)));
    }
    SetParts(z);
    // This is set only after the line above, which needs the old minutes.
    z.minutes = minutes;
    SendZoneStates();
    SendOutputs(false);
  } else {
    z.valve = value;
  }
  return matched;
}

void CLogic_GUI_Control_RAIN::Queue(Group g, int zone, double value, uint8_t eis) {
  if (List() == nullptr) return;
  TelegramRecord t;
  // The zone number goes out as the sub address, the same way it arrives in OnNetvar.
  const uint8_t dst[3] = {g.main, g.middle, static_cast<uint8_t>(zone)};
  uint8_t src[3];
  List()->Host().SenderAddress(src);
  Netvar_From_Value(t, CMD_WRITE, dst, src, value, eis);
  t.from = FROM_LOGIC;
  List()->Host().Route(t, FROM_LOGIC);
}

void CLogic_GUI_Control_RAIN::ClearOnBus(int i) {
  const EibUnit& unit = m_rec.EibUnitIn[i];
  if (unit.Eis_Typ == 0 || !EibUnit_Has_Address(unit) || List() == nullptr) return;
  TelegramRecord t;
  uint8_t src[3];
  List()->Host().SenderAddress(src);
  Netvar_From_Value(t, CMD_WRITE, unit.Addr_Write, src, 0.0, unit.Eis_Typ);
  t.from = FROM_LOGIC;
  List()->Host().Route(t, FROM_LOGIC);
}

void CLogic_GUI_Control_RAIN::SendZoneStates() {
  for (int n = 1; n <= m_zone_count; ++n) {
    Zone& z = m_zones[n - 1];
    // The minutes and seconds parts are sent together, and only when remaining has changed since
    // the last send.
    if (z.remaining != z.remaining_sent) {
      Queue(m_minutes_out, n, z.part_minutes, EIS_11);
      Queue(m_seconds_out, n, z.part_seconds, EIS_11);
      z.remaining_sent = z.remaining;
    }
    if (z.valve != z.valve_sent) {
      Queue(m_valve, n, z.valve, EIS_1);
      z.valve_sent = z.valve;
    }
  }
}

void CLogic_GUI_Control_RAIN::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  Zone* const zones_end = m_zones + m_zone_count;
  double& running = m_rec.ValueOut[0];
  const double run = Input(0);
  const double pause = Input(1);

  if (run == 0.0) running = 0.0;

  const int pause_now = qv::saturate_cast<int>(pause);
  // A pause edge acts only while run is nonzero. The remaining times are kept, so a resume carries
  // on where it stopped.
  if (pause_now != m_prev_pause) {
    if (run != 0.0) {
      if (pause == 0.0) {
        running = 1.0;  // resume
      } else {
        for (Zone* z = m_zones; z != zones_end; ++z) z->valve = 0;
        running = 0.0;
      }
    }
    m_prev_pause = pause_now;
  }

  const int run_now = qv::saturate_cast<int>(run);
  // Any change of the run value reloads every zone from its minutes on a start, and sets every
  // remaining time to 0 on a stop.
  if (run_now != m_prev_run) {
    ClearOnBus(1);  // a new start or a stop clears the pause on the bus
    m_prev_run = run_now;
    for (Zone* z = m_zones; z != zones_end; ++z) {
      z->minutes = std::max(1, z->minutes);
      z->part_minutes = z->minutes;
      z->part_seconds = 0;
      z->remaining = run_now == 0 ? 0 : clamp_int(60LL * z->minutes);
      z->valve = 0;
    }
    if (run_now != 0) running = 1.0;
  }

  if (run != 0.0 && pause == 0.0) {
    // One zone at a time: the first released zone with time left waters,
    // every other valve closes (a zone released while a later one runs
    // takes over, and the later one waits with its time).
    bool watering = false;
    for (Zone* z = m_zones; z != zones_end; ++z) {
      z->valve = 0;
      if (watering) continue;
      z->minutes = std::max(1, z->minutes);
      if (z->release == 0) continue;
      if (z->remaining > 0) {
        z->valve = 1;
        --z->remaining;
        SetParts(*z);
        watering = true;
      } else {
        z->part_minutes = z->part_seconds = 0;
      }
    }
    if (!watering) {
      for (Zone* z = m_zones; z != zones_end; ++z) z->valve = 0;
      // Started by a switch: the program ends itself.
      if (run == 1.0) {
        ClearOnBus(0);
        // Input 0 is reset both on the bus and in the block's own value.
        m_rec.ValueIn[0] = 0.0;
        running = 0.0;
      }
    }
  }

  SendZoneStates();
  SendOutputs(false);
}
