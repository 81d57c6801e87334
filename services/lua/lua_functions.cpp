// The functions our scripts call (qvn_...), registered into both hosts'
// states; see lua_script.h. Every function reads its arguments by position,
// never raises a Lua error itself, and logs a failure instead: a script
// always goes on after a failed call.
#include "services/lua/lua_functions.h"

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/client_messages.h"
#include "foundation/daemon_host.h"
#include "foundation/eis_codec.h"
#include "foundation/log.h"
#include "foundation/mail_outbox.h"
#include "foundation/saturate.h"
#include "foundation/serial.h"
#include "services/smtp/mail_account.h"
#include "services/smtp/smtp.h"
#include "settings/settings.h"

namespace {

// Caps one serial read or write: serial_count turns a negative or larger count into this, and the
// read buffer holds one byte more so that it ends in a zero.
constexpr int kSerialMax = 2048;  // bytes of one serial read or write

// The host is reached through the CLuaScript pointer that Create stores in the state's registry.
CLuaScriptHost& host_of(lua_State* L) { return CLuaScript::From(L)->Host(); }

bool is_block(lua_State* L) { return host_of(L).Kind() == LuaHostKind::Block; }

// The daemon's guard: during a re-initialisation, or without a script, a
// function returns at once with no result.
bool allowed(lua_State* L) { return host_of(L).FunctionsAllowed(); }

// A text argument; absent (nullptr) when it is neither a string nor a number.
const char* text_arg(lua_State* L, int i) { return lua_gettop(L) >= i ? lua_tostring(L, i) : nullptr; }
// Turns an absent argument into an empty string, so that the callers can compare it with their
// option names; a number arrives in its Lua string form.
std::string text_or_empty(lua_State* L, int i) {
  const char* s = text_arg(L, i);
  return s != nullptr ? s : "";
}

// Cut to five decimals, as values are compared before a write.
double five_decimals(double v) { return static_cast<double>(qv::saturate_cast<long long>(v * 100000.0)) / 100000.0; }

// Negative values and NaN give 0, since NaN > 0.0 is false; values beyond the 32-bit range
// saturate.
uint32_t to_u32(double v) { return v > 0.0 ? qv::saturate_cast<uint32_t>(v) : 0u; }
// Bit numbers wrap modulo 256.
unsigned bit_number(double v) { return static_cast<unsigned>(qv::saturate_cast<long long>(v) & 0xFF); }

// This prefix opens every log line of qvn_sendmail, and it also names the caller of the attachment
// check.
const char* mail_prefix(lua_State* L) { return is_block(L) ? "CLogic_GUI_Control_SCRIPT::" : "SCRIPT::"; }

// qvn_write_var(name, value[, force]) writes to every unit of that name. The telegrams are built
// inside Update_By_Name's callback but routed only after it returns, once the table's lock is
// released; the script gets no result.
int l_qvn_write_var(lua_State* L) {
  if (!allowed(L)) return 0;
  const int n = lua_gettop(L);
  if (n < 2) {
    log_printf("qvn_write_var: error too less parameters\n");
    return 0;
  }
  const char* name_arg = lua_tostring(L, 1);
  if (name_arg == nullptr) {
    log_printf("qvn_write_var: error name==null\n");
    return 0;
  }
  const std::string name = name_arg;
  // Both sides are cut to five decimals, so changes below 0.00001 send nothing: 21.000004 and a
  // stored 21.0 both become 21.0.
  const double value = five_decimals(lua_tonumber(L, 2));
  // This must come after lua_tonumber: for a number argument, lua_tostring turns the stack slot
  // itself into a string.
  const char* text_p = lua_tostring(L, 2);
  const std::string text = text_p != nullptr ? text_p : "";
  // has_text is false when the value is neither string nor number (nil, a boolean); the number is
  // then 0.
  const bool has_text = text_p != nullptr;
  // A non-zero third argument writes even when the value has not changed.
  const int force_arg = n >= 3 ? qv::saturate_cast<int>(lua_tonumber(L, 3)) : 0;

  CLuaScriptHost& host = host_of(L);
  const bool block = host.Kind() == LuaHostKind::Block;
  uint8_t src[3];
  host.Server().SenderAddress(src);
  std::vector<TelegramRecord> out;
  bool addressed = false;
  int without_address = 0;  // logged after the table's lock is released
  // A name can match several units, and each unit with a write address gets a telegram of its own.
  host.Units().Update_By_Name(name.c_str(), [&](EibUnit& unit) {
    if (!EibUnit_Has_Address(unit)) {
      ++without_address;
      return;
    }
    addressed = true;
    const double current = five_decimals(EibUnit_Get_Value(unit));
    bool force = force_arg != 0;
    // Only the block host compares the first 14 text bytes, because the numeric comparison below
    // does not see a changed text.
    if (block && unit.Eis_Typ == EIS_TEXT && has_text && !force) {
      const std::size_t len = text.size() < 14 ? text.size() : 14;
      for (std::size_t i = 0; i < len && !force; ++i) force = unit.Value[i] != static_cast<uint8_t>(text[i]);
    }
    // An unchanged value, not forced, leaves the unit alone and sends nothing.
    if (value == current && !force) return;
    TelegramRecord t;
    Netvar_Init(t, CMD_WRITE);
    Netvar_Set_Source(t, src);
    Netvar_Set_Address(t, unit.Addr_Write);
    t.eis_typ = unit.Eis_Typ;
    t.len = eis_get_len(unit.Eis_Typ);
    if (unit.Eis_Typ == EIS_TEXT) {
      // Zeroing first means a shorter text leaves no tail of the old one: "ABCDEF" overwritten by
      // "XY" becomes "XY" and zeros.
      std::memset(unit.Value, 0, sizeof unit.Value);
      std::memcpy(unit.Value, text.data(), text.size() < 14 ? text.size() : 14);
    } else {
      EibUnit_Set_Value(unit, value);
    }
    // The telegram carries the unit's value bytes as just updated.
    std::memcpy(t.data, unit.Value, sizeof t.data);
    out.push_back(t);
  });
  for (int i = 0; i < without_address; ++i) log_printf("qvn_write_var: error no valid write address: %s\n", name.c_str());
  // When the name only matched units without an address, both this line and the lines above are
  // logged.
  if (!addressed) log_printf("qvn_write_var: error knx variable not found: %s\n", name.c_str());
  const int32_t origin = block ? FROM_LOGIC : FROM_SCRIPT;
  // Routed outside the callback, so routing never runs under the unit table's lock.
  for (const TelegramRecord& t : out) host.Server().Route(t, origin);
  return 0;
}

// qvn_write_var_ex(a, b, c, type, value) sends straight to the address given as three bytes,
// without a unit lookup, comparison or stored value. Fewer than five arguments do nothing,
// silently.
int l_qvn_write_var_ex(lua_State* L) {
  if (!allowed(L) || lua_gettop(L) < 5) return 0;
  // Keeps the low 8 bits: 257 gives 1, -1 gives 255.
  const auto byte_of = [&](int i) { return static_cast<uint8_t>(qv::saturate_cast<long long>(lua_tonumber(L, i)) & 0xFF); };
  TelegramRecord t;
  Netvar_Init(t, CMD_WRITE);
  uint8_t src[3];
  host_of(L).Server().SenderAddress(src);
  Netvar_Set_Source(t, src);
  const uint8_t dst[3] = {byte_of(1), byte_of(2), byte_of(3)};
  Netvar_Set_Address(t, dst);
  t.eis_typ = byte_of(4);
  if (t.eis_typ == EIS_TEXT) {
    const std::string text = text_or_empty(L, 5);
    std::memcpy(t.data, text.data(), text.size() < 14 ? text.size() : 14);
  } else {
    // Every type but text is encoded from the number.
    eis_encode(t.eis_typ, t.data, lua_tonumber(L, 5));
  }
  // The whole value: a bus link sends `len` data bytes.
  t.len = eis_get_len(t.eis_typ);
  // The origin is FROM_SCRIPT for both hosts, unlike qvn_write_var.
  host_of(L).Server().Route(t, FROM_SCRIPT);
  return 0;
}

// qvn_get_var(name) returns the unit's value, as a string for text units and a number otherwise; 0
// when the name is missing, not a string, or unknown.
int l_qvn_get_var(lua_State* L) {
  if (!allowed(L)) return 0;
  if (lua_gettop(L) < 1) {
    log_printf("qvn_get_var: error too less parameters\n");
    lua_pushnumber(L, 0);
    return 1;
  }
  const char* name_arg = lua_tostring(L, 1);
  if (name_arg == nullptr) {
    lua_pushnumber(L, 0);
    return 1;
  }
  const std::string name = name_arg;
  // The name is copied before the stack is cleared, because clearing can free the string name_arg
  // points into.
  lua_settop(L, 0);
  EibUnit unit;
  if (!host_of(L).Units().Find_By_Name(name.c_str(), unit)) {
    log_printf("qvn_get_var: error knx variable not found: %s\n", name.c_str());
    lua_pushnumber(L, 0);
    return 1;
  }
  if (unit.Eis_Typ == EIS_TEXT) {
    const char* v = reinterpret_cast<const char*>(unit.Value);
    // strnlen bounds the text at 14 bytes, since the stored value need not end in a zero.
    lua_pushlstring(L, v, strnlen(v, 14));
  } else {
    lua_pushnumber(L, EibUnit_Get_Value(unit));
  }
  return 1;
}

// The mail goes to the mail daemon's outbox, which sends it on its own
// thread (and tries again while the server cannot take it): a script, and
// the logic engine a block's script runs under, never waits for a mail
// server. The dialogue's lines follow from there with this host's prefix.
int l_qvn_sendmail(lua_State* L) {
  // qvn_sendmail(sender, recipient, subject, body, attachment) takes all five arguments and
  // returns 1 once the mail is queued, 0 when it is refused here.
  if (!allowed(L)) return 0;
  const char* prefix = mail_prefix(L);
  if (lua_gettop(L) < 5) {
    log_printf("%stoo less parameters\n", prefix);
    lua_pushnumber(L, 0);
    return 1;
  }
  OutgoingMail mail;
  mail.from = is_block(L) ? OutgoingMail::From::ScriptBlock : OutgoingMail::From::ScriptDaemon;
  mail.sender = text_or_empty(L, 1);
  const std::string recipient = text_or_empty(L, 2);
  mail.subject = text_or_empty(L, 3);
  mail.body.push_back(text_or_empty(L, 4));
  const std::string attachment = text_or_empty(L, 5);
  // Every argument has been copied into strings before the stack is cleared.
  lua_settop(L, 0);
  CLuaScriptHost& host = host_of(L);
  log_printf("%sSendingMail\n", prefix);
  // What the client refuses before it connects is said now, with no mail.
  if (recipient.empty() || recipient.find_first_of("\r\n") != std::string::npos) {
    log_printf("%sError: %s\n", prefix, ECSmtp::ErrorText(ECSmtp::UNDEF_RECIPIENT_MAIL));
    lua_pushnumber(L, 0);
    return 1;
  }
  // Without a mail daemon there is no outbox, and the script gets 0.
  CMailOutbox* outbox = host.Server().MailOutbox();
  if (outbox == nullptr) {
    log_printf("%sError: no mail daemon takes the mail\n", prefix);
    lua_pushnumber(L, 0);
    return 1;
  }
  mail.to.push_back(recipient);
  if (!attachment.empty()) {
    log_printf("%sAtaching File: %s\n", prefix, attachment.c_str());
    // A file of the configuration directory only: a name leading
    // elsewhere is refused (logged) and the mail goes without it.
    const std::string who = std::string(prefix) + "qvn_sendmail";
    // A refused attachment only drops the file; the mail is still queued.
    if (auto file = Mail_Open_Attachment(who.c_str(), host.Settings(), attachment)) {
      mail.attachments.push_back(std::move(file));
    }
  }
  outbox->Queue_Mail(std::move(mail));
  // 1: handed over; a mail that fails later is the mail daemon's to say.
  lua_pushnumber(L, 1);
  return 1;
}

// qvn_print concatenates its string and number arguments, skipping the rest. Appending stops once
// 255 characters are reached and the text is then cut: 200 + 100 characters become 255, and a
// third argument is not read.
int l_qvn_print(lua_State* L) {
  if (!allowed(L)) return 0;
  std::string text;
  const int n = lua_gettop(L);
  for (int i = 1; i <= n && text.size() < 255; ++i) {
    if (lua_isstring(L, i)) text += lua_tostring(L, i);
  }
  if (text.size() > 255) text.resize(255);
  lua_settop(L, 0);
  log_printf(is_block(L) ? "GUI_CONTROL_SCRIPT::l_qvn_print: %s\n" : "SCRIPT::l_qvn_print: %s\n", text.c_str());
  // The 256-byte debug buffer holds all 255 characters plus the closing zero.
  if (host_of(L).Server().ScriptDebug()) lua_send_debug(host_of(L).Server(), text, 256);
  return 0;
}

int l_qvn_get_wdir(lua_State* L) {
  if (!allowed(L)) return 0;
  // The configuration directory; backslashes become slashes and the path is cut to 255 characters.
  std::string dir = host_of(L).Settings().Config_Path("");
  if (dir.size() > 255) dir.resize(255);
  for (char& c : dir) {
    if (c == '\\') c = '/';
  }
  lua_settop(L, 0);
  lua_pushstring(L, dir.c_str());
  return 1;
}

// Unlike most functions, this one has no allowed() check and returns nothing.
int l_qvn_svr_send_file(lua_State* L) {
  const char* name = text_arg(L, 1);
  if (name != nullptr) host_of(L).Server().SendConfigFile(name, 0);
  return 0;
}

int l_qvn_update_output(lua_State* L) {
  // A missing argument reads as 0 and so updates output 0; indexes outside 0..15 are ignored.
  const int index = qv::saturate_cast<int>(lua_tonumber(L, 1));
  if (index >= 0 && index < 16) host_of(L).UpdateOutput(index);
  return 0;
}

int l_qvn_watch(lua_State* L) {
  if (!allowed(L)) return 0;
  // Only in script debug: one "WATCH\tname\tvalue" line, cut by snprintf to 255 characters.
  if (lua_gettop(L) >= 2 && lua_isstring(L, 1) && lua_isstring(L, 2) && host_of(L).Server().ScriptDebug()) {
    char text[256];
    std::snprintf(text, sizeof text, "WATCH\t%s\t%s", lua_tostring(L, 1), lua_tostring(L, 2));
    lua_send_debug(host_of(L).Server(), text, 256);
  }
  return 0;
}

// Returns the name's position in the list, not the rate: "CBR_19200" gives 8. An unknown name
// gives 6.
unsigned baud_index(const std::string& name) {
  static const char* const kNames[] = {"CBR_110",   "CBR_300",   "CBR_600",   "CBR_1200",  "CBR_2400",
                                       "CBR_4800",  "CBR_9600",  "CBR_14400", "CBR_19200", "CBR_38400",
                                       "CBR_56000", "CBR_57600", "CBR_115200"};
  for (unsigned i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
    if (name == kNames[i]) return i;
  }
  return 6;  // 9600 baud
}

// qvn_ser_open(device, baud, data bits, stop bits, parity) returns 1 when Open returned 1,
// otherwise 0.
int l_qvn_ser_open(lua_State* L) {
  if (!allowed(L)) return 0;
  if (lua_gettop(L) < 5) {
    lua_settop(L, 0);
    lua_pushnumber(L, 0);
    return 1;
  }
  std::string device = text_or_empty(L, 1);
  if (device.size() > 254) device.resize(254);
  const unsigned baud = baud_index(text_or_empty(L, 2));
  // Any option text that does not match falls to the other choice: 8 data bits, one stop bit, no
  // parity.
  const int data_bits = text_or_empty(L, 3) == "DATABIT7" ? 0 : 1;
  const int stop_bits = text_or_empty(L, 4) == "TWOSTOPBITS" ? 1 : 0;
  const std::string parity_name = text_or_empty(L, 5);
  const int parity = parity_name == "EVENPARITY" ? 1 : parity_name == "ODDPARITY" ? 2 : 0;
  lua_settop(L, 0);
  const int ok = host_of(L).Serial().Open("SCRIPT: ", device.c_str(), baud, data_bits, stop_bits, parity);
  lua_pushnumber(L, ok == 1 ? 1 : 0);
  return 1;
}

int l_qvn_ser_close(lua_State* L) {
  if (!allowed(L)) return 0;
  host_of(L).Serial().Close();
  return 0;
}

// 0 stays 0 (nothing is read or written); -1 or 5000 give 2048.
int serial_count(double v) {
  const int n = qv::saturate_cast<int>(v);
  return (n < 0 || n > kSerialMax) ? kSerialMax : n;
}

// qvn_ser_read(count, timeout, mode) returns the number of bytes read and the data: two uppercase
// hex digits a byte with "_HEX", otherwise text.
int l_qvn_ser_read(lua_State* L) {
  if (!allowed(L)) return 0;
  if (lua_gettop(L) < 3) {
    lua_settop(L, 0);
    lua_pushnumber(L, 0);
    lua_pushstring(L, "");
    return 2;
  }
  const int count = serial_count(lua_tonumber(L, 1));
  const int timeout = qv::saturate_cast<int>(lua_tonumber(L, 2));
  const bool hex = text_or_empty(L, 3) == "_HEX";
  lua_settop(L, 0);
  std::vector<uint8_t> buffer(static_cast<std::size_t>(count) + 1, 0);
  // A count of 0 skips the read; a negative timeout is passed as 0.
  const int got = count > 0 ? host_of(L).Serial().Read(buffer.data(), count, timeout < 0 ? 0 : timeout) : 0;
  std::string data;
  if (got > 0) {
    if (hex) {
      char pair[3];
      for (int i = 0; i < got; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", buffer[static_cast<std::size_t>(i)]);
        data += pair;
      }
    } else {
      // Text stops at the first zero byte, while the count still reports every byte:
      // 'A','B',0,'C','D' gives 5 and "AB".
      data.assign(reinterpret_cast<const char*>(buffer.data()), strnlen(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(got)));
    }
  }
  lua_pushnumber(L, got);
  lua_pushstring(L, data.c_str());
  return 2;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// qvn_ser_write(count, data, mode) writes hex pairs with "_HEX", where count is ignored. Otherwise
// it writes exactly count bytes, padded with zeros or cut: count 5 and "AB" send 'A','B',0,0,0.
int l_qvn_ser_write(lua_State* L) {
  if (!allowed(L)) return 0;
  if (lua_gettop(L) < 3) {
    lua_settop(L, 0);
    lua_pushnumber(L, 0);
    return 1;
  }
  const int count = serial_count(lua_tonumber(L, 1));
  std::string text = text_or_empty(L, 2);
  if (text.size() > 2047) text.resize(2047);
  const bool hex = text_or_empty(L, 3) == "_HEX";
  lua_settop(L, 0);
  std::vector<uint8_t> bytes;
  if (hex) {
    // Pairs of hexadecimal digits; an odd last digit is a byte of its own.
    for (std::size_t i = 0; i < text.size(); i += 2) {
      // A non-hex digit ends its pair early, keeping what came before it: "4G" gives 0x04 and "G4"
      // gives 0. "41F" gives 0x41, then 0x0F.
      int v = 0;
      for (std::size_t k = i; k < i + 2 && k < text.size(); ++k) {
        const int d = hex_digit(text[k]);
        if (d < 0) break;
        v = v * 16 + d;
      }
      bytes.push_back(static_cast<uint8_t>(v));
    }
  } else {
    bytes.assign(static_cast<std::size_t>(count), 0);
    std::memcpy(bytes.data(), text.data(), text.size() < bytes.size() ? text.size() : bytes.size());
  }
  // Nothing to send (empty hex text, count 0) returns 0 without touching the port.
  const int written = bytes.empty() ? 0 : host_of(L).Serial().Write(bytes.data(), static_cast<int>(bytes.size()));
  lua_pushnumber(L, written);
  return 1;
}

// Does nothing and returns no value.
int l_qvn_break(lua_State*) { return 0; }

uint32_t bit_and(uint32_t a, uint32_t b) { return a & b; }
uint32_t bit_or(uint32_t a, uint32_t b) { return a | b; }
uint32_t bit_xor(uint32_t a, uint32_t b) { return a ^ b; }

// qvn_bit_and, qvn_bit_or, qvn_bit_xor.
template <uint32_t (*Op)(uint32_t, uint32_t)>
int l_qvn_bit_op(lua_State* L) {
  // Arguments pass through to_u32, so a negative one counts as 0: qvn_bit_and(12, 10) is 8 and
  // qvn_bit_and(-1, 7) is 0.
  if (!allowed(L)) return 0;
  if (lua_gettop(L) < 2) return lua_pushnumber(L, 0), 1;
  const uint32_t r = Op(to_u32(lua_tonumber(L, 1)), to_u32(lua_tonumber(L, 2)));
  lua_settop(L, 0);
  lua_pushnumber(L, r);
  return 1;
}

// qvn_bit_set(value, bit, on): the bit number wraps modulo 256, so bit 257 is bit 1 and sets 2 in
// 0. Bits 32 to 255 give an empty mask, which leaves the value unchanged.
int l_qvn_bit_set(lua_State* L) {
  if (!allowed(L)) return 0;
  if (lua_gettop(L) < 3) return lua_pushnumber(L, 0), 1;
  const uint32_t value = to_u32(lua_tonumber(L, 1));
  const unsigned bit = bit_number(lua_tonumber(L, 2));
  const uint32_t on = to_u32(lua_tonumber(L, 3));
  const uint32_t mask = bit < 32 ? (1u << bit) : 0u;
  lua_settop(L, 0);
  lua_pushnumber(L, on != 0 ? (value | mask) : (value & ~mask));
  return 1;
}

int l_qvn_bit_get(lua_State* L) {
  if (!allowed(L)) return 0;
  if (lua_gettop(L) < 2) return lua_pushnumber(L, 0), 1;
  const uint32_t value = to_u32(lua_tonumber(L, 1));
  const unsigned bit = bit_number(lua_tonumber(L, 2));
  lua_settop(L, 0);
  // A bit number of 32 or more reads as 0.
  lua_pushnumber(L, bit < 32 ? ((value >> bit) & 1u) : 0u);
  return 1;
}

struct Function {
  const char* name;
  lua_CFunction fn;
};

// Registered in both hosts.
const Function kShared[] = {
    {"qvn_write_var", l_qvn_write_var},     {"qvn_write_var_ex", l_qvn_write_var_ex},
    {"qvn_get_var", l_qvn_get_var},         {"qvn_sendmail", l_qvn_sendmail},
    {"qvn_print", l_qvn_print},             {"qvn_get_wdir", l_qvn_get_wdir},
    {"qvn_svr_send_file", l_qvn_svr_send_file}, {"qvn_watch", l_qvn_watch},
    {"qvn_ser_open", l_qvn_ser_open},       {"qvn_ser_close", l_qvn_ser_close},
    {"qvn_ser_read", l_qvn_ser_read},       {"qvn_ser_write", l_qvn_ser_write},
};
// Only the block host has qvn_update_output; only the daemon host has qvn_break and the bit
// functions.
const Function kBlockOnly[] = {{"qvn_update_output", l_qvn_update_output}};
const Function kDaemonOnly[] = {
    {"qvn_break", l_qvn_break},     {"qvn_bit_and", l_qvn_bit_op<bit_and>}, {"qvn_bit_or", l_qvn_bit_op<bit_or>},
    {"qvn_bit_xor", l_qvn_bit_op<bit_xor>}, {"qvn_bit_set", l_qvn_bit_set}, {"qvn_bit_get", l_qvn_bit_get},
};

template <std::size_t N>
void register_all(lua_State* L, const Function (&fns)[N]) {
  // lua_register sets each function as a global of the state, replacing any global of that name.
  for (const Function& f : fns) lua_register(L, f.name, f.fn);
}

}  // namespace

// Called from Create after the standard libraries are open, so a name here overrides a library
// global of the same name.
void lua_register_qvn_functions(lua_State* L, LuaHostKind kind) {
  register_all(L, kShared);
  if (kind == LuaHostKind::Block) {
    register_all(L, kBlockOnly);
  } else {
    register_all(L, kDaemonOnly);
  }
}

void lua_send_debug(CDaemonHost& server, const std::string& text, std::size_t size) {
  // Copies at most size - 1 bytes, so the last byte stays zero; the whole buffer of `size` bytes
  // is always sent.
  std::vector<uint8_t> payload(size, 0);
  std::memcpy(payload.data(), text.data(), text.size() < size - 1 ? text.size() : size - 1);
  server.SendToClients(netmsg::Logic_Script_Dbg_Text, static_cast<int32_t>(size), payload.data(), 0);
}
