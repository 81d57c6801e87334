// The key engine (see ini_keys.h).
#include "settings/ini_keys.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "foundation/c_number.h"
#include "foundation/fixed_text.h"
#include "foundation/release.h"
#include "foundation/saturate.h"
#include "settings/module_file_names.h"
#include "settings/unit_table.h"

namespace qv {
namespace ini {

// Both always passes; any other level passes only when its being Only5308 agrees with
// kRelease5308, so an Only5403 key is skipped in a 5308 build and the other way round.
bool release_ok(Release r) { return r == Release::Both || (r == Release::Only5308) == kRelease5308; }

// Only the first "%d" is replaced, and a pattern without one comes back unchanged, so a plain key
// ignores the number: ("HG_%d", 3) gives "HG_3". A null pattern gives "".
std::string key_name(const char* pattern, int number) {
  std::string out = pattern ? pattern : "";
  const std::size_t at = out.find("%d");
  if (at != std::string::npos) out.replace(at, 2, std::to_string(number));
  return out;
}

// A read-only source looks the key up without adding it: the one given section wins over the named
// section, and a missing section or key gives def. Otherwise the lookup goes through GetValue or
// GetString.
std::string KeySource::Get(const char* section, const char* key, const char* def) {
  if (!m_add_defaults) {
    const CMyIniFileMem::Section* s = m_section;
    if (s == nullptr) s = m_ini->FindSection(section);
    const std::string* value = s != nullptr ? s->Find(key) : nullptr;
    return value != nullptr ? *value : std::string(def ? def : "");
  }
  if (m_section != nullptr) return m_section->GetValue(key, def);
  return m_ini->GetString(section, key, def);
}

// A source over one given section logs only when it knows the file path; a whole-file source logs
// through the file itself.
void KeySource::Report(const char* section, const char* key, const char* what, const std::string& taken) {
  if (m_section != nullptr) {
    if (m_path != nullptr) CMyIniFileMem::Report_Value(m_path, *m_section, key, what, taken);
  } else {
    m_ini->Report_Value(section, key, what, taken);
  }
}

void KeySource::Note(const char* section, const char* key, const std::string& note) {
  if (m_section != nullptr) {
    if (m_path != nullptr) CMyIniFileMem::Report_Note(m_path, *m_section, key, note);
  } else {
    m_ini->Report_Note(section, key, note);
  }
}

namespace detail {
namespace {

// A def_fn wins over the stored defaults. Number defaults are written as text in the key's own
// type, so a ULong default of -1 becomes "4294967295". Text, Unit and Address keys take def_text,
// and a null def_text gives "".
std::string default_text(const KeyCore& k, const ReadContext& ctx, int index) {
  if (k.def_fn != nullptr) return k.def_fn(ctx, index);
  switch (k.get) {
    case Get::Int:
      return std::to_string(static_cast<int>(k.def_int));
    case Get::Long:
      return std::to_string(static_cast<long>(k.def_int));
    case Get::ULong:
      return std::to_string(static_cast<uint32_t>(k.def_int));
    case Get::Double:
      return CMyIniFileMem::FormatDouble(k.def_double);
    default:
      return k.def_text ? k.def_text : "";
  }
}

// A Double read is saturated into long long, because this path only feeds integer fields and
// markers.
long long to_number(Get get, const char* text) {
  switch (get) {
    case Get::Long:
      return CMyIniFileMem::ToLong(text);
    case Get::ULong:
      return CMyIniFileMem::ToULong(text);
    case Get::Double:
      return saturate_cast<long long>(CMyIniFileMem::ToDouble(text));
    default:
      return CMyIniFileMem::ToInt(text);
  }
}

// What the text of a number key must be; nullptr when it reads whole.
const char* bad_number(Get get, const char* text) {
  // Int, and any get not named here, is checked against the int range whatever the field's width.
  switch (get) {
    case Get::Long:
      return c_integer_text(text, LONG_MIN, LONG_MAX) ? nullptr : "a whole number";
    case Get::ULong:
      return CMyIniFileMem::ULongTextOk(text) ? nullptr : CMyIniFileMem::kULongWhat;
    case Get::Double:
      return CMyIniFileMem::DoubleTextOk(text) ? nullptr : "a number";
    default:
      return c_integer_text(text, INT_MIN, INT_MAX) ? nullptr : "a whole number";
  }
}

// The low bound is applied first, and then the high bound to the result. With below(1, 1) and
// above(100, 100), 0 becomes 1 and 250 becomes 100.
long long clamp(const KeyCore& k, long long v) {
  if (k.has_lo && v < k.lo) v = k.lo_to;
  if (k.has_hi && v > k.hi) v = k.hi_to;
  return v;
}

// Saturates rather than wraps: 3000000000 gives INT32_MAX.
int32_t to_i32(long long v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Unsigned fields keep the low bits (300 gives 44 in a U8), I32 fields saturate, and Field::None,
// Text, Unit and Address store nothing here.
void store_int(Field f, void* p, long long v) {
  switch (f) {
    case Field::I32:
      *static_cast<int32_t*>(p) = to_i32(v);
      break;
    case Field::AtomicI32:
      static_cast<std::atomic<int32_t>*>(p)->store(to_i32(v));
      break;
    case Field::I64:
      *static_cast<int64_t*>(p) = static_cast<int64_t>(v);
      break;
    case Field::U8:
      *static_cast<uint8_t*>(p) = static_cast<uint8_t>(v);
      break;
    case Field::U16:
      *static_cast<uint16_t*>(p) = static_cast<uint16_t>(v);
      break;
    case Field::U32:
      *static_cast<uint32_t*>(p) = static_cast<uint32_t>(v);
      break;
    case Field::F64:
      *static_cast<double*>(p) = static_cast<double>(v);
      break;
    default:
      break;
  }
}

// Used for writing and logging. A double is saturated into long long, and a field of no number
// type reads as 0.
long long load_int(Field f, const void* p) {
  switch (f) {
    case Field::I32:
      return *static_cast<const int32_t*>(p);
    case Field::AtomicI32:
      return static_cast<const std::atomic<int32_t>*>(p)->load();
    case Field::I64:
      return *static_cast<const int64_t*>(p);
    case Field::U8:
      return *static_cast<const uint8_t*>(p);
    case Field::U16:
      return *static_cast<const uint16_t*>(p);
    case Field::U32:
      return *static_cast<const uint32_t*>(p);
    case Field::F64:
      return saturate_cast<long long>(*static_cast<const double*>(p));
    default:
      return 0;
  }
}

// Stops at an embedded NUL, keeps at most width - 1 characters and always terminates. With width
// 4, "abcdef" gives "abc"; width 0 writes nothing.
void copy_text(char* dest, std::size_t width, const std::string& v) {
  if (width == 0) return;
  std::size_t n = v.size();
  const std::size_t nul = v.find('\0');
  if (nul != std::string::npos) n = nul;
  if (n > width - 1) n = width - 1;
  std::memcpy(dest, v.data(), n);
  dest[n] = '\0';
}

// The value a field holds, as a log line shows it.
std::string field_text(const KeyCore& k, const void* p) {
  // A secret key shows as empty text, so Report logs no value for it.
  if (k.secret) return std::string();
  if (k.get == Get::Address) {
    const auto& a = *static_cast<const uint8_t(*)[3]>(p);
    return std::to_string(a[0]) + ":" + std::to_string(a[1]) + ":" + std::to_string(a[2]);
  }
  if (k.field == Field::F64) return CMyIniFileMem::FormatDouble(*static_cast<const double*>(p));
  return std::to_string(load_int(k.field, p));
}

// What the text of a key must be for its get; nullptr when it reads whole
// (texts and unit names always do).
const char* bad_text(const KeyCore& k, const std::string& text) {
  // Checked on the raw text after store_value has run, so the report can show what was actually
  // stored.
  switch (k.get) {
    case Get::Text:
    case Get::Unit:
      return nullptr;
    case Get::Address:
      return Eib_Addr_Text_Ok(text.c_str()) ? nullptr : "a group address main:middle:sub (0 to 255 each)";
    default:
      return bad_number(k.get, text.c_str());
  }
}

// Stores the value; false for a unit name that names no unit of the table
// (nor a "#" constant).
bool store_value(const KeyCore& k, void* p, const std::string& text, const ReadContext& ctx) {
  switch (k.get) {
    case Get::Text:
      copy_text(static_cast<char*>(p), k.width, text);
      return true;
    case Get::Unit: {
      EibUnit& u = *static_cast<EibUnit*>(p);
      copy_text(u.Name, kEibUnitNameSize, text);
      // An empty name, a reader with no unit table, or a Get_Eib_Unit result of 1 counts as
      // resolved.
      if (u.Name[0] == '\0' || ctx.units == nullptr || ctx.units->Get_Eib_Unit(u.Name, u) == 1) return true;
      // No type: an unknown name, or a unit of type 0, which is there.
      EibUnit there{};
      // A "#" constant is accepted without a lookup.
      return u.Name[0] == '#' || ctx.units->Find_By_Name(u.Name, there);
    }
    case Get::Address: {
      auto& a = *static_cast<uint8_t(*)[3]>(p);
      // Zeroed first because Parse_Eib_Addr leaves missing parts as they are: "5:1" gives 5/1/0,
      // and an empty text gives 0/0/0, not the previous address.
      a[0] = a[1] = a[2] = 0;
      Parse_Eib_Addr(text.c_str(), a);
      return true;
    }
    case Get::Double:
      // A Double into a double field is stored unclamped; a Double into an integer field falls
      // through to the integer path below.
      if (k.field == Field::F64) {
        *static_cast<double*>(p) = CMyIniFileMem::ToDouble(text.c_str());
        return true;
      }
      break;
    default:
      break;
  }
  // Converted, then clamped, then narrowed into the field, in that order, so clamps see the full
  // number.
  store_int(k.field, p, clamp(k, to_number(k.get, text.c_str())));
  return true;
}

// For the default range this gives "a port number (1 to 65535)".
std::string port_what(const KeyCore& k) {
  return "a port number (" + std::to_string(k.port_lo) + " to " + std::to_string(k.port_hi) + ")";
}

}  // namespace

void read_key(KeySource& src, void* record, const KeyCore& k, const ReadContext& ctx, const char* element_section,
              int list_number) {
  // A key of the other release level is neither read nor defaulted, so its field keeps what it
  // held.
  if (!release_ok(k.release)) return;
  const char* section = k.section ? k.section : element_section;
  const int count = k.count > 0 ? k.count : 1;
  for (int i = 0; i < count; ++i) {
    // Element i of an array key carries first + i; a plain key takes the list number, which is -1
    // outside a list and only matters when the key holds "%d".
    const int number = k.count > 0 ? k.first + i : list_number;
    const std::string name = key_name(k.key, number);
    const std::string def = default_text(k, ctx, i);
    // The value is fetched before the `at` check, so keys without a field (Known, Marker) still go
    // through Get.
    const std::string text = src.Get(section, name.c_str(), def.c_str());
    if (k.at == nullptr) continue;
    void* field = k.at(record, i);
    // A port text that is not one whole number in range stores the default instead: "70000" on
    // Port(..., 502) keeps 502. The continue means only one line is logged for that key.
    if (k.port_hi > 0 && !c_integer_text(text.c_str(), k.port_lo, k.port_hi)) {
      store_value(k, field, def, ctx);
      src.Report(section, name.c_str(), port_what(k).c_str(), field_text(k, field));
      continue;
    }
    // store_value fails only for a Unit name it cannot find. Files with links_by_name set get no
    // note for it.
    if (!store_value(k, field, text, ctx) && !ctx.links_by_name) {
      const EibUnit& u = *static_cast<const EibUnit*>(field);
      src.Note(section, name.c_str(),
               "\"" + std::string(u.Name) + "\" names no unit of " + kEibUnitsFileName + " (no address, no value)");
    }
    // Reported after storing so the log shows the value taken: "12abc" for an Int key is stored
    // and shown as 12 by atoi.
    if (const char* what = bad_text(k, text)) src.Report(section, name.c_str(), what, field_text(k, field));
  }
}

void write_key(CMyIniFileMem& ini, const void* record, const KeyCore& k, const char* element_section,
               int list_number) {
  // Keys without a field (Known, unstored markers) are never written.
  if (!release_ok(k.release) || k.at == nullptr) return;
  const char* section = k.section ? k.section : element_section;
  const int count = k.count > 0 ? k.count : 1;
  for (int i = 0; i < count; ++i) {
    const int number = k.count > 0 ? k.first + i : list_number;
    const std::string name = key_name(k.key, number);
    // The engine only reads through the pointer here.
    const void* p = k.at(const_cast<void*>(record), i);
    switch (k.get) {
      case Get::Text: {
        const char* t = static_cast<const char*>(p);
        ini.SetString(section, name.c_str(), qv::field_text(t, k.width).c_str());
        break;
      }
      case Get::Unit: {
        const EibUnit& u = *static_cast<const EibUnit*>(p);
        ini.SetString(section, name.c_str(), qv::field_text(u.Name, kEibUnitNameSize).c_str());
        break;
      }
      case Get::Address: {
        const auto& a = *static_cast<const uint8_t(*)[3]>(p);
        char buf[16];
        // Written in the form Parse_Eib_Addr reads back. 16 bytes hold the longest text,
        // "255:255:255" and its terminator.
        std::snprintf(buf, sizeof buf, "%u:%u:%u", static_cast<unsigned>(a[0]), static_cast<unsigned>(a[1]),
                      static_cast<unsigned>(a[2]));
        ini.SetString(section, name.c_str(), buf);
        break;
      }
      case Get::Double:
        // A Double key over an integer field writes that integer as a double.
        ini.SetDouble(section, name.c_str(),
                      k.field == Field::F64 ? *static_cast<const double*>(p)
                                            : static_cast<double>(load_int(k.field, p)));
        break;
      case Get::Long:
        ini.SetLong(section, name.c_str(), static_cast<long>(load_int(k.field, p)));
        break;
      case Get::ULong:
        ini.SetULong(section, name.c_str(), static_cast<uint32_t>(load_int(k.field, p)));
        break;
      default:
        // Int keys are written saturated to 32 bits, as to_i32 does on reading.
        ini.SetInt(section, name.c_str(), to_i32(load_int(k.field, p)));
        break;
    }
  }
}

void read_list(KeySource& src, void* record, const ListCore& l, const ReadContext& ctx) {
  if (!release_ok(l.release)) return;
  // The vector is emptied first, so elements from an earlier read do not survive a shorter list.
  l.clear(record);
  for (int n = l.first; n <= l.last; ++n) {
    // With numbered keys every element shares the one section; otherwise the number picks it:
    // "unit_%d" with 7 gives "unit_7".
    const std::string section = l.numbered_keys ? std::string(l.section) : key_name(l.section, n);
    // Each element gets a copy of the context with its parent record and number, which def_fn
    // defaults can use.
    ReadContext element_ctx = ctx;
    element_ctx.parent = record;
    element_ctx.list_number = n;
    const bool has_marker = l.marker.key != nullptr;
    long long marker = 0;
    if (has_marker) {
      const std::string marker_name = key_name(l.marker.key, n);
      const std::string def = default_text(l.marker, element_ctx, 0);
      const std::string text = src.Get(section.c_str(), marker_name.c_str(), def.c_str());
      // A marker text that does not read whole is reported, but the converted number still decides
      // whether the list ends.
      marker = to_number(l.marker.get, text.c_str());
      if (const char* what = bad_number(l.marker.get, text.c_str())) {
        src.Report(section.c_str(), marker_name.c_str(), what, std::to_string(marker));
      }
      // With Marker("use_it", -1) and end_below 0, a missing section gives the default "-1", and
      // -1 < 0 ends the list there. With end_zero, only exactly 0 ends it.
      const bool ends = l.end_zero ? marker == 0 : marker < l.end_below;
      // With keep_first(2) and first 0, elements 0 and 1 are appended whatever their marker says.
      const bool kept = static_cast<long long>(n) < static_cast<long long>(l.first) + l.always;
      if (ends && !kept) break;
    }
    void* element = l.append(record);
    // The marker is stored only when it has a field, clamped like any other number.
    if (has_marker && l.marker.at != nullptr) {
      store_int(l.marker.field, l.marker.at(element, 0), clamp(l.marker, marker));
    }
    for (std::size_t i = 0; i < l.nkeys; ++i) {
      // Element keys whose section is nullptr read from this element's section.
      read_key(src, element, l.key_at(l.keys, i), element_ctx, section.c_str(), n);
    }
  }
}

void write_list(CMyIniFileMem& ini, const void* record, const ListCore& l) {
  if (!release_ok(l.release)) return;
  const std::size_t size = l.size(record);
  for (std::size_t i = 0; i < size; ++i) {
    const long long n = static_cast<long long>(l.first) + static_cast<long long>(i);
    // Elements beyond the last number are not written: with first 0, last 1023 and 1030 elements,
    // 1024 sections are written.
    if (n > l.last) break;
    const int number = static_cast<int>(n);
    const std::string section = l.numbered_keys ? std::string(l.section) : key_name(l.section, number);
    const void* element = l.element(record, i);
    const std::string marker_name = key_name(l.marker.key, number);
    if (l.marker.key == nullptr) {
      // A fixed list has no marker to write.
    } else if (l.marker.at != nullptr) {
      write_key(ini, element, l.marker, section.c_str(), number);
    } else {
      // An unstored marker is written as write_marker, which is 1 unless the list sets another
      // value.
      ini.SetString(section.c_str(), marker_name.c_str(), std::to_string(l.write_marker).c_str());
    }
    for (std::size_t k = 0; k < l.nkeys; ++k) write_key(ini, element, l.key_at(l.keys, k), section.c_str(), number);
  }
}

namespace {

// A number written as std::to_string writes it (no sign but '-', no
// leading zero, at most ten digits).
bool number_of(std::string_view text, long long& n) {
  // Only texts that std::to_string could have written are accepted: "007", "+7" and "-0" all fail.
  // Ten digits at most keeps n far inside long long.
  const bool negative = !text.empty() && text[0] == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || digits.size() > 10 || (digits[0] == '0' && digits.size() > 1)) return false;
  n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (negative) n = -n;
  return !(negative && n == 0);
}

// Whether text is the key (or section) name that the pattern gives for a
// number from lo to hi, written as key_name writes it: "HG_01" is not read
// as "HG_1". The number goes to *number when the pattern has one.
bool name_matches(const char* pattern, std::string_view text, long long lo, long long hi, long long* number = nullptr) {
  // A pattern without "%d" must equal the text exactly. The size test requires at least one
  // character between prefix and suffix. With "HG_%d" over 0..15, "HG_12" matches with 12, and
  // "HG_16" fails.
  if (pattern == nullptr) return false;
  const std::string_view p(pattern);
  const std::size_t at = p.find("%d");
  if (at == std::string_view::npos) return text == p;
  const std::string_view prefix = p.substr(0, at);
  const std::string_view suffix = p.substr(at + 2);
  if (text.size() <= prefix.size() + suffix.size() || text.substr(0, prefix.size()) != prefix ||
      text.substr(text.size() - suffix.size()) != suffix) {
    return false;
  }
  const std::string_view digits = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  long long n = 0;
  if (!number_of(digits, n) || n < lo || n > hi) return false;
  if (number) *number = n;
  return true;
}

// The numbers an array key's elements carry, or `lo`..`hi` for a key that
// takes the list number.
bool key_matches(const KeyCore& k, std::string_view key, long long lo, long long hi) {
  // An array key checks its own numbers, first..first+count-1: HG[16] from 0 accepts HG_0 to HG_15
  // whatever lo and hi are.
  if (k.count > 0) return name_matches(k.key, key, k.first, static_cast<long long>(k.first) + k.count - 1);
  return name_matches(k.key, key, lo, hi);
}

}  // namespace

void report_unread(CMyIniFileMem& ini, const std::vector<const KeyCore*>& keys,
                   const std::vector<const ListCore*>& lists) {
  std::vector<CMyIniFileMem::UnreadPair> unread;
  std::unordered_set<std::string> met;  // the sections read so far, by name
  // Per section: the lists that read it, each with the section's number.
  std::vector<std::pair<const ListCore*, long long>> by_list;
  // A section counts as read when a top-level key names it, a list's section name or pattern
  // (within first..last) matches it, or a list key names it explicitly.
  for (std::size_t i = 0; i < ini.SectionCount(); ++i) {
    const CMyIniFileMem::Section& section = *ini.GetSection(i);
    const std::string& name = section.Name();
    bool read = false;
    for (const KeyCore* k : keys) read = read || (k->section != nullptr && name == k->section);
    by_list.clear();
    for (const ListCore* l : lists) {
      long long n = 0;
      // A numbered-keys list leaves n at 0; its keys are then checked against the whole
      // first..last range below.
      if (l->numbered_keys ? name == l->section : name_matches(l->section, name, l->first, l->last, &n)) {
        by_list.emplace_back(l, n);
        read = true;
      }
      for (std::size_t e = 0; e < l->nkeys; ++e) {
        const KeyCore& k = l->key_at(l->keys, e);
        read = read || (k.section != nullptr && name == k.section);
      }
    }
    // Sections that no table names are skipped entirely, so none of their keys are reported.
    if (!read) continue;
    // In the second and later sections with the same name, every key is reported as SecondSection
    // without further checks.
    const bool second = !met.insert(name).second;
    std::unordered_set<std::string_view> given;
    for (std::size_t j = 0; j < section.KeyCount(); ++j) {
      const std::string_view key = section.Key(j);
      if (second || !given.insert(key).second) {
        unread.push_back(CMyIniFileMem::UnreadPair{
            &section, j, second ? CMyIniFileMem::Unread::SecondSection : CMyIniFileMem::Unread::RepeatedKey});
        continue;
      }
      bool known = false;
      // Top-level keys match only in the section they name, with -1 as the number range.
      for (const KeyCore* k : keys) {
        if (known) break;
        known = k->section != nullptr && name == k->section && key_matches(*k, key, -1, -1);
      }
      for (const ListCore* l : lists) {
        if (known) break;
        long long lo = l->first;
        long long hi = l->last;
        bool element = false;
        for (const auto& [list, n] : by_list) {
          if (list != l) continue;
          element = true;
          // In a numbered section, keys carrying a number must carry that section's own: in
          // "unit_5", "x_%d" accepts only "x_5".
          if (!l->numbered_keys) lo = hi = n;
        }
        // The marker is known only inside the list's own element sections.
        if (element) known = l->marker.key != nullptr && name_matches(l->marker.key, key, lo, hi);
        for (std::size_t e = 0; e < l->nkeys && !known; ++e) {
          const KeyCore& k = l->key_at(l->keys, e);
          // An element key with its own section matches only there; one without matches only in
          // the list's element sections.
          if (k.section != nullptr ? name == k.section : element) known = key_matches(k, key, lo, hi);
        }
      }
      if (!known) unread.push_back(CMyIniFileMem::UnreadPair{&section, j, CMyIniFileMem::Unread::UnknownKey});
    }
  }
  // Everything collected goes out in one call, in section order and then key order.
  ini.Report_Unread(unread);
}

}  // namespace detail
}  // namespace ini
}  // namespace qv
