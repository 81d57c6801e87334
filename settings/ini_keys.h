// Key descriptors: every configuration file is described once, as a table of
// keys (section, key, type, field, width, default, clamp, release level),
// and this one engine reads, defaults and writes it. A reader never writes
// the file; a text field of width w keeps at most w - 1 characters; a list is
// the unbroken run of numbered sections (or numbered keys) from its first
// index up to the first whose marker says "absent", or up to its limit.
//
// Describing a file, e.g. "quorvan_example.ini":
//
//   struct ExampleItem { char name[64]; int32_t port; EibUnit eib_unit; };
//   struct ExampleConfig {
//     int32_t m_use_it; char m_host[64]; int32_t HG[16];
//     std::vector<ExampleItem> items;
//   };
//   constexpr qv::ini::Key<ExampleItem> kItemKeys[] = {
//       qv::ini::Text<&ExampleItem::name>(nullptr, "name", ""),
//       qv::ini::Port<&ExampleItem::port>(nullptr, "port", 502),
//       qv::ini::Unit<&ExampleItem::eib_unit>(nullptr, "eib_unit"),
//   };
//   constexpr qv::ini::Key<ExampleConfig> kExampleKeys[] = {
//       qv::ini::Int<&ExampleConfig::m_use_it>("Global", "m_use_it", 0),
//       qv::ini::Text<&ExampleConfig::m_host>("Global", "m_host", "").only(qv::ini::Release::Only5403),
//       qv::ini::Int<&ExampleConfig::HG>("Filter", "HG_%d", 0),   // array: keys HG_0..HG_15
//   };
//   constexpr qv::ini::List<ExampleConfig> kExampleLists[] = {
//       qv::ini::ListOf<&ExampleConfig::items>("unit_%d", 0, 1023,
//           qv::ini::Marker<ExampleItem>("use_it", -1), 0, kItemKeys),
//   };
//   constexpr qv::ini::Record<ExampleConfig> kExample{kExampleKeys, kExampleLists};
//
//   g_settings.Read_Config("quorvan_example.ini", g_settings.m_example_config, kExample);
//
// Key text: the key may hold one "%d". For a key over an array field it
// takes the element number (first index 0, or .numbered_from(n)); for the
// keys of a numbered-keys list it takes the list number. A section of
// nullptr means the section of the list element being read.
//
// Conversions (those of CMyIniFileMem): Int = atoi, Long = atol,
// ULong = strtod to unsigned 32 bits, Double = strtod with "," read as ".".
// Clamps apply to the number read, before it is narrowed into its field;
// uint8/uint16 fields then keep the low 8/16 bits, int32 fields saturate.
// A Unit key copies the name into the unit and, when it is not empty,
// resolves it in the unit table (EibUnitTable::Get_Eib_Unit); a name that
// names no unit (nor a "#" constant) is logged once, with the file and the
// line, except in the files whose names also link their records to each
// other (ReadContext::links_by_name). An Address key is "main:middle:sub"
// (Parse_Eib_Addr), written as "%d:%d:%d".
//
// A Port key is an Int key that takes only a port number, as the command
// line does: a text that is not one whole number from 1 to 65535 (or the
// range .ports gives) is not wrapped, cut or taken as a random port: the key
// keeps its default, and one line says so.
//
// A number or address that does not read whole as its type is taken as the
// conversion gives it and logged once, with the file, the line, the key and
// the value stored (CMyIniFileMem::Report_Value); a key marked .secret()
// does not show its value.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/inifile.h"
#include "settings/eib_unit.h"

class EibUnitTable;
class CSettings;

