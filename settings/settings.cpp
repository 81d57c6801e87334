// The settings object, the main file, the load order and the change
// detection of the configuration files (see settings.h).

#include "settings/settings.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "foundation/base_path.h"
#include "foundation/cipher_keys.h"
#include "foundation/log.h"
#include "settings/module_file_names.h"
#include "settings/module_files.h"

namespace ini = qv::ini;

CSettings g_settings;

namespace {


constexpr char kDefaultPathConfig[] = "config_default/";

// "quorvan.ini", in the order the file is written: section Global, then Network.
constexpr ini::Key<MainConfig> kMainKeys[] = {
    ini::Text<&MainConfig::Locale>("Global", "Locale", "en_US.utf8"),
    ini::Text<&MainConfig::m_path_config>("Global", "PathConfig", kDefaultPathConfig),
    ini::Text<&MainConfig::Language_Sys>("Global", "Language_Sys", "deutsch"),
    ini::Text<&MainConfig::Language_Usr>("Global", "Language_Usr", "deutsch"),
    ini::Int<&MainConfig::EditMode>("Global", "EditMode", 0),
    ini::Int<&MainConfig::ShowStartDlg>("Global", "ShowStartDlg", 1),
    ini::Int<&MainConfig::LogToFileEnable>("Global", "LogToFileEnable", 0),
    ini::Long<&MainConfig::LogToFileSize>("Global", "LogToFileSize", 5000000),
    ini::Long<&MainConfig::LogToFileMaxLogrotate>("Global", "LogToFileMaxLogrotate", 100),
    ini::Int<&MainConfig::User>("Global", "User", 0),
    ini::Int<&MainConfig::BoardType>("Global", "BoardType", 1),
    ini::Text<&MainConfig::Fake_Version>("Global", "Fake_Version", "").only(ini::Release::Only5403),
    // The relay's address inside the VPN. No relay is built in: without one
    // configured the server announces itself nowhere.
    ini::Text<&MainConfig::IpAdressVPNServer>("Network", "IpAdressVPNServer", ""),
    ini::Text<&MainConfig::IpAdressServer>("Network", "IpAdressServer", "127.0.0.1"),
    ini::Text<&MainConfig::VPN_Serial>("Network", "VPN_Serial", ""),
    ini::Int<&MainConfig::VPN_Use_VPN_From_App>("Network", "VPN_Use_VPN_From_App", 0),
    ini::Port<&MainConfig::ServerPort>("Network", "ServerPort", 19001),
    ini::Text<&MainConfig::VPN_Relay_Fallback>("Network", "VPN_Relay_Fallback", ""),
    ini::Text<&MainConfig::VPN_Relay_Host>("Network", "VPN_Relay_Host", ""),
    ini::Text<&MainConfig::VPN_Relay_Public>("Network", "VPN_Relay_Public", ""),
};
constexpr ini::Record<MainConfig> kMainRecord{kMainKeys};

// Copies a text into a fixed field; false (and the field untouched) when it
// does not fit: a cut path would name another directory.
template <std::size_t N>
bool copy_path(char (&dst)[N], const std::string& src) {
  if (src.size() >= N) return false;
  std::memcpy(dst, src.c_str(), src.size() + 1);
  return true;
}

void apply_locale_once(const char* locale, bool quiet) {
  static std::once_flag once;
  std::call_once(once, [locale, quiet] {
    if (locale[0] != '\0' && std::setlocale(LC_ALL, locale) == nullptr && !quiet) {
      const char* in_use = std::setlocale(LC_ALL, nullptr);
      log_printf(
          "CSettings::Read_Main - locale not available: %s; texts and dates use the locale %s instead "
          "(generate %s with locale-gen)\n",
          locale, in_use ? in_use : "C", locale);
    }
    // Settings, state files and protocols print numbers with "."; only the
    // other categories follow the installer's locale.
    std::setlocale(LC_NUMERIC, "C");
  });
}

}  // namespace

CSettings::CSettings() : m_main_config{}, m_watchdog_config{}, m_system_config{}, m_config_override{} {
  std::size_t count = 0;
  const ModuleFile* files = Module_Files(count);
  m_watch.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    m_watch.push_back(WatchEntry{files[i].name, FileTimeCell{}, std::strcmp(files[i].name, kEibUnitsFileName) == 0});
  }
  std::setlocale(LC_NUMERIC, "C");
}

CSettings::~CSettings() = default;

bool Is_Secret_File_Name(const std::string& name) {
  static const char* const kSecret[] = {kNetworkFileName, kUsersFileName,    kUsersLegacyFileName, kWebappFileName,
                                        kMailFileName,    kInterSvrFileName, kCipherKeyFileName};
  for (const char* s : kSecret)
    if (name == s) return true;
  return false;
}

std::string CSettings::Config_Path(const char* file) const {
  const auto main_config = m_main_config.Get();
  return std::string(main_config->m_base_dir) + main_config->m_path_config + (file ? file : "");
}

int CSettings::Set_Config_Override(const char* dir) {
  std::string d = dir ? dir : "";
  if (!d.empty() && d.back() != '/') d += '/';
  std::lock_guard<std::mutex> lock(m_main_lock);
  if (d.size() >= sizeof m_config_override) {
    log_printf("CSettings::Set_Config_Override - directory too long, ignored: %s\n", d.c_str());
    return 0;
  }
  std::memcpy(m_config_override, d.c_str(), d.size() + 1);
  return 1;
}

int CSettings::Read_Main() { return Read_Main_In(get_cwd_path()); }

