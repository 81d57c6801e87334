// Lines of the battery monitor; see bmv_text.h.
#include "devices/victron_bmv/bmv_text.h"

#include <cstdio>
#include <string_view>

#include "devices/common/text_fields.h"

namespace {

// Entries 0 to 4 are the number labels in their array order (V 0, I 1, CE 2, SOC 3, TTG 4); Alarm
// and Relay take 5 and 6 and the history labels follow, so no label fills 19 .. 23 of the 24
// entries.
constexpr int kAlarmEntry = 5;
constexpr int kRelayEntry = 6;
constexpr int kFirstHistoryEntry = 7;  // H1 .. H12 fill 7 .. 18
constexpr int kHistoryLabels = 12;

constexpr std::string_view kNumberLabels[] = {"V", "I", "CE", "SOC", "TTG"};

// Returns the entry a label fills, or -1: "H12" is found by building "H1" .. "H12" in turn and
// gives 7 + 12 - 1 = 18, while "h1" or "H13" give -1.
int label_entry(std::string_view label) {
  for (int i = 0; i < static_cast<int>(sizeof kNumberLabels / sizeof kNumberLabels[0]); ++i)
    if (label == kNumberLabels[i]) return i;
  if (label == "Alarm") return kAlarmEntry;
  if (label == "Relay") return kRelayEntry;
  for (int n = 1; n <= kHistoryLabels; ++n) {
    char name[8];
    std::snprintf(name, sizeof name, "H%d", n);
    if (label == name) return kFirstHistoryEntry + n - 1;
  }
  return -1;
}

}  // namespace

const char* bmv_parse_text(BmvParse result) {
  switch (result) {
    case BmvParse::kOk: return "ok";
    case BmvParse::kNoValue: return "no value";
    case BmvParse::kUnknownLabel: return "unknown label";
    case BmvParse::kBadSwitch: return "switch neither ON nor OFF";
  }
  return "?";
}

BmvParse parse_bmv_line(const char* text, std::size_t size, BmvField& out) {
  qv::TextPieces pieces(qv::text_until_nul(text, size), "\t");
  std::string_view label, value;
  // Pieces after the second are not looked at: "V\t12800\tx" still fills entry 0 with 12800.
  if (!pieces.Next(label) || !pieces.Next(value)) return BmvParse::kNoValue;
  const int entry = label_entry(label);
  if (entry < 0) return BmvParse::kUnknownLabel;
  if (entry == kAlarmEntry || entry == kRelayEntry) {
    if (value != "ON" && value != "OFF") return BmvParse::kBadSwitch;
    // out is written only on kOk, so a refused line leaves the caller's field as it was.
    out.entry = entry;
    out.value = value == "ON" ? 1 : 0;
    return BmvParse::kOk;
  }
  out.entry = entry;
  out.value = static_cast<double>(qv::piece_atol(value));
  return BmvParse::kOk;
}
