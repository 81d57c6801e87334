// The web app's export of the panel controls; see webapp_export.h.
#include "server/app_servers/webapp_export.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/fixed_text.h"
#include "server/app_servers/webapp_json.h"
#include "settings/scene_timer_files.h"

namespace {

// Control types and the logic blocks they show.
constexpr int kCtlHeating = 15;
constexpr int kCtlRoom = 16;
constexpr int kCtlClock = 17;
constexpr int kCtlColour = 23;
constexpr int kBlockMixerFlow = 12;
constexpr int kBlockRgb = 13;
constexpr int kBlockRoomStandard = 14;
constexpr int kBlockMixerReturn = 33;
constexpr int kBlockRoomComfort = 97;

// Clamps before the cast so the conversion never leaves int's range. NaN gives 0, values at or
// below -2^31 give INT32_MIN, and values at or above 2^31-1 give INT32_MAX. Anything in between is
// cut toward zero, so -3.7 gives -3 and 1e12 gives INT32_MAX.
int to_int(double v) {
  // The negated test is also true for NaN, and the self-inequality then tells NaN apart from large
  // negative values.
  if (!(v > -2147483648.0)) return v != v ? 0 : INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return static_cast<int>(v);
}

// Writes the unit's write address as text, such as "2/0/1", whether or not it is set.
void add_address(std::string& m, const char* key, const EibUnit& unit) {
  WEBAPP_json_add(m, key, WEBAPP_addr_text(unit.Addr_Write));
}

// Packs the three address bytes into one map key, so 2/0/1 becomes 0x020001 (131073) and each
// address has its own key.
uint32_t address_key(const uint8_t (&addr)[3]) {
  return static_cast<uint32_t>(addr[0]) << 16 | static_cast<uint32_t>(addr[1]) << 8 | addr[2];
}

// The records of an address in the export's list.
const std::vector<uint32_t>& records_of(const WebappExport& exp, const uint8_t (&addr)[3]) {
  // Returned for an address without records, so this const lookup never inserts into the map and
  // callers can loop over the result either way.
  static const std::vector<uint32_t> none;
  const auto it = exp.address_records.find(address_key(addr));
  return it == exp.address_records.end() ? none : it->second;
}

// Appends one record at the same index to the four parallel vectors address_list, address_pages,
// address_pins and address_shown, then files that index under the address key. Units whose write
// address is not set are skipped, so they never become records.
void note_address(WebappExport& exp, const EibUnit& unit, int page, const std::string& pin, bool shown) {
  if (!Address_Is_Set(unit.Addr_Write)) return;
  TelegramRecord t{};
  t.cmd = CMD_WRITE;
  std::memcpy(t.dst_addr, unit.Addr_Write, 3);
  t.eis_typ = unit.Eis_Typ;
  exp.address_list.push_back(t);
  exp.address_pages.push_back(page);
  exp.address_pins.push_back(pin);
  exp.address_shown.push_back(shown);
  // The index is the new last position. It is valid because the four push_backs above keep all the
  // vectors the same length.
  exp.address_records[address_key(unit.Addr_Write)].push_back(static_cast<uint32_t>(exp.address_list.size() - 1));
}

// The block units a linked control names in its message, one bit per
// input or output: only these are the control's to write.
struct ShownUnits {
  // Bit j is set when input unit j of the block is named in the message.
  uint32_t in = 0;
  // Bit j is set when output unit j of the block is named in the message.
  uint32_t out = 0;
};

// Writes unit j's address under key and marks bit j. Here j is at most 15, so the shift stays
// inside 32 bits.
void add_block_address(std::string& m, const char* key, const EibUnit (&units)[16], int j, uint32_t& shown) {
  add_address(m, key, units[j]);
  shown |= 1u << j;
}

// Walks the controls that show a target: `matches(i)` for each candidate.
template <class Matches, class PinOf>
WebappAccess access_of(std::size_t count, const Matches& matches, const PinOf& pin_of, bool all_pages,
                       const std::string& pin) {
  // shown means some candidate matched; allowed means a matching candidate has no PIN or has the
  // given one.
  bool shown = false;
  bool allowed = false;
  // Every candidate is compared, so the time does not tell which PIN fits.
  for (std::size_t i = 0; i < count; ++i) {
    if (!matches(i)) continue;
    shown = true;
    const std::string& need = pin_of(i);
    // need.size() + 1 takes in the terminator, so strnlen finds the PIN's own length. An empty PIN
    // lets any user of that control write.
    if (need.empty() || WEBAPP_secret_equal(pin.c_str(), need.c_str(), need.size() + 1)) allowed = true;
  }
  if (allowed) return WebappAccess::kAllowed;
  if (shown) return WebappAccess::kPinNeeded;
  // A target that no candidate shows is open to root (all_pages) only. Example: one matching
  // record with PIN "1234" and a given pin of "12" gives kPinNeeded. Adding a second matching
  // record without a PIN makes it kAllowed.
  return all_pages ? WebappAccess::kAllowed : WebappAccess::kDenied;
}

// The names of the PINs that access_of compares for the same candidates.
template <class Matches, class PinOf>
std::string pin_names_of(const WebappExport& exp, std::size_t count, const Matches& matches, const PinOf& pin_of) {
  // Holds distinct place names, so controls that share a PIN are named once.
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    if (!matches(i)) continue;
    const std::string& pin = pin_of(i);
    if (pin.empty()) continue;
    std::string name = exp.Pin_Place(pin);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  // Sorting keeps the name the same for the same set of PINs, whatever the record order. For
  // example, "timer 0/3" and "2/0/1" join as "2/0/1 and timer 0/3".
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : " and ") + name;
  return out;
}

}  // namespace