int CSettings::Read_Main_In(const std::string& base_dir) {
  std::lock_guard<std::mutex> lock(m_main_lock);
  MainConfig fresh{};
  if (!copy_path(fresh.m_base_dir, base_dir)) {
    // Left empty, every path is relative to the working directory, which is
    // the base directory anyway.
    log_printf("CSettings::Read_Main - base directory too long: %s\n", base_dir.c_str());
  }
  // The start-up and every re-initialisation read the main file: what is
  // wrong in it is said again only when the file has changed. A run that
  // reads quietly (the first start) leaves it to the next.
  const std::string main_path = std::string(fresh.m_base_dir) + "quorvan.ini";
  FileTimeCell now;
  struct stat st;
  if (::stat(main_path.c_str(), &st) == 0) {
    now = FileTimeCell{true, static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
                       static_cast<int64_t>(st.st_size)};
  }
  const bool quiet = CMyIniFileMem::QuietEverywhere();
  const bool said = quiet || (m_main_said.has_value() && m_main_said->seen == now.seen && m_main_said->sec == now.sec &&
                              m_main_said->nsec == now.nsec && m_main_said->size == now.size);
  if (!quiet) m_main_said = now;
  m_ini_main.SetQuiet(said);
  errno = 0;
  if (m_ini_main.Load(fresh.m_base_dir, "", "quorvan.ini") == 0 && errno == ENOENT && !said) {
    log_printf("CSettings::Read_Main - no quorvan.ini in %s, every key takes its default\n", fresh.m_base_dir);
  }
  ini::KeySource src(m_ini_main);
  const ini::ReadContext ctx{&m_eib_units, this, nullptr, -1};
  ini::Read(src, fresh, kMainRecord, ctx);
  ini::Report_Unread_Keys(m_ini_main, kMainRecord);
  m_ini_main.SetQuiet(false);
  apply_locale_once(fresh.Locale, quiet);
  if (m_config_override[0] != '\0') std::memcpy(fresh.m_path_config, m_config_override, sizeof m_config_override);
  // Every module file, and every file a client fetches or replaces, lies
  // below the configuration directory: it must not lead out of the base
  // directory, by a ".." or by a symbolic link.
  const std::string path_config = fresh.m_path_config;
  if (!qv::path_is_plain_relative(path_config) || !qv::path_inside(base_dir, base_dir + path_config)) {
    if (!quiet) {
      std::string shown = path_config;
      for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
      log_printf("CSettings::Read_Main - PathConfig %s leaves the base directory, using %s\n", shown.c_str(),
                 kDefaultPathConfig);
    }
    std::snprintf(fresh.m_path_config, sizeof fresh.m_path_config, "%s", kDefaultPathConfig);
  }

  // Readers on other threads keep the snapshot they took; the new record
  // replaces it whole.
  m_main_config.Set(fresh);

  log_set_base_dir(fresh.m_base_dir);
  log_set_file_enable(fresh.LogToFileEnable);
  log_set_rotation(fresh.LogToFileSize, fresh.LogToFileMaxLogrotate);
  return 1;
}

int CSettings::Write_Main() {
  std::lock_guard<std::mutex> lock(m_main_lock);
  m_ini_main.Clear();
  ini::Write(m_ini_main, *m_main_config.Get(), kMainRecord);
  return m_ini_main.Save();
}

void CSettings::Read_All() {
  const auto main_config = m_main_config.Get();
  log_printf("\nusing config: %s\n\n", main_config->m_path_config);
  // A missing directory would show only as the failed saves of every file
  // and database in it: say it once here.
  struct stat st;
  const std::string dir = Config_Path("");
  errno = 0;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    log_printf("CSettings::Read_All - no configuration directory %s (%s): every module takes its defaults\n",
               dir.c_str(), errno != 0 ? std::strerror(errno) : "not a directory");
  }
  // Every reader in the load order of the module file table.
  std::size_t count = 0;
  const ModuleFile* files = Module_Files(count);
  for (int position = 1;; ++position) {
    const ModuleFile* next = nullptr;
    for (std::size_t i = 0; i < count; ++i)
      if (files[i].load == position) next = &files[i];
    if (next == nullptr) break;
    if (next->read != nullptr) (this->*(next->read))();
  }
}

int file_changed(const char* path, FileTimeCell& cell) {
  struct stat st;
  if (path == nullptr || ::stat(path, &st) != 0) return 0;
  FileTimeCell now;
  now.seen = true;
  now.sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  now.nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  now.size = static_cast<int64_t>(st.st_size);
  if (cell.seen && cell.sec == now.sec && cell.nsec == now.nsec && cell.size == now.size) return 0;
  const bool was_seen = cell.seen;
  cell = now;
  return was_seen ? 1 : 0;
}

int CSettings::File_Changed(const char* name) {
  const auto main_config = m_main_config.Get();
  if (main_config->m_base_dir[0] == '\0' || main_config->m_path_config[0] == '\0') return 0;
  std::lock_guard<std::mutex> lock(m_watch_lock);
  if (name == nullptr) {
    for (WatchEntry& e : m_watch) {
      const std::string path = Config_Path(e.name);
      FileTimeCell probe = e.cell;
      probe.seen = false;  // record without reporting
      file_changed(path.c_str(), probe);
      struct stat st;
      if (probe.seen) {
        e.cell = probe;
      } else if (e.appearing_changes && ::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        // No file has this state: whatever appears differs from it.
        e.cell = FileTimeCell{true, 0, 0, -1};
      }
    }
    return 0;
  }
  for (WatchEntry& e : m_watch) {
    if (std::strcmp(e.name, name) == 0) return file_changed(Config_Path(e.name).c_str(), e.cell);
  }
  return 0;
}
