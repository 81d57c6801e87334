// Configuration and file transfer: the handlers of the file messages and
// send_config_file. Every name a client sends passes the one path check
// (foundation/safe_path.h) before a file is opened, written, listed or removed,
// and the cipher key file of the base directory never travels.
#include "server/config_transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/atomic_file.h"
#include "foundation/client_messages.h"
#include "foundation/countdowns.h"
#include "foundation/inifile.h"
#include "foundation/log.h"
#include "foundation/network_msg.h"
#include "foundation/release.h"
#include "foundation/safe_path.h"
#include "server/clients.h"
#include "settings/module_file_names.h"
#include "settings/settings.h"

namespace {

constexpr std::size_t kFieldSize = 64;
constexpr std::size_t kFileHeaderSize = 2 * kFieldSize;
// Directory parts and names of 63 characters or more do not fit their
// 64-byte field with its terminating zero.
constexpr std::size_t kNameLimit = 63;
// A client message carries at most this much payload after its 16-byte header.
constexpr std::size_t kMaxPayload = kNetworkMsgMaxSize - 16;

std::string Base_Dir() { return g_settings.m_main_config.m_base_dir; }
std::string Path_Config() { return g_settings.m_main_config.m_path_config; }

// A zero-terminated text of a fixed-width field; false when the field has
// no zero inside its width.
bool Read_Field(const uint8_t* field, std::size_t width, std::string& out) {
  const void* end = std::memchr(field, 0, width);
  if (!end) return false;
  out.assign(reinterpret_cast<const char*>(field), static_cast<const uint8_t*>(end) - field);
  return true;
}

// A text payload: up to its first zero, never beyond what was received.
std::string Read_Text(const uint8_t* data, int32_t len) {
  if (!data || len <= 0) return {};
  const void* end = std::memchr(data, 0, static_cast<std::size_t>(len));
  const std::size_t n = end ? static_cast<std::size_t>(static_cast<const uint8_t*>(end) - data)
                            : static_cast<std::size_t>(len);
  return std::string(reinterpret_cast<const char*>(data), n);
}

// Reads a whole file of at most `limit` bytes; `size` is the file's size.
// false when it cannot be opened or read, or is larger than the limit.
bool Read_File(int fd, std::size_t limit, std::vector<uint8_t>& content, long long& size) {
  size = -1;
  FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    ::close(fd);
    return false;
  }
  struct stat st {};
  bool ok = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    size = static_cast<long long>(st.st_size);
    ok = static_cast<unsigned long long>(st.st_size) <= limit;
  }
  if (ok) {
    content.resize(static_cast<std::size_t>(st.st_size));
    const std::size_t n = content.empty() ? 0 : std::fread(content.data(), 1, content.size(), f);
    // A file that shrank meanwhile sends what is there.
    content.resize(n);
    ok = !std::ferror(f);
  }
  std::fclose(f);
  return ok;
}

// Files of one directory of the configuration directory ("" for itself);
// a directory that leads out of the base directory is not listed.
bool List_Config_Dir(const std::string& sub, std::vector<std::string>& names) {
  names.clear();
  if (!Client_Path_Inside("list", Base_Dir(), Path_Config(), sub)) return false;
  return list_dir_files((Base_Dir() + Path_Config() + sub).c_str(), names) == 1;
}

void Send_Text(int32_t typ, const std::string& text, int32_t sock) {
  Clients().send_msg(typ, static_cast<int32_t>(text.size() + 1), text.c_str(), sock);
}