// True only when both the lengths and every byte agree. stored_width bounds strnlen, so a
// fixed-width field without a terminator is read only up to its width.
bool WEBAPP_secret_equal(const char* given, const char* stored, std::size_t stored_width) {
  const std::size_t stored_len = strnlen(stored, stored_width);
  const std::size_t given_len = std::strlen(given);
  // A length mismatch is folded into diff instead of returning early.
  unsigned diff = given_len == stored_len ? 0u : 1u;
  // Walks the given text whole, so the time depends only on its own length.
  for (std::size_t i = 0; i < given_len; ++i) {
    // Bytes past the stored text compare against 0, which no byte of given matches within its
    // length, so a longer given text fails.
    const unsigned char s = i < stored_len ? static_cast<unsigned char>(stored[i]) : 0u;
    diff |= static_cast<unsigned char>(given[i]) ^ s;
  }
  return diff == 0;
}

WebappAccess WebappExport::Address_Access(const uint8_t (&addr)[3], const std::vector<int>& pages, bool all_pages,
                                          const std::string& pin) const {
  // Only the records filed under this address are walked. The predicate below must match
  // Address_Pin_Name, so that the throttle names exactly the PINs compared here.
  const std::vector<uint32_t>& records = records_of(*this, addr);
  return access_of(
      records.size(),
      [&](std::size_t k) {
        const uint32_t i = records[k];
        // Without all_pages, a record counts only when the message names the unit and the control
        // sits on one of the user's pages. An empty page list matches every page.
        return all_pages || (address_shown[i] && WEBAPP_page_in(pages, address_pages[i]));
      },
      [&](std::size_t k) -> const std::string& { return address_pins[records[k]]; }, all_pages, pin);
}

WebappAccess WebappExport::Clock_Access(int program, int point, const std::vector<int>& pages, bool all_pages,
                                        const std::string& pin) const {
  // Time-switch points are not indexed, so every one is walked; a point matches by program, point
  // and page.
  return access_of(
      clock_points.size(),
      [&](std::size_t i) {
        const WebappClockPoint& c = clock_points[i];
        return c.program == program && c.point == point && (all_pages || WEBAPP_page_in(pages, c.page));
      },
      [&](std::size_t i) -> const std::string& { return clock_points[i].pin; }, all_pages, pin);
}

