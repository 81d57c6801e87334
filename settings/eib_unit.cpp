// Unit record operations (see eib_unit.h).
#include "settings/eib_unit.h"

#include <cstring>
#include <string>

#include "foundation/c_number.h"
#include "foundation/eis_codec.h"

// Response_Countdown must be the packed layout's last byte: its offset plus one equals
// kEibUnitSize.
static_assert(kEibUnitOffResponseCountdown + 1 == kEibUnitSize, "unit layout adds up to 163 bytes");

void EibUnit_To_Bytes(const EibUnit& u, uint8_t (&out)[kEibUnitSize]) {
  // Zeroing first sets any byte between fields to 0, so equal units give equal buffers.
  std::memset(out, 0, sizeof out);
  std::memcpy(out + kEibUnitOffName, u.Name, kEibUnitNameSize);
  std::memcpy(out + kEibUnitOffComment, u.Comment, kEibUnitCommentSize);
  std::memcpy(out + kEibUnitOffAddrWrite, u.Addr_Write, 3);
  // Listen addresses are back to back, three bytes each: entry i starts at kEibUnitOffAddrListen +
  // 3 * i.
  for (int i = 0; i < kEibUnitListenCount; ++i) std::memcpy(out + kEibUnitOffAddrListen + 3 * i, u.Addr_Listen[i], 3);
  out[kEibUnitOffRead] = u.Read;
  out[kEibUnitOffEisTyp] = u.Eis_Typ;
  out[kEibUnitOffSigned] = u.Signed;
  out[kEibUnitOffSceneSelection] = u.SceneSelection;
  std::memcpy(out + kEibUnitOffValue, u.Value, kEibUnitValueSize);
  out[kEibUnitOffValid] = u.Valid;
  out[kEibUnitOffResponseCountdown] = u.Response_Countdown;
}

void EibUnit_Put(uint8_t* out, const EibUnit& unit) {
  uint8_t bytes[kEibUnitSize];
  EibUnit_To_Bytes(unit, bytes);
  std::memcpy(out, bytes, kEibUnitSize);
}

bool EibUnit_From_Bytes(const uint8_t* in, std::size_t size, EibUnit& u) {
  // A null pointer or any other size returns false and leaves u as it was.
  if (in == nullptr || size != kEibUnitSize) return false;
  std::memcpy(u.Name, in + kEibUnitOffName, kEibUnitNameSize);
  // Forcing the last byte to '\0' gives a C string even when the buffer lacks a terminator;
  // Comment gets the same.
  u.Name[kEibUnitNameSize - 1] = '\0';
  std::memcpy(u.Comment, in + kEibUnitOffComment, kEibUnitCommentSize);
  u.Comment[kEibUnitCommentSize - 1] = '\0';
  std::memcpy(u.Addr_Write, in + kEibUnitOffAddrWrite, 3);
  for (int i = 0; i < kEibUnitListenCount; ++i) std::memcpy(u.Addr_Listen[i], in + kEibUnitOffAddrListen + 3 * i, 3);
  u.Read = in[kEibUnitOffRead];
  u.Eis_Typ = in[kEibUnitOffEisTyp];
  u.Signed = in[kEibUnitOffSigned];
  u.SceneSelection = in[kEibUnitOffSceneSelection];
  std::memcpy(u.Value, in + kEibUnitOffValue, kEibUnitValueSize);
  u.Valid = in[kEibUnitOffValid];
  u.Response_Countdown = in[kEibUnitOffResponseCountdown];
  return true;
}

void EibUnit_Clear(EibUnit& unit) { unit = EibUnit{}; }

bool Address_Is_Set(const uint8_t (&addr)[3]) { return addr[0] != 0 || addr[1] != 0 || addr[2] != 0; }

bool EibUnit_Has_Address(const EibUnit& unit) { return Address_Is_Set(unit.Addr_Write); }

static bool same_address(const uint8_t (&a)[3], const uint8_t (&b)[3]) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

bool EibUnit_Match(const EibUnit& unit, const uint8_t (&addr)[3]) {
  // An unset write address never matches, even when addr is also 0:0:0 and the bytes are equal.
  return Address_Is_Set(unit.Addr_Write) && same_address(unit.Addr_Write, addr);
}

bool EibUnit_Match_Listen(const EibUnit& unit, const uint8_t (&addr)[3]) {
  for (const auto& l : unit.Addr_Listen) {
    // Unset listen slots are skipped likewise; the first set slot equal to addr ends the scan.
    if (Address_Is_Set(l) && same_address(l, addr)) return true;
  }
  return false;
}