// 60: one file from a client.
void On_File_To_Server(int32_t len, const uint8_t* data, int32_t sock) {
  FileMessage message;
  const FileMessageParse parsed = parse_file_message(data, static_cast<std::size_t>(len), message);
  if (parsed == FileMessageParse::kTooShort) return;
  if (parsed != FileMessageParse::kOk) {
    log_printf("Transver_File_To_Server - name field without end\n");
    return;
  }
  const std::string& dir = message.dir;
  const std::string& name = message.name;
  const char* who = "Transver_File_To_Server";
  if (name.empty() || !Client_Path_Allowed(who, dir, name) || !Client_Write_Allowed(who, dir, name) ||
      !Client_Path_Inside(who, Base_Dir(), dir, name)) {
    return;
  }
  log_printf("got remote file: %s\n", name.c_str());
  const std::string path = Base_Dir() + dir + name;
  make_path(path.c_str(), true);
  // Checked again now that the directories exist: one of them may be a
  // link that was not there to resolve before.
  if (!Client_Path_Inside(who, Base_Dir(), dir, name)) return;
  const std::size_t slash = path.find_last_of('/');
  const bool secret = Is_Secret_File_Name(slash == std::string::npos ? path : path.substr(slash + 1));
  // Written through a temporary file, so a module reading it meanwhile, or
  // a power cut, never sees half a configuration file. The rename replaces
  // a link of that name instead of writing through it; a file with
  // passwords is private whatever mode an older copy had.
  errno = 0;
  if (qv::atomic_write_file(path, message.content, message.content_size, secret ? kSecretFileMode : qv::kKeepMode)) {
    Ini_Check_Countdown = 8;
    send_config_file(dir, name, sock, true);
    Clients().send_msg_id(netmsg::Transver_File_To_Server_Ok, sock);
  } else {
    // A file that was not stored whole is not acknowledged: the sender's
    // wait for 61 ends in its time-out instead of in a false success.
    const int err = errno != 0 ? errno : EIO;
    log_printf("error open file: %s: %s\n", path.c_str(), std::strerror(err));
    log_printf("Transver_File_To_Server - %s not stored (%s), not acknowledged\n", name.c_str(), std::strerror(err));
  }
  Fs_Sync_Countdown = 10;
}

// 62: a client asks for one file.
void On_File_To_Client(int32_t len, const uint8_t* data, int32_t sock) {
  FileMessage message;
  const FileMessageParse parsed = parse_file_message(data, static_cast<std::size_t>(len), message);
  if (parsed == FileMessageParse::kTooShort) return;
  if (parsed != FileMessageParse::kOk) {
    log_printf("Transver_File_To_Client - name field without end\n");
    Clients().send_msg_id(netmsg::Transver_File_Not_Found, sock);
    return;
  }
  send_config_file(message.dir, message.name, sock, false);
}

// 65: switch to another configuration directory.
void On_Select_Config(int32_t len, const uint8_t* data, int32_t sock) {
  if (!data || len <= 0) return;
  const std::string text = Read_Text(data, len);
  MainConfig& main = g_settings.m_main_config;
  if (text.size() >= sizeof main.m_path_config) {
    log_printf("Select_Config - name too long\n");
    Clients().send_msg_id(netmsg::Select_Config_Error, sock);
    return;
  }
  if (!Client_Path_Allowed("Select_Config", text, "") || !Client_Path_Inside("Select_Config", Base_Dir(), text, "")) {
    Clients().send_msg_id(netmsg::Select_Config_Error, sock);
    return;
  }
  if (text.size() <= 1 || !file_exists((Base_Dir() + text).c_str())) {
    Clients().send_msg_id(netmsg::Select_Config_Error, sock);
    return;
  }
  if (text != main.m_path_config) {
    std::memcpy(main.m_path_config, text.c_str(), text.size() + 1);
    log_printf("config changed, reloading...\n");
    g_settings.Write_Main();
    g_settings.File_Changed(nullptr);
    Clients().send_msg_id(netmsg::Select_Config_Ok, sock);
    Reinit_Countdown = 5;
  }
  Send_Text(netmsg::ReqConfigName_Ok, main.m_path_config, sock);
}

bool Contains(const std::string& name, const char* part) { return name.find(part) != std::string::npos; }