// Takes the first record with this PIN in the order the export added them, and names it by that
// record's place.
std::string WebappExport::Pin_Place(const std::string& pin) const {
  // Controls with other PINs may show the same place first: their PINs
  // are told apart by the order in which the place's controls have them.
  auto numbered = [&pin](std::string place, std::vector<const std::string*> pins_there) {
    std::vector<const std::string*> seen;
    for (const std::string* p : pins_there) {
      if (p->empty() ||
          std::find_if(seen.begin(), seen.end(), [p](const std::string* q) { return *q == *p; }) != seen.end())
        continue;
      if (*p == pin) break;
      seen.push_back(p);
    }
    return seen.empty() ? place : place + " #" + std::to_string(seen.size() + 1);
  };
  // Address records are searched before time-switch points, so a PIN used by both is named by its
  // address. The bound on both sizes keeps the parallel reads in range.
  for (std::size_t i = 0; i < address_list.size() && i < address_pins.size(); ++i) {
    if (address_pins[i] != pin) continue;
    const uint8_t(&addr)[3] = address_list[i].dst_addr;
    std::vector<const std::string*> there;
    // The place's records in index order, which is the order note_address added them.
    for (const uint32_t k : records_of(*this, addr)) there.push_back(&address_pins[k]);
    return numbered(WEBAPP_addr_text(addr), there);
  }
  for (const WebappClockPoint& c : clock_points) {
    if (c.pin != pin) continue;
    std::vector<const std::string*> there;
    for (const WebappClockPoint& o : clock_points)
      if (o.program == c.program && o.point == c.point) there.push_back(&o.pin);
    // Points are named from their program and point, such as "timer 0/3".
    return numbered("timer " + std::to_string(c.program) + "/" + std::to_string(c.point), there);
  }
  return std::string();
}

// Uses the same predicate as Address_Access, so it names exactly the PINs that the access check
// compares.
std::string WebappExport::Address_Pin_Name(const uint8_t (&addr)[3], const std::vector<int>& pages,
                                           bool all_pages) const {
  const std::vector<uint32_t>& records = records_of(*this, addr);
  return pin_names_of(
      *this, records.size(),
      [&](std::size_t k) {
        const uint32_t i = records[k];
        return all_pages || (address_shown[i] && WEBAPP_page_in(pages, address_pages[i]));
      },
      [&](std::size_t k) -> const std::string& { return address_pins[records[k]]; });
}

// Uses the same predicate as Clock_Access, for the same reason.
std::string WebappExport::Clock_Pin_Name(int program, int point, const std::vector<int>& pages, bool all_pages) const {
  return pin_names_of(
      *this, clock_points.size(),
      [&](std::size_t i) {
        const WebappClockPoint& c = clock_points[i];
        return c.program == program && c.point == point && (all_pages || WEBAPP_page_in(pages, c.page));
      },
      [&](std::size_t i) -> const std::string& { return clock_points[i].pin; });
}

// Reading ignores address_shown, so a block unit listed only for its value still lets users of
// that page read the address. An address without records gives false even for an empty page list.
bool WebappExport::Address_Allowed(const uint8_t (&addr)[3], const std::vector<int>& pages) const {
  for (const uint32_t i : records_of(*this, addr)) {
    if (WEBAPP_page_in(pages, address_pages[i])) return true;
  }
  return false;
}

std::string WEBAPP_unit_value_text(const EibUnit& unit) {
  char buf[400];
  // EIS 5 and 9 go out with six decimals, so 21.5 becomes "21.500000". NaN or infinity is sent as
  // 0.000000, and the 400-byte buffer holds "%f" of the largest double.
  if (unit.Eis_Typ == 5 || unit.Eis_Typ == 9) {
    double v = EibUnit_Get_Value(unit);
    if (!std::isfinite(v)) v = 0.0;
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
  }
  // EIS 15 is sent as the text of its value bytes, bounded by the field size.
  if (unit.Eis_Typ == 15) return qv::field_text(reinterpret_cast<const char*>(unit.Value), kEibUnitValueSize);
  // Other types are clamped by to_int, so 1.9 gives "1" and NaN gives "0".
  std::snprintf(buf, sizeof buf, "%d", to_int(EibUnit_Get_Value(unit)));
  return buf;
}

// Splits at ',', ';' or space, and a run of separators gives no empty parts. Each part goes
// through WEBAPP_value_to_int, so "3a" counts as 3 and "x" as 0. Example: "1, 3;5" gives {1, 3,
// 5}, and " ," gives {0}. text must not be null.
std::vector<int> WEBAPP_page_list(const char* text) {
  std::vector<int> pages;
  std::string part;
  for (const char* p = text;; ++p) {
    // The terminator also closes the last part, which is pushed before the loop breaks.
    if (*p == '\0' || std::strchr(",; ", *p) != nullptr) {
      if (!part.empty()) pages.push_back(WEBAPP_value_to_int(part));
      part.clear();
      if (*p == '\0') break;
    } else {
      part += *p;
    }
  }
  if (pages.empty() && text[0] != '\0') pages.push_back(0);
  return pages;
}