namespace qv {
namespace ini {

enum class Get : uint8_t { Int, Long, ULong, Double, Text, Unit, Address };
enum class Field : uint8_t { None, I32, I64, U8, U16, U32, F64, AtomicI32, Text, Unit, Address };
enum class Release : uint8_t { Both, Only5403, Only5308 };

// Whether a key of level r exists in this build. Not inline: only the key
// engine asks, and this header, which every settings reader includes, then
// leaves the release level to the files that use it.
bool release_ok(Release r);

// What a reader knows besides the file: the unit table for unit names, the
// settings object for defaults that come from another file, and, inside a
// list, the record that holds the list and the element's number.
struct ReadContext {
  const EibUnitTable* units = nullptr;
  const CSettings* settings = nullptr;
  const void* parent = nullptr;
  int list_number = -1;
  // The file's unit names also link its records to each other (the logic's
  // blocks, the panels' controls): a name without a unit is no fault there.
  bool links_by_name = false;
};

// Default text computed at read time; index is the element of an array key.
using DefaultFn = std::string (*)(const ReadContext& ctx, int index);

struct KeyCore {
  const char* section;
  const char* key;
  Get get;
  Field field;
  uint16_t width;                 // Text: size of the field, terminator included
  void* (*at)(void* record, int index);
  long long def_int;
  double def_double;
  const char* def_text;
  DefaultFn def_fn;
  bool has_lo, has_hi;
  long long lo, lo_to;            // a number below lo becomes lo_to
  long long hi, hi_to;            // a number above hi becomes hi_to
  Release release;
  int first;                      // number of element 0 in the key text
  int count;                      // elements of an array field; 0 = plain key
  bool secret;                    // its value is never logged
  int32_t port_lo, port_hi;       // a Port key (port_hi > 0): only a whole number in this range
};

template <class R>
struct Key {
  KeyCore core;

