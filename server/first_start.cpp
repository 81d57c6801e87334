// The first start; see first_start.h.
#include "server/first_start.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/atomic_file.h"
#include "foundation/fixed_text.h"
#include "foundation/inifile.h"
#include "foundation/log.h"
#include "server/command_line.h"
#include "settings/module_file_names.h"
#include "settings/settings.h"

namespace {

// 20 letters and digits: about 119 bits.
constexpr std::size_t kPasswordLength = 20;
constexpr char kPasswordLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A key that must not stay empty, and how the server holds it.
struct Door {
  const char* file;  // in the configuration directory
  const char* section;
  const char* key;
  const char* label;  // "<label> is <password>"
  const char* what;   // what the password opens
  void (CSettings::*read)();
  std::string (*held)();
  std::size_t width;  // of the field that holds it, the terminator included
};

std::string held_server_password() { return qv::field_text(g_settings.m_network_config.Get()->PW_Server); }
std::string held_root_password() { return qv::field_text(g_settings.m_webapp_config.Get()->m_str_passwd); }

const Door kDoors[] = {
    {kNetworkFileName, "Network", "PW_Server", "the server's password",
     "the password of the panels and configuration tools", &CSettings::Read_Network, &held_server_password,
     sizeof NetworkConfig::PW_Server},
    {kWebappFileName, "Global", "m_str_passwd", "the web app's root password",
     "the password of the web app's user root", &CSettings::Read_Webapp, &held_root_password,
     sizeof WebappConfig::m_str_passwd},
};

void say(const std::string& line) { log_direct(stdout, qv::LogPriority::kInfo, "quorvan4: %s\n", line.c_str()); }

// The reason the service does not start: an error in the journal.
void fail(const std::string& line) {
  log_direct(stderr, qv::LogPriority::kError, "quorvan4: first start - %s\n", line.c_str());
}

bool make_password(std::string& out) {
  out.clear();
  constexpr unsigned kLetters = sizeof kPasswordLetters - 1;
  while (out.size() < kPasswordLength) {
    unsigned char bytes[32];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
    for (unsigned char b : bytes) {
      // Bytes beyond the last whole round of letters would favour the first ones.
      if (b >= 256 - 256 % kLetters || out.size() == kPasswordLength) continue;
      out += kPasswordLetters[b % kLetters];
    }
  }
  return true;
}

// The whole file; false (errno set) when it cannot be read. A missing file
// reads as empty.
bool read_text(const std::string& path, std::string& out) {
  out.clear();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return errno == ENOENT;
  char buf[65536];
  std::size_t n;
  bool ok = true;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    out.append(buf, n);
    if (out.size() > CMyIniFileMem::kMaxFileSize) {
      errno = EFBIG;
      ok = false;
      break;
    }
  }
  if (ok && std::ferror(f) != 0) ok = false;
  std::fclose(f);
  return ok;
}

// The kept password: the file's first line, without its line end; empty
// when there is none. False (errno set) when the file cannot be read: it is
// not replaced then.
bool kept_password(const std::string& path, std::string& out) {
  if (!read_text(path, out)) return false;
  out = out.substr(0, out.find('\n'));
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return true;
}

// Whether the server holds the password as its field keeps it: up to a NUL,
// within the field's width.
bool holds(const Door& door, const std::string& password) {
  const std::string held = (door.held)();
  return !Password_Is_None(held) && held == password.substr(0, std::min(password.find('\0'), door.width - 1));
}

std::string shown_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  return g_settings.m_main_config.Get()->m_base_dir + path;
}