bool WEBAPP_page_in(const std::vector<int>& pages, int page) {
  // An empty list, as WEBAPP_page_list gives for empty text, matches every page.
  if (pages.empty()) return true;
  for (int p : pages) {
    if (p == page) return true;
  }
  return false;
}

void WEBAPP_sanitize_name(std::string& name) {
  for (char& ch : name) {
    const auto b = static_cast<unsigned char>(ch);
    switch (b) {
      case 0xC4:
      case 0xE4:
        ch = 'a';
        break;
      case 0xD6:
        ch = 'O';
        break;
      case 0xDC:
        ch = 'U';
        break;
      case 0xDF:
        ch = 's';
        break;
      case 0xF6:
        ch = 'o';
        break;
      case 0xFC:
        ch = 'u';
        break;
      default:
        // Any other byte above 0x7E, below '0' (space and most punctuation) or in the listed set
        // becomes '_'. For example, "Room 1:A" becomes "Room_1_A".
        if (b > 0x7E || b < '0' || std::strchr("\\-&:=/", b) != nullptr) ch = '_';
    }
  }
}

// Besides returning the message, this adds the control's unit records and any time-switch point to
// exp, so call it once per control while the export is built. Block and clock members are added
// only for the matching control types.
std::string WEBAPP_control_to_json(const PanelControl& c, WebappBlockSource& blocks, const TimerProgram* programs,
                                   WebappExport& exp) {
  std::string m;
  // Each record stores the page so that access checks can filter by the user's pages.
  const int page = c.AndroidPage;
  WEBAPP_json_add(m, "cmd", "cmd_control");
  WEBAPP_json_add_int(m, "typ", c.Typ);
  std::string name = qv::field_text(c.Name, sizeof c.Name);
  // Only names and parent names are sanitised; captions and images go out as they are, escaped by
  // the JSON writer.
  WEBAPP_sanitize_name(name);
  WEBAPP_json_add(m, "str_name", name);
  std::string parent = qv::field_text(c.Parent_Name, sizeof c.Parent_Name);
  WEBAPP_sanitize_name(parent);
  WEBAPP_json_add(m, "str_parent", parent);
  WEBAPP_json_add_int(m, "android_page", c.AndroidPage);
  WEBAPP_json_add_int(m, "bg_color_on", static_cast<int>(c.Bg_Color_On));
  WEBAPP_json_add_int(m, "bg_color_off", static_cast<int>(c.Bg_Color_Off));
  WEBAPP_json_add(m, "str_caption_on", qv::field_text(c.Caption_On, sizeof c.Caption_On));
  WEBAPP_json_add(m, "str_caption_off", qv::field_text(c.Caption, sizeof c.Caption));
  WEBAPP_json_add(m, "str_caption_mask", qv::field_text(c.Caption_Mask, sizeof c.Caption_Mask));
  WEBAPP_json_add(m, "str_image_off", qv::field_text(c.Image1, sizeof c.Image1));
  WEBAPP_json_add(m, "str_image_on", qv::field_text(c.Image2, sizeof c.Image2));
  WEBAPP_json_add_int(m, "text_align_h", c.TextAlign);
  WEBAPP_json_add_int(m, "frame", c.Frame);
  WEBAPP_json_add_double(m, "min_value", c.MinValue);
  WEBAPP_json_add_double(m, "max_value", c.MaxValue);
  WEBAPP_json_add_double(m, "step", c.Step);
  WEBAPP_json_add_double(m, "factor", c.Factor);
  WEBAPP_json_add_double(m, "offset", c.Offset);
  WEBAPP_json_add_int(m, "toggle", c.Toggle);
  WEBAPP_json_add_int(m, "ignore_rmo", c.IgnoreRMO);
  WEBAPP_json_add_double(m, "stand_value_on", c.StandValue);
  WEBAPP_json_add_double(m, "stand_value_off", c.StandValueOff);
  WEBAPP_json_add_double(m, "step", c.Step);  // the apps read the key twice
  const std::string pin = qv::field_text(c.Password, sizeof c.Password);
  // The PIN itself is not sent: the message carries only the mask, or "" when there is none.
  WEBAPP_json_add(m, "str_password", pin.empty() ? "" : kWebappPinMask);
  char key[32];
  for (int i = 0; i < kControlUnits; ++i) {
    // The control's own units count as shown, since the message names each as addr_i.
    note_address(exp, c.Eib_Unit[i], page, pin, true);
    std::snprintf(key, sizeof key, "addr_%d", i);
    add_address(m, key, c.Eib_Unit[i]);
    if (i == 0) {
      WEBAPP_json_add_int(m, "eis_0", c.Eib_Unit[0].Eis_Typ);
      WEBAPP_json_add_int(m, "signed_0", c.Eib_Unit[0].Signed);
    }
  }
  for (int i = 0; i < kControlParams; ++i) {
    std::snprintf(key, sizeof key, "param_float_%d", i);
    WEBAPP_json_add_double(m, key, c.Param_Float[i]);
  }
  for (int i = 0; i < kControlParams; ++i) {
    std::snprintf(key, sizeof key, "param_string_%d", i);
    WEBAPP_json_add(m, key, qv::field_text(c.Param_Str[i], sizeof c.Param_Str[i]));
  }

  // 32 units are too large for the stack of a connection thread.
  thread_local EibUnit tin[16], tout[16];
  // Param_Str[0] names the block. tin and tout are read only when found is non-zero, that is,
  // after a Find has returned true.
  const char* block_name = c.Param_Str[0];
  // Holds the block type that matched, or 0 for none.
  int found = 0;
  ShownUnits shown;
  if (c.Typ == kCtlRoom) {
    // The standard room block is tried first; the comfort block is tried only when no standard
    // block has that name.
    if (blocks.Find(kBlockRoomStandard, block_name, tin, tout))
      found = kBlockRoomStandard;
    else if (blocks.Find(kBlockRoomComfort, block_name, tin, tout))
      found = kBlockRoomComfort;
    if (found) {
      add_block_address(m, "rr_addr_soll_betriebsart", tin, 0, shown.in);
      add_block_address(m, "rr_addr_soll_komfort", tin, 1, shown.in);
      add_block_address(m, "rr_addr_soll_standby", tin, 2, shown.in);
      add_block_address(m, "rr_addr_soll_nacht", tin, 3, shown.in);
      add_block_address(m, "rr_addr_ist_raum", tin, 4, shown.in);
      // The two room blocks differ at input 5, and only the standard block has input 6.
      if (found == kBlockRoomStandard) {
        add_block_address(m, "rr_addr_ist_sperre", tin, 5, shown.in);
        add_block_address(m, "rr_addr_soll_heizen_kuehlen", tin, 6, shown.in);
      } else {
        add_block_address(m, "rr_addr_basissollwert", tin, 5, shown.in);
      }
      // Output 4 is the only room-block output the message names.
      add_block_address(m, "rr_addr_soll_akt_info", tout, 4, shown.out);
    }
  } else if (c.Typ == kCtlHeating) {
    if (blocks.Find(kBlockMixerFlow, block_name, tin, tout))
      found = kBlockMixerFlow;
    else if (blocks.Find(kBlockMixerReturn, block_name, tin, tout))
      found = kBlockMixerReturn;
    if (found) {
      static const char* const keys[8] = {"mk_addr_soll_betriebsart", "mk_addr_soll_komfort", "mk_addr_soll_standby",
                                          "mk_addr_soll_nacht",       "mk_addr_ist_vl",       "mk_addr_ist_aussen",
                                          "mk_addr_ist_raum",         "mk_addr_ist_sperre"};
      // Both mixer blocks use one input layout, inputs 0 to 7.
      for (int j = 0; j < 8; ++j) add_block_address(m, keys[j], tin, j, shown.in);
    }
  } else if (c.Typ == kCtlColour) {
    if (blocks.Find(kBlockRgb, block_name, tin, tout)) found = kBlockRgb;
    if (found) {
      add_block_address(m, "rgb_addr_auto", tin, 0, shown.in);
      add_block_address(m, "rgb_addr_auto_time", tin, 1, shown.in);
      add_block_address(m, "rgb_addr_sel_color", tin, 2, shown.in);
      // Colour inputs 3 to 10 are named rgb_addr_f1 to rgb_addr_f8.
      for (int j = 1; j <= 8; ++j) {
        std::snprintf(key, sizeof key, "rgb_addr_f%d", j);
        add_block_address(m, key, tin, j + 2, shown.in);
      }
      add_block_address(m, "rgb_addr_r", tout, 0, shown.out);
      add_block_address(m, "rgb_addr_g", tout, 1, shown.out);
      add_block_address(m, "rgb_addr_b", tout, 2, shown.out);
    }
  } else if (c.Typ == kCtlClock) {
    // Parameter 0 picks the program and parameter 1 the point. A value out of range falls back to
    // 0, which keeps the table reads below in bounds.
    int p = to_int(c.Param_Float[0]);
    int pt = to_int(c.Param_Float[1]);
    if (p < 0 || p >= kTimerPrograms) p = 0;
    if (pt < 0 || pt >= kTimerChannels) pt = 0;
    // Access checks compare this clamped point, together with the control's page and PIN.
    exp.clock_points.push_back({page, p, pt, pin});
    // Without a table, the clock members come from a value-initialised program and so are all
    // zero.
    TimerProgram empty_prog{};
    const TimerProgram& prog = programs != nullptr ? programs[p] : empty_prog;
    WEBAPP_json_add_int(m, "time_on_h", prog.Time_On[pt].Hour);
    WEBAPP_json_add_int(m, "time_on_m", prog.Time_On[pt].Minute);
    WEBAPP_json_add_int(m, "time_off_h", prog.Time_Off[pt].Hour);
    WEBAPP_json_add_int(m, "time_off_m", prog.Time_Off[pt].Minute);
    // Writes one member for each bit 0 to 7 of the point's weekday mask.
    for (int b = 0; b < 8; ++b) {
      std::snprintf(key, sizeof key, "weekday_%d", b);
      WEBAPP_json_add(m, key, (prog.WeekDays[pt] >> b) & 1 ? "true" : "false");
    }
    WEBAPP_json_add_int(m, "use_offtime", prog.Use_Off_Value[pt]);
    WEBAPP_json_add_int(m, "use_clock", prog.On_Off_Enable[pt]);
    WEBAPP_json_add_int(m, "use_year", prog.UseYearTimer);
    WEBAPP_json_add_double(m, "clock_active", c.Param_Float[3]);
    WEBAPP_json_add_double(m, "use_weekdays", c.Param_Float[4]);
    WEBAPP_json_add(m, "name", qv::field_text(prog.Caption_On_Off[pt], kTimerCaptionSize));
  }
  if (found) {
    // Every unit of the block feeds the app's values; the control writes
    // only those its message names.
    for (int j = 0; j < 16; ++j) {
      // A unit that fills several slots, or is shared with other controls, gets one record for
      // each. The shown bit decides whether that record lets writes through.
      note_address(exp, tin[j], page, pin, (shown.in >> j) & 1u);
      note_address(exp, tout[j], page, pin, (shown.out >> j) & 1u);
    }
  }
  return WEBAPP_json_finish(m);
}

// Builds a new export each call; the caller receives it whole through the shared pointer.
std::shared_ptr<WebappExport> WEBAPP_build_export(const std::vector<PanelControl>& controls, WebappBlockSource& blocks,
                                                  const TimerProgram* programs) {
  auto exp = std::make_shared<WebappExport>();
  // Sorted rather than walked page by page: a page number comes from a file
  // and may be anything up to INT_MAX.
  std::vector<const PanelControl*> shown;
  for (const auto& c : controls) {
    // Controls on page 0 or a negative page are left out, so they give neither messages nor
    // records.
    if (c.AndroidPage > 0) shown.push_back(&c);
  }
  // stable_sort keeps the controls of one page in list order.
  std::stable_sort(shown.begin(), shown.end(),
                   [](const PanelControl* a, const PanelControl* b) { return a->AndroidPage < b->AndroidPage; });
  for (const PanelControl* c : shown) {
    // messages and message_pages stay parallel, with one entry per exported control; exp's records
    // are filled as each message is built.
    exp->messages.push_back(WEBAPP_control_to_json(*c, blocks, programs, *exp));
    exp->message_pages.push_back(c->AndroidPage);
  }
  return exp;
}