  // A number below lo becomes to.
  constexpr Key below(long long lo, long long to) const {
    Key k = *this;
    k.core.has_lo = true;
    k.core.lo = lo;
    k.core.lo_to = to;
    return k;
  }
  // A number above hi becomes to.
  constexpr Key above(long long hi, long long to) const {
    Key k = *this;
    k.core.has_hi = true;
    k.core.hi = hi;
    k.core.hi_to = to;
    return k;
  }
  // The key exists at one release level only.
  constexpr Key only(Release r) const {
    Key k = *this;
    k.core.release = r;
    return k;
  }
  // A text key narrower than its field: the text keeps at most w - 1
  // characters (a field sized for the wider of two release levels).
  constexpr Key width(uint16_t w) const {
    Key k = *this;
    if (w < k.core.width) k.core.width = w;
    return k;
  }
  // Array keys: the number that element 0 carries in the key text.
  constexpr Key numbered_from(int first) const {
    Key k = *this;
    k.core.first = first;
    return k;
  }
  // Only the first n elements of an array field have keys.
  constexpr Key elements(int n) const {
    Key k = *this;
    k.core.count = n;
    return k;
  }
  constexpr Key default_from(DefaultFn fn) const {
    Key k = *this;
    k.core.def_fn = fn;
    return k;
  }
  // The value is a code or a password: a log line about it never shows it.
  constexpr Key secret() const {
    Key k = *this;
    k.core.secret = true;
    return k;
  }
  // A Port key whose range differs: 0 where it has a meaning of its own,
  // a highest port below 65535 where the next port is used too.
  constexpr Key ports(int32_t lo, int32_t hi) const {
    Key k = *this;
    k.core.port_lo = lo;
    k.core.port_hi = hi;
    return k;
  }
};

// ---------------------------------------------------------------- fields

namespace detail {

template <class T> struct member;
template <class C, class T> struct member<T C::*> {
  using record = C;
  using type = T;
};
template <auto M> using record_t = typename member<decltype(M)>::record;
template <auto M> using type_t = typename member<decltype(M)>::type;

template <class T>
constexpr Field number_field() {
  if constexpr (std::is_same_v<T, std::atomic<int32_t>>) {
    return Field::AtomicI32;
  } else if constexpr (std::is_floating_point_v<T>) {
    return Field::F64;
  } else {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "number keys need an integer or double field");
    if constexpr (std::is_signed_v<T>) {
      static_assert(sizeof(T) == 4 || sizeof(T) == 8, "signed fields are 32 or 64 bits");
      return sizeof(T) == 4 ? Field::I32 : Field::I64;
    } else {
      static_assert(sizeof(T) <= 4, "unsigned fields are 8, 16 or 32 bits");
      return sizeof(T) == 1 ? Field::U8 : sizeof(T) == 2 ? Field::U16 : Field::U32;
    }
  }
}

template <auto M>
void* at_plain(void* record, int) {
  return &(static_cast<record_t<M>*>(record)->*M);
}
template <auto M>
void* at_element(void* record, int index) {
  return &((static_cast<record_t<M>*>(record)->*M)[index]);
}
template <class E>
void* at_self(void* record, int) {
  return record;
}

constexpr KeyCore make_core(const char* section, const char* key, Get get, Field field, uint16_t width,
                            void* (*at)(void*, int), int count) {
  return KeyCore{section, key, get, field, width,         at, 0,     0.0,   "", nullptr, false, false,
                 0,       0,   0,   0,     Release::Both, 0,  count, false, 0,  0};
}

// Number keys over a plain field or an array of them.
template <auto M>
constexpr KeyCore number_core(const char* section, const char* key, Get get) {
  using T = type_t<M>;
  if constexpr (std::is_array_v<T>) {
    static_assert(std::rank_v<T> == 1, "number arrays have one dimension");
    return make_core(section, key, get, number_field<std::remove_extent_t<T>>(), 0, &at_element<M>,
                     static_cast<int>(std::extent_v<T>));
  } else {
    return make_core(section, key, get, number_field<T>(), 0, &at_plain<M>, 0);
  }
}

}  // namespace detail

// ---------------------------------------------------------------- builders

template <auto M>
constexpr Key<detail::record_t<M>> Int(const char* section, const char* key, long long def) {
  Key<detail::record_t<M>> k{detail::number_core<M>(section, key, Get::Int)};
  k.core.def_int = def;
  return k;
}
// A TCP or UDP port (see above).
template <auto M>
constexpr Key<detail::record_t<M>> Port(const char* section, const char* key, long long def) {
  Key<detail::record_t<M>> k = Int<M>(section, key, def);
  k.core.port_lo = 1;
  k.core.port_hi = 65535;
  return k;
}
template <auto M>
constexpr Key<detail::record_t<M>> Long(const char* section, const char* key, long long def) {
  Key<detail::record_t<M>> k{detail::number_core<M>(section, key, Get::Long)};
  k.core.def_int = def;
  return k;
}
template <auto M>
constexpr Key<detail::record_t<M>> ULong(const char* section, const char* key, long long def) {
  Key<detail::record_t<M>> k{detail::number_core<M>(section, key, Get::ULong)};
  k.core.def_int = def;
  return k;
}
template <auto M>
constexpr Key<detail::record_t<M>> Double(const char* section, const char* key, double def) {
  Key<detail::record_t<M>> k{detail::number_core<M>(section, key, Get::Double)};
  k.core.def_double = def;
  return k;
}

// char[N], or char[K][N] for K numbered keys.
template <auto M>
constexpr Key<detail::record_t<M>> Text(const char* section, const char* key, const char* def) {
  using T = detail::type_t<M>;
  static_assert(std::is_array_v<T> && std::is_same_v<std::remove_all_extents_t<T>, char>, "text keys need a char array");
  Key<detail::record_t<M>> k{};
  if constexpr (std::rank_v<T> == 1) {
    static_assert(std::extent_v<T> < 65536, "text field too wide");
    k.core = detail::make_core(section, key, Get::Text, Field::Text, static_cast<uint16_t>(std::extent_v<T>),
                               &detail::at_plain<M>, 0);
  } else {
    static_assert(std::rank_v<T> == 2 && std::extent_v<T, 1> < 65536, "text arrays are char[K][N]");
    k.core = detail::make_core(section, key, Get::Text, Field::Text, static_cast<uint16_t>(std::extent_v<T, 1>),
                               &detail::at_element<M>, static_cast<int>(std::extent_v<T>));
  }
  k.core.def_text = def;
  return k;
}

// EibUnit, or EibUnit[K]: the key names a unit of the unit table.
template <auto M>
constexpr Key<detail::record_t<M>> Unit(const char* section, const char* key) {
  using T = detail::type_t<M>;
  Key<detail::record_t<M>> k{};
  if constexpr (std::is_array_v<T>) {
    static_assert(std::is_same_v<std::remove_extent_t<T>, EibUnit>, "unit keys need an EibUnit field");
    k.core = detail::make_core(section, key, Get::Unit, Field::Unit, 0, &detail::at_element<M>,
                               static_cast<int>(std::extent_v<T>));
  } else {
    static_assert(std::is_same_v<T, EibUnit>, "unit keys need an EibUnit field");
    k.core = detail::make_core(section, key, Get::Unit, Field::Unit, 0, &detail::at_plain<M>, 0);
  }
  return k;
}

// A list whose elements are units themselves (std::vector<EibUnit>).
constexpr Key<EibUnit> UnitSelf(const char* section, const char* key) {
  return Key<EibUnit>{detail::make_core(section, key, Get::Unit, Field::Unit, 0, &detail::at_self<EibUnit>, 0)};
}

// uint8_t[3] group address, or uint8_t[K][3].
template <auto M>
constexpr Key<detail::record_t<M>> Address(const char* section, const char* key) {
  using T = detail::type_t<M>;
  Key<detail::record_t<M>> k{};
  if constexpr (std::rank_v<T> == 1) {
    static_assert(std::is_same_v<T, uint8_t[3]>, "address keys need uint8_t[3]");
    k.core = detail::make_core(section, key, Get::Address, Field::Address, 0, &detail::at_plain<M>, 0);
  } else {
    static_assert(std::rank_v<T> == 2 && std::is_same_v<std::remove_extent_t<T>, uint8_t[3]>,
                  "address arrays need uint8_t[K][3]");
    k.core = detail::make_core(section, key, Get::Address, Field::Address, 0, &detail::at_element<M>,
                               static_cast<int>(std::extent_v<T>));
  }
  return k;
}

// A list marker that is read but not stored.
template <class E>
constexpr Key<E> Marker(const char* key, long long def) {
  Key<E> k{detail::make_core(nullptr, key, Get::Int, Field::None, 0, nullptr, 0)};
  k.core.def_int = def;
  return k;
}

// ---------------------------------------------------------------- lists

struct ListCore {
  const char* section;      // numbered sections: a pattern with %d; numbered keys: the one section
  bool numbered_keys;
  int first, last;          // list numbers, both included
  KeyCore marker;           // read before anything else of an element
  long long end_below;      // a marker below this ends the list
  long long write_marker;   // written as marker when the marker is not stored
  const void* keys;
  std::size_t nkeys;
  const KeyCore& (*key_at)(const void* keys, std::size_t i);
  void (*clear)(void* record);
  void* (*append)(void* record);
  std::size_t (*size)(const void* record);
  const void* (*element)(const void* record, std::size_t i);
  Release release;
  int always;             // elements numbered below first + always are kept whatever their marker says
  bool end_zero;          // a marker of exactly 0 ends the list (instead of end_below)
};

template <class R>
struct List {
  ListCore core;