// 70: every configuration file, unit files first.
void On_Config_To_Client(int32_t sock) {
  static const char* const kFirst[] = {kDebitValuesFileName, kEibUnitsNameFileName, kEibUnitsFileName};
  static const char* const kNever[] = {
      ".com", ".exe", ".db", ".log", kSystemFileName, kDebitValuesFileName, kEibUnitsNameFileName, kEibUnitsFileName};
  const std::string conf = Path_Config();
  std::vector<std::string> names;
  if (List_Config_Dir("", names)) {
    for (const char* first : kFirst) {
      if (file_exists((Base_Dir() + conf + first).c_str())) send_config_file(conf, first, sock, false);
    }
    for (const std::string& name : names) {
      bool skip = Is_Key_File(conf, name);
      for (const char* never : kNever) skip = skip || Contains(name, never);
      if (skip) continue;
      log_printf("Transver_Config_To_Client:%s\n", name.c_str());
      send_config_file(conf, name, sock, false);
    }
  }
  if (List_Config_Dir("language/", names)) {
    for (const std::string& name : names) {
      log_printf("Transver_Config_To_Client:%s\n", name.c_str());
      send_config_file(conf, "language/" + name, sock, false);
    }
  }
  Clients().send_msg_id(netmsg::Transver_Config_To_Client_Ok, sock);
}

// 72: background pictures and control images.
void On_Controls_To_Client(int32_t sock) {
  const std::string conf = Path_Config();
  std::vector<std::string> names;
  for (const char* sub : {"bg_dlg/", "controls/"}) {
    if (!List_Config_Dir(sub, names)) continue;
    for (const std::string& name : names) {
      log_printf("%s\n", name.c_str());
      send_config_file(conf, sub + name, sock, false);
    }
  }
  Clients().send_msg_id(netmsg::Transver_Controls_To_Client_Ok, sock);
}

// 74: the names of the picture folders and of the configuration directory.
void On_File_List(int32_t sock) {
  const std::string conf = Path_Config();
  std::vector<std::string> names;
  for (const char* sub : {"bg_dlg/", "controls/", ""}) {
    if (!List_Config_Dir(sub, names)) continue;
    for (const std::string& name : names) {
      if (Is_Key_File(conf + sub, name)) continue;
      log_printf("%s\n", name.c_str());
      Send_Text(netmsg::File_List_Entry, sub + name, sock);
    }
  }
}

// 76: remove one file of the configuration directory; the others follow.
void On_Delete_File(int32_t len, const uint8_t* data, int32_t sock) {
  if (!data || len <= 0) return;
  const std::string name = Read_Text(data, len);
  const std::string conf = Path_Config();
  const char* who = "Delete_File";
  if (name.empty() || !Client_Path_Allowed(who, conf, name) || !Client_Write_Allowed(who, conf, name) ||
      !Client_Path_Inside(who, Base_Dir(), conf, name)) {
    return;
  }
  std::remove((Base_Dir() + conf + name).c_str());
  Clients().send_msg_others(netmsg::Delete_File, len, data, sock);
}

// 711: empty both picture folders.
void On_Delete_Controls(int32_t sock) {
  std::vector<std::string> names;
  for (const char* sub : {"bg_dlg/", "controls/"}) {
    if (!List_Config_Dir(sub, names)) continue;
    for (const std::string& name : names) {
      const std::string path = Base_Dir() + Path_Config() + sub + name;
      log_printf("REMOVE FILE: %s\n", path.c_str());
      if (std::remove(path.c_str()) != 0) log_printf("ERROR REMOVE FILE: %s\n", path.c_str());
    }
  }
  Clients().send_msg_id(netmsg::Delete_Controls_Ok, sock);
}

// 770: the dialog files 0, 1, ... up to the first missing one.
void On_Dialogs_To_Client(int32_t sock) {
  const std::string conf = Path_Config();
  for (int d = 0; d < 256; ++d) {
    const std::string name = "quorvan_dlg_" + std::to_string(d) + ".ini";
    if (!file_exists((Base_Dir() + conf + name).c_str())) break;
    log_printf("Transver_Config_To_Client:%s\n", name.c_str());
    send_config_file(conf, name, sock, false);
  }
  Clients().send_msg_id(netmsg::Transver_Dialogs_To_Client_Ok, sock);
}

}  // namespace