bool EibUnit_Match_Any(const EibUnit& unit, const uint8_t (&addr)[3]) {
  return EibUnit_Match(unit, addr) || EibUnit_Match_Listen(unit, addr);
}

double EibUnit_Get_Value(const EibUnit& unit) {
  // A '#' name holds the value as text: "#21.5" passes "21.5" to qv::c_strtod, and Eis_Typ and
  // Value are not consulted.
  if (unit.Name[0] == '#') {
    char text[kEibUnitNameSize];
    std::memcpy(text, unit.Name + 1, kEibUnitNameSize - 1);
    text[kEibUnitNameSize - 1] = '\0';
    return qv::c_strtod(text);
  }
  return eis_decode(unit.Eis_Typ, unit.Value, unit.Signed);
}

void EibUnit_Encode_Value(uint8_t eis_typ, uint8_t (&bytes)[kEibUnitValueSize], double value) {
  // EIS_4 and EIS_TEXT are never encoded here; bytes keeps its old content.
  if (eis_typ == EIS_4 || eis_typ == EIS_TEXT) return;
  eis_encode(eis_typ, bytes, value);
}

void EibUnit_Set_Value(EibUnit& unit, double value) { EibUnit_Encode_Value(unit.Eis_Typ, unit.Value, value); }

TelegramRecord& EibUnit_To_Netvar(TelegramRecord& t, const EibUnit& unit, uint8_t cmd, const uint8_t (&src)[3]) {
  Netvar_Clear(t);
  t.cmd = cmd;
  Netvar_Set_Source(t, src);
  Netvar_Set_Address(t, unit.Addr_Write);
  t.eis_typ = unit.Eis_Typ;
  t.len = eis_get_len(unit.Eis_Typ);
  std::size_t n = t.len;
  // t.len keeps the full eis_get_len length, but the copy is capped at kTelegramDataSize so it
  // cannot write past t.data.
  if (n > kTelegramDataSize) n = kTelegramDataSize;
  std::memcpy(t.data, unit.Value, n);
  return t;
}

bool EibUnit_Write_Telegram(const EibUnit& unit, double value, const uint8_t (&src)[3], TelegramRecord& t) {
  // With no write address, no telegram is built and t stays as passed in.
  if (!EibUnit_Has_Address(unit)) return false;
  Netvar_From_Value(t, CMD_WRITE, unit.Addr_Write, src, value, unit.Eis_Typ);
  return true;
}

bool EibUnit_Set_Name(EibUnit& unit, const char* name) {
  if (name == unit.Name) return true;
  std::size_t n = name ? std::strlen(name) : 0;
  const bool fits = n < kEibUnitNameSize;
  // A name too long is cut to kEibUnitNameSize - 1 characters and false is returned; null becomes
  // an empty name.
  if (!fits) n = kEibUnitNameSize - 1;
  if (n) std::memmove(unit.Name, name, n);
  unit.Name[n] = '\0';
  return fits;
}

void Parse_Eib_Addr(const char* text, uint8_t (&dest)[3]) {
  if (text == nullptr) return;
  const char* p = text;
  int part = 0;
  // Runs of ':' are skipped and at most three parts are read; missing parts keep their dest bytes,
  // so "5::7" sets dest[0] = 5 and dest[1] = 7 only.
  while (*p != '\0' && part < 3) {
    while (*p == ':') ++p;
    if (*p == '\0') break;
    const char* start = p;
    while (*p != '\0' && *p != ':') ++p;
    const std::string token(start, p);
    dest[part++] = static_cast<uint8_t>(qv::c_atoi(token.c_str()));
  }
}

bool Eib_Addr_Text_Ok(const char* text) {
  const std::string t = text ? text : "";
  if (t.find_first_not_of(" \t") == std::string::npos) return true;
  std::size_t start = 0;
  for (int part = 0; part < 3; ++part) {
    // The first two parts end at the next ':', the third takes the rest: "1:2" fails for lack of a
    // second ':', and "1:2:3:4" hands "3:4" to qv::c_integer_text.
    const std::size_t end = part < 2 ? t.find(':', start) : t.size();
    if (end == std::string::npos) return false;
    if (!qv::c_integer_text(t.substr(start, end - start).c_str(), 0, 255)) return false;
    start = end + 1;
  }
  return true;
}