  // The list lives in one section, its keys carry the list number.
  constexpr List numbered_keys() const {
    List l = *this;
    l.core.numbered_keys = true;
    return l;
  }
  constexpr List only(Release r) const {
    List l = *this;
    l.core.release = r;
    return l;
  }
  constexpr List write_marker(long long v) const {
    List l = *this;
    l.core.write_marker = v;
    return l;
  }
  // The first n elements are read even when their marker ends the list.
  constexpr List keep_first(int n) const {
    List l = *this;
    l.core.always = n;
    return l;
  }
  // Only a marker of 0 ends the list; negative values keep the element.
  constexpr List ends_at_zero() const {
    List l = *this;
    l.core.end_zero = true;
    return l;
  }
};

namespace detail {
template <class E>
const KeyCore& key_at(const void* keys, std::size_t i) {
  return static_cast<const Key<E>*>(keys)[i].core;
}
template <auto M>
void list_clear(void* record) {
  (static_cast<record_t<M>*>(record)->*M).clear();
}
template <auto M>
void* list_append(void* record) {
  auto& v = static_cast<record_t<M>*>(record)->*M;
  v.emplace_back();  // value-initialised: zeroed, units cleared
  return &v.back();
}
template <auto M>
std::size_t list_size(const void* record) {
  return (static_cast<const record_t<M>*>(record)->*M).size();
}
template <auto M>
const void* list_element(const void* record, std::size_t i) {
  return &(static_cast<const record_t<M>*>(record)->*M)[i];
}
}  // namespace detail

// A std::vector<E> member read from sections (or keys) numbered first..last.
// An element whose marker reads below end_below ends the list; a marker that
// must end the list when missing gets a default below end_below.
template <auto M, std::size_t N>
constexpr List<detail::record_t<M>> ListOf(const char* section, int first, int last,
                                           const Key<typename detail::type_t<M>::value_type>& marker,
                                           long long end_below,
                                           const Key<typename detail::type_t<M>::value_type> (&keys)[N]) {
  using E = typename detail::type_t<M>::value_type;
  static_assert(std::is_same_v<detail::type_t<M>, std::vector<E>>, "lists are std::vector members");
  return List<detail::record_t<M>>{ListCore{section, false, first, last, marker.core, end_below, 1,
                                            static_cast<const void*>(keys), N, &detail::key_at<E>,
                                            &detail::list_clear<M>, &detail::list_append<M>,
                                            &detail::list_size<M>, &detail::list_element<M>, Release::Both,
                                            0, false}};
}

// A std::vector<E> member with one element for every section numbered
// first..last, whether the section exists or not: such lists have no marker.
template <auto M, std::size_t N>
constexpr List<detail::record_t<M>> FixedListOf(const char* section, int first, int last,
                                                const Key<typename detail::type_t<M>::value_type> (&keys)[N]) {
  using E = typename detail::type_t<M>::value_type;
  static_assert(std::is_same_v<detail::type_t<M>, std::vector<E>>, "lists are std::vector members");
  return List<detail::record_t<M>>{ListCore{section, false, first, last,
                                            detail::make_core(nullptr, nullptr, Get::Int, Field::None, 0, nullptr, 0),
                                            0, 1, static_cast<const void*>(keys), N, &detail::key_at<E>,
                                            &detail::list_clear<M>, &detail::list_append<M>,
                                            &detail::list_size<M>, &detail::list_element<M>, Release::Both,
                                            last - first + 1, false}};
}

// ---------------------------------------------------------------- records

template <class R>
struct Record {
  const Key<R>* keys = nullptr;
  std::size_t nkeys = 0;
  const List<R>* lists = nullptr;
  std::size_t nlists = 0;