FileMessageParse parse_file_message(const uint8_t* data, std::size_t size, FileMessage& out) {
  out = FileMessage{};
  if (data == nullptr || size < kFileHeaderSize) return FileMessageParse::kTooShort;
  if (!Read_Field(data, kFieldSize, out.dir) || !Read_Field(data + kFieldSize, kFieldSize, out.name)) {
    return FileMessageParse::kFieldWithoutEnd;
  }
  out.content = data + kFileHeaderSize;
  out.content_size = size - kFileHeaderSize;
  return FileMessageParse::kOk;
}

void send_config_file(const std::string& dir, const std::string& name, int32_t sock, bool to_others) {
  if (name.size() >= kNameLimit) {
    log_printf("send_config_file - filename too long (> 64 char): %s\n", name.c_str());
    return;
  }
  if (dir.size() >= kNameLimit) {
    log_printf("send_config_file - confname too long (> 64 char): %s\n", dir.c_str());
    return;
  }
  if (!Client_Path_Allowed("send_config_file", dir, name)) {
    Clients().send_msg_id(netmsg::Transver_File_Not_Found, sock);
    return;
  }
  const int fd = Open_Client_File("send_config_file", Base_Dir(), dir, name);
  if (fd < 0) {
    Clients().send_msg_id(netmsg::Transver_File_Not_Found, sock);
    return;
  }
  std::vector<uint8_t> content;
  long long size = -1;
  const bool read = Read_File(fd, kMaxPayload - kFileHeaderSize, content, size);
  if (size < 0) {
    Clients().send_msg_id(netmsg::Transver_File_Not_Found, sock);
    return;
  }
  log_printf("send file: %s, size %lld\n", name.c_str(), size);
  if (!read && size > static_cast<long long>(kMaxPayload - kFileHeaderSize)) {
    // Above the protocol's limit: no message can carry it, and no 64 follows.
    log_printf("send_config_file - message size too big: %s, size %lld\n", name.c_str(), size);
    return;
  }
  if (!read || content.empty()) {
    Clients().send_msg_id(netmsg::Transver_File_Not_Found, sock);
    return;
  }
  std::vector<uint8_t> payload(kFileHeaderSize + content.size(), 0);
  std::memcpy(payload.data(), dir.data(), dir.size());
  std::memcpy(payload.data() + kFieldSize, name.data(), name.size());
  std::memcpy(payload.data() + kFileHeaderSize, content.data(), content.size());
  const int32_t len = static_cast<int32_t>(payload.size());
  if (to_others) {
    Clients().send_msg_others(netmsg::Transver_File_To_Client, len, payload.data(), sock);
  } else {
    Clients().send_msg(netmsg::Transver_File_To_Client, len, payload.data(), sock);
  }
}

int Config_Transfer_On_Message(int32_t typ, int32_t len, const uint8_t* data, int32_t sock) {
  if (len < 0) len = 0;
  switch (typ) {
    case netmsg::Transver_File_To_Server: On_File_To_Server(len, data, sock); return 1;
    case netmsg::Transver_File_To_Client: On_File_To_Client(len, data, sock); return 1;
    case netmsg::Select_Config: On_Select_Config(len, data, sock); return 1;
    case netmsg::Transver_Config_To_Client: On_Config_To_Client(sock); return 1;
    case netmsg::Transver_Controls_To_Client: On_Controls_To_Client(sock); return 1;
    case netmsg::Req_File_List: On_File_List(sock); return 1;
    case netmsg::Delete_File: On_Delete_File(len, data, sock); return 1;
    case netmsg::Delete_Controls:
      // The older release has no case for it: the dispatcher answers it as
      // an unknown type.
      if (qv::kRelease5308) return 0;
      On_Delete_Controls(sock);
      return 1;
    case netmsg::Transver_Dialogs_To_Client: On_Dialogs_To_Client(sock); return 1;
    default: return 0;
  }
}
