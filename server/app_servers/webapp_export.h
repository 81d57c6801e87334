// The web app's view of the configuration: the unit value texts it is sent,
// the page lists of its users, and the export of the panel controls into the
// messages the app builds its pages from. The export is built aside and
// swapped in whole, so a command never sees it change under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/telegram.h"
#include "settings/eib_unit.h"
#include "settings/panel_controls.h"

struct TimerProgram;

// A time-switch point that an exported control shows.
struct WebappClockPoint {
  int page;
  int program;
  int point;
  std::string pin;  // the control's PIN; empty = none
};

// What a write of a user may do to an address or a time-switch point.
enum class WebappAccess {
  kAllowed,
  kDenied,     // no control of the user's pages shows it
  kPinNeeded,  // only controls with a PIN show it, and the PIN given fits none
};

// The text an app gets in place of a control's PIN: it tells the app that
// the control has one, never what it is. The app sends the PIN the user
// types with each write to the control (member "password").
inline constexpr char kWebappPinMask[] = "****";

struct WebappExport {
  std::vector<std::string> messages;         // one finished "cmd_control" message per control, by page
  std::vector<int> message_pages;            // AndroidPage of each message
  std::vector<TelegramRecord> address_list;  // CMD_WRITE records of the exported controls' units
  std::vector<int> address_pages;            // AndroidPage of the control of each record
  std::vector<std::string> address_pins;     // the PIN of the control of each record; empty = none
  // Whether the control's message names the record's unit (its own units
  // and the block members it shows); the other units of a linked block are
  // listed for the values alone.
  std::vector<bool> address_shown;
  // The records of each address (main << 16 | middle << 8 | sub), built with
  // the list, so that a check walks only the controls that show the
  // address: pushes ask once for every telegram and app.
  std::unordered_map<uint32_t, std::vector<uint32_t>> address_records;
  std::vector<WebappClockPoint> clock_points;

  // An empty page list stands for every page. Reading: whether any
  // control of those pages shows the address.
  bool Address_Allowed(const uint8_t (&addr)[3], const std::vector<int>& pages) const;
  // Writing: allowed when a control of the pages names the target in its
  // message and has no PIN or the PIN given. With all_pages (root) any
  // record counts, and a target that no control lists is allowed too; one
  // that only PIN controls list is not.
  WebappAccess Address_Access(const uint8_t (&addr)[3], const std::vector<int>& pages, bool all_pages,
                              const std::string& pin) const;
  WebappAccess Clock_Access(int program, int point, const std::vector<int>& pages, bool all_pages,
                            const std::string& pin) const;
  // What a write that needs a PIN guesses at, for the throttle of guesses:
  // the PINs that the access above compares, each named by the first place
  // of the export that has it ("2/0/1", "timer 0/3"), so that the controls
  // sharing a PIN share its budget; several are joined with " and ".
  // Empty when no control there has a PIN.
  std::string Address_Pin_Name(const uint8_t (&addr)[3], const std::vector<int>& pages, bool all_pages) const;
  std::string Clock_Pin_Name(int program, int point, const std::vector<int>& pages, bool all_pages) const;
  // The first place of the export whose control has this PIN ("" if none).
  std::string Pin_Place(const std::string& pin) const;
};

// The "value" member of a unit: "%f" for EIS 5 and 9, the text bytes for
// EIS 15, else the value cut toward zero as "%d".
std::string WEBAPP_unit_value_text(const EibUnit& unit);

// Page numbers separated by any of ",; " (atoi each); empty for all pages.
// A text that names no page at all (only separators) gives {0}: page 0 is
// never exported, so such a list grants no page.
std::vector<int> WEBAPP_page_list(const char* text);
bool WEBAPP_page_in(const std::vector<int>& pages, int page);

// Compares two secrets in a time that does not depend on where they differ.
bool WEBAPP_secret_equal(const char* given, const char* stored, std::size_t stored_width);

// Rewrites a control name byte by byte: German letters of Latin-1 become
// their base letter, separators and other bytes outside '0'..0x7E become '_'.
void WEBAPP_sanitize_name(std::string& name);

// Looks up the logic block that a linked control shows: fills in/out with
// the block's input and output units; false when there is none.
class WebappBlockSource {
 public:
  virtual ~WebappBlockSource() = default;
  virtual bool Find(int typ, const char* name, EibUnit (&in)[16], EibUnit (&out)[16]) = 0;
};

// One "cmd_control" message; appends the control's unit addresses to
// `exp.address_list` (with `control.AndroidPage`) and a shown time-switch
// point to `exp.clock_points`. `programs` is the time-switch table (32
// programs) or nullptr.
std::string WEBAPP_control_to_json(const PanelControl& control, WebappBlockSource& blocks, const TimerProgram* programs,
                                   WebappExport& exp);

// The export of the controls in `controls` whose AndroidPage is above 0,
// page 1 first, each page in list order.
std::shared_ptr<WebappExport> WEBAPP_build_export(const std::vector<PanelControl>& controls, WebappBlockSource& blocks,
                                                  const TimerProgram* programs);