  template <std::size_t N>
  constexpr Record(const Key<R> (&k)[N]) : keys(k), nkeys(N) {}
  template <std::size_t N, std::size_t L>
  constexpr Record(const Key<R> (&k)[N], const List<R> (&l)[L]) : keys(k), nkeys(N), lists(l), nlists(L) {}
};

// Where a reader takes its values: the sections of a file by name, or one
// given section (the unit file, whose section names may repeat).
class KeySource {
 public:
  explicit KeySource(CMyIniFileMem& ini) : m_ini(&ini) {}
  // path: the file the section was read from, for the log lines about its
  // values (nullptr: none are logged).
  explicit KeySource(CMyIniFileMem::Section& section, const char* path = nullptr)
      : m_section(&section), m_path(path) {}
  // Read only: a missing key gives the default and is not added (large
  // files read once, whose defaults would otherwise outgrow them).
  struct ReadOnly {};
  KeySource(CMyIniFileMem& ini, ReadOnly) : m_ini(&ini), m_add_defaults(false) {}
  KeySource(CMyIniFileMem::Section& section, const char* path, ReadOnly)
      : m_section(&section), m_path(path), m_add_defaults(false) {}
  // The value, or the default; a missing key of an existing section is
  // added with the default in memory only.
  std::string Get(const char* section, const char* key, const char* def);
  // See CMyIniFileMem::Report_Value and Report_Note.
  void Report(const char* section, const char* key, const char* what, const std::string& taken);
  void Note(const char* section, const char* key, const std::string& note);