int close_door(const Door& door, const std::string& kept_path) {
  const std::string path = g_settings.Config_Path(door.file);
  const std::string where = std::string(door.key) + " in [" + door.section + "] of " + path;
  (g_settings.*door.read)();
  std::string password;
  const bool kept = kept_password(kept_path, password);
  const int kept_error = errno;
  // Blanks, tabs or quotes alone are no password: the door is open.
  if (!Password_Is_None((door.held)())) {
    if (kept && !password.empty() && holds(door, password)) {
      say(std::string(door.label) + " is kept in " + shown_path(kept_path));
    }
    return 0;
  }
  if (!kept) {
    fail("cannot read " + shown_path(kept_path) + ": " + std::strerror(kept_error));
    return 1;
  }
  const bool made = password.empty();
  if (made) {
    if (!make_password(password)) {
      fail(std::string("no random numbers for ") + door.label + ": " + std::strerror(errno));
      return 1;
    }
    if (!qv::atomic_write_file(kept_path, password + "\n", kSecretFileMode)) {
      fail("cannot write " + shown_path(kept_path) + ": " + std::strerror(errno));
      return 1;
    }
    // Shown as soon as it is kept: a later failure must not leave a
    // password nobody has seen.
    say(std::string(door.label) + " is " + password);
    say("it is shown only now and kept in " + shown_path(kept_path) + "; it is " + door.what + " (" + where + ")");
  }
  std::string text;
  if (!read_text(path, text)) {
    fail("cannot read " + path + ": " + std::strerror(errno));
    return 1;
  }
  if (!qv::atomic_write_file(path, ini_text_with_key(text, door.section, door.key, password), kSecretFileMode)) {
    fail("cannot write " + path + ": " + std::strerror(errno));
    return 1;
  }
  // The server's reader decides whether the door is closed.
  (g_settings.*door.read)();
  if (!holds(door, password)) {
    fail(where + " does not read as the password in " + shown_path(kept_path) + ": the server does not start");
    return 1;
  }
  if (!made) say(std::string(door.label) + " is kept in " + shown_path(kept_path));
  return 0;
}

// The files that hold passwords are their owner's alone, however they came.
void close_secret_files(const std::string& dir) {
  std::vector<std::string> names;
  list_dir_files(dir.c_str(), names);
  for (const std::string& name : names) {
    if (!Is_Secret_File_Name(name)) continue;
    const int fd = ::open((dir + name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != kSecretFileMode) {
      if (::fchmod(fd, kSecretFileMode) != 0) fail("cannot make " + dir + name + " private: " + std::strerror(errno));
    }
    ::close(fd);
  }
}

}  // namespace

std::string ini_text_with_key(const std::string& text, const std::string& section, const std::string& key,
                              const std::string& value) {
  // The lines as the reader counts them: every '\n' ends one, and a last
  // line without it counts too.
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string::npos ? text.size() : nl;
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  const std::string pair = key + "=" + value;
  uint32_t header = 0;
  uint32_t found = 0;
  CIniReader reader(CIniReader::InMemory{}, text.data(), text.size());
  CIniReader::Entry e;
  while (reader.Next(e)) {
    if (e.header) {
      if (header != 0) break;
      if (e.key == section) header = e.line;
    } else if (header != 0 && e.key == key) {
      found = e.line;
      break;
    }
  }
  auto with_end_of = [](const std::string& line, const std::string& content) {
    return !line.empty() && line.back() == '\r' ? content + "\r" : content;
  };
  if (found != 0) {
    lines[found - 1] = with_end_of(lines[found - 1], pair);
  } else if (header != 0) {
    lines.insert(lines.begin() + header, with_end_of(lines[header - 1], pair));
  } else {
    const std::string cr = text.find("\r\n") != std::string::npos ? "\r" : "";
    lines.push_back("[" + section + "]" + cr);
    lines.push_back(pair + cr);
  }
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

namespace {

int close_doors(const CommandLine& cl) {
  g_settings.Read_Main();
  const std::string conf = g_settings.Config_Path("");
  if (make_path(conf.c_str(), false) == 0) {
    fail("cannot make the configuration directory " + conf + ": " + std::strerror(errno));
    return 1;
  }
  int status = close_door(kDoors[0], cl.first_start_password);
  status |= close_door(kDoors[1], cl.first_start_webapp_password);
  close_secret_files(conf);
  return status;
}

}  // namespace

int First_Start(const CommandLine& cl) {
  // The server starts right after and reads the same files: what is wrong
  // in them (a misspelt key, a locale the board lacks) it says, once.
  CMyIniFileMem::SetQuietEverywhere(true);
  const int status = close_doors(cl);
  CMyIniFileMem::SetQuietEverywhere(false);
  if (status != 0) {
    // No server follows: the files' findings may be why.
    g_settings.Read_Main();
    for (const Door& door : kDoors) (g_settings.*door.read)();
  }
  return status;
}