 private:
  CMyIniFileMem* m_ini = nullptr;
  CMyIniFileMem::Section* m_section = nullptr;
  const char* m_path = nullptr;
  bool m_add_defaults = true;
};

namespace detail {
void read_key(KeySource& src, void* record, const KeyCore& k, const ReadContext& ctx, const char* element_section,
              int list_number);
void write_key(CMyIniFileMem& ini, const void* record, const KeyCore& k, const char* element_section,
               int list_number);
void read_list(KeySource& src, void* record, const ListCore& l, const ReadContext& ctx);
void write_list(CMyIniFileMem& ini, const void* record, const ListCore& l);
}  // namespace detail

// Reads every key (in table order) and then every list into rec. Fields
// without a key are left as they are: readers start from a zeroed record.
template <class R>
void Read(KeySource& src, R& rec, const Record<R>& desc, const ReadContext& ctx) {
  for (std::size_t i = 0; i < desc.nkeys; ++i) detail::read_key(src, &rec, desc.keys[i].core, ctx, nullptr, -1);
  for (std::size_t i = 0; i < desc.nlists; ++i) detail::read_list(src, &rec, desc.lists[i].core, ctx);
}

// Sets every key (in table order) and every list element; the caller clears
// the object first for files that hold lists.
template <class R>
void Write(CMyIniFileMem& ini, const R& rec, const Record<R>& desc) {
  for (std::size_t i = 0; i < desc.nkeys; ++i) detail::write_key(ini, &rec, desc.keys[i].core, nullptr, -1);
  for (std::size_t i = 0; i < desc.nlists; ++i) detail::write_list(ini, &rec, desc.lists[i].core);
}

// The same for a record that lives in one given section (keys whose section
// is nullptr take it), e.g. a numbered section that the caller walks itself.
template <class R>
void Read_Section(KeySource& src, R& rec, const Record<R>& desc, const ReadContext& ctx, const char* section) {
  for (std::size_t i = 0; i < desc.nkeys; ++i) detail::read_key(src, &rec, desc.keys[i].core, ctx, section, -1);
  for (std::size_t i = 0; i < desc.nlists; ++i) detail::read_list(src, &rec, desc.lists[i].core, ctx);
}
template <class R>
void Write_Section(CMyIniFileMem& ini, const R& rec, const Record<R>& desc, const char* section) {
  for (std::size_t i = 0; i < desc.nkeys; ++i) detail::write_key(ini, &rec, desc.keys[i].core, section, -1);
  for (std::size_t i = 0; i < desc.nlists; ++i) detail::write_list(ini, &rec, desc.lists[i].core);
}

// The key text for a number: the first "%d" of the pattern replaced.
std::string key_name(const char* pattern, int number);

// A key that its reader takes outside the tables (by hand): it is read by
// nothing here, but it is no unknown key of the file.
template <class R>
constexpr Key<R> Known(const char* section, const char* key) {
  return Key<R>{detail::make_core(section, key, Get::Int, Field::None, 0, nullptr, 0)};
}

namespace detail {
void report_unread(CMyIniFileMem& ini, const std::vector<const KeyCore*>& keys,
                   const std::vector<const ListCore*>& lists);
template <class R>
void collect(const Record<R>& desc, std::vector<const KeyCore*>& keys, std::vector<const ListCore*>& lists) {
  for (std::size_t i = 0; i < desc.nkeys; ++i) keys.push_back(&desc.keys[i].core);
  for (std::size_t i = 0; i < desc.nlists; ++i) lists.push_back(&desc.lists[i].core);
}
}  // namespace detail

// After a reading: logs every pair of the file that the records do not
// read, in a section they read (see CMyIniFileMem::Report_Unread). A key
// of either release level is known: a file may come from a server of the
// other level. A section is read when a key or a list names it; a list's
// numbered sections are read up to its last number.
template <class... R>
void Report_Unread_Keys(CMyIniFileMem& ini, const Record<R>&... descs) {
  std::vector<const KeyCore*> keys;
  std::vector<const ListCore*> lists;
  (detail::collect(descs, keys, lists), ...);
  detail::report_unread(ini, keys, lists);
}

}  // namespace ini
}  // namespace qv
