// Reader and writer of the users file, and the one-time conversion of the
// older users file. Both files are described as key tables for the key
// engine; what is left here is turning sections into users: the page
// rights text of the current file, and the per-page switches and plain
// passwords of the old one.
#include "settings/users_file.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/inifile.h"
#include "foundation/log.h"
#include "foundation/md5.h"
#include "settings/settings.h"

namespace ini = qv::ini;

namespace {

// ------------------------------------------------ "quorvan_user_logon.ini"

struct UserSection {
  char UserName[64];
  char Password[64];
  char ShowDlg[kUserPages + 1];  // one right per page: '0', '1', '2'
};

struct UsersFile {
  int32_t Version;  // 1 in files written by the server
  EibUnit EibUnit_Usr_Num;
  EibUnit EibUnit_Usr_Name;
  char Legacy_Root_Password[64];
  std::vector<UserSection> users;
};

constexpr ini::Key<UserSection> kUserKeys[] = {
    ini::Text<&UserSection::UserName>(nullptr, "UserName", ""),
    ini::Text<&UserSection::Password>(nullptr, "Password", ""),
    ini::Text<&UserSection::ShowDlg>(nullptr, "ShowDlg", ""),
};
constexpr ini::Key<UsersFile> kUsersKeys[] = {
    ini::Int<&UsersFile::Version>("Global", "Version", -1),
    ini::Unit<&UsersFile::EibUnit_Usr_Num>("Global", "EibUnit_Usr_Num"),
    ini::Unit<&UsersFile::EibUnit_Usr_Name>("Global", "EibUnit_Usr_Name"),
};
// An "Id" below 1 ends the list; the server writes 1 for every user.
constexpr ini::List<UsersFile> kUsersLists[] = {
    ini::ListOf<&UsersFile::users>("User_%d", 0, kUserLimit - 1, ini::Marker<UserSection>("Id", -1), 1, kUserKeys),
};
constexpr ini::Record<UsersFile> kUsers{kUsersKeys, kUsersLists};

// Read only when a conversion is due; the written file does not keep it.
// The old program had this password built in for user 0.
constexpr ini::Key<UsersFile> kLegacyPasswordKeys[] = {
    ini::Text<&UsersFile::Legacy_Root_Password>("Global", "Legacy_Root_Password", "tulpenhof"),
};
constexpr ini::Record<UsersFile> kLegacyPassword{kLegacyPasswordKeys};

// ------------------------------------------------ "quorvan_users.ini"

struct LegacyUser {
  char UserName[64];
  char Password[256];  // plain text, hashed on conversion: not cut to the new width first
  int32_t ShowDlg[kUserPages];
  int32_t OperateDlg[kUserPages];
};

struct LegacyFile {
  char root_password[64];  // default of user 0's password; no key
  std::vector<LegacyUser> users;
};

std::string legacy_password_default(const ini::ReadContext& ctx, int) {
  const auto* f = static_cast<const LegacyFile*>(ctx.parent);
  return (ctx.list_number == 0 && f != nullptr) ? f->root_password : "";
}

constexpr ini::Key<LegacyUser> kLegacyUserKeys[] = {
    ini::Text<&LegacyUser::UserName>(nullptr, "UserName", ""),
    ini::Text<&LegacyUser::Password>(nullptr, "Password", "").default_from(legacy_password_default),
    ini::Int<&LegacyUser::ShowDlg>(nullptr, "ShowDlg_%d", 1),
    ini::Int<&LegacyUser::OperateDlg>(nullptr, "OperateDlg_%d", 1),
};
// Users 0 .. 7, whether their sections exist or not.
constexpr ini::List<LegacyFile> kLegacyUsers =
    ini::FixedListOf<&LegacyFile::users>("User_%d", 0, kLegacyUserCount - 1, kLegacyUserKeys);

// ------------------------------------------------ helpers

void set_root(UserRecord& u) {
  std::snprintf(u.UserName, sizeof u.UserName, "%s", "root");
  for (int32_t& r : u.Rights) r = kUserRightOperate;
}

int32_t right_of(char c) {
  switch (c) {
    case '0':
      return kUserRightNone;
    case '1':
      return kUserRightShow;
    default:
      return kUserRightOperate;
  }
}

char right_char(int32_t r) { return r == kUserRightNone ? '0' : r == kUserRightShow ? '1' : '2'; }

// The old program compared passwords without regard to case: they are
// stored as the MD5 hex text of their upper-case form.
void hash_legacy_password(const char* plain, char (&out)[64]) {
  std::string upper(plain);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  char hex[33];
  md5_string_hex(upper.c_str(), hex);
  std::snprintf(out, sizeof out, "%s", hex);
}

}  // namespace

void CSettings::Read_Users() {
  CMyIniFileMem file;
  const auto main_config = m_main_config.Get();
  const bool loaded = file.Load(main_config->m_base_dir, main_config->m_path_config, kUsersFileName) == 1;
  ini::KeySource src(file);
  const ini::ReadContext ctx{&m_eib_units, this, nullptr, -1};
  UsersFile f{};
  ini::Read(src, f, kUsers, ctx);

  // A file that the server never wrote is converted from the old file, but
  // only when that file is there: otherwise the users at hand are kept. A
  // file that could not be read is never replaced.
  if (f.Version == -1 && loaded && file_exists(Config_Path(kUsersLegacyFileName).c_str())) {
    ini::Read(src, f, kLegacyPassword, ctx);
    m_user_logon_config.Edit([&f](UserLogonConfig& c) {
      std::memcpy(c.Legacy_Root_Password, f.Legacy_Root_Password, sizeof c.Legacy_Root_Password);
    });
    Read_Users_Legacy();
    if (Write_Users() == 1) {
      if (std::remove(Config_Path(kUsersLegacyFileName).c_str()) != 0) {
        log_printf("CSettings::Read_Users - could not remove %s\n", kUsersLegacyFileName);
      }
      log_printf("CSettings::Read_Users - %s converted into %s\n", kUsersLegacyFileName, kUsersFileName);
    } else {
      log_printf("CSettings::Read_Users - %s not written, %s kept\n", kUsersFileName, kUsersLegacyFileName);
    }
    return;
  }

  UserLogonConfig fresh{};
  fresh.EibUnit_Usr_Num = f.EibUnit_Usr_Num;
  fresh.EibUnit_Usr_Name = f.EibUnit_Usr_Name;
  fresh.Users.reserve(f.users.size() + 1);
  for (const UserSection& s : f.users) {
    UserRecord u{};
    std::memcpy(u.UserName, s.UserName, sizeof u.UserName);
    std::memcpy(u.Password, s.Password, sizeof u.Password);
    const std::size_t given = std::strlen(s.ShowDlg);
    for (int p = 0; p < kUserPages; ++p) {
      u.Rights[p] = static_cast<std::size_t>(p) < given ? right_of(s.ShowDlg[p]) : kUserRightOperate;
    }
    if (fresh.Users.empty()) set_root(u);
    fresh.Users.push_back(u);
  }
  if (fresh.Users.empty()) {
    UserRecord root{};
    set_root(root);
    fresh.Users.push_back(root);
  }
  const auto users = fresh.Users.size();
  m_user_logon_config.Set(std::move(fresh));
  if (m_main_config.Get()->User >= static_cast<int32_t>(users)) m_main_config.Edit([](MainConfig& m) { m.User = 0; });
}

void CSettings::Read_Users_Legacy() {
  const auto main_config = m_main_config.Get();
  CMyIniFileMem file(main_config->m_base_dir, main_config->m_path_config, kUsersLegacyFileName);
  ini::KeySource src(file);
  const ini::ReadContext ctx{&m_eib_units, this, nullptr, -1};
  LegacyFile f{};
  std::memcpy(f.root_password, m_user_logon_config.Get()->Legacy_Root_Password, sizeof f.root_password);
  ini::detail::read_list(src, &f, kLegacyUsers.core, ctx);

  std::vector<UserRecord> users;
  for (std::size_t i = 0; i < f.users.size(); ++i) {
    LegacyUser& l = f.users[i];
    UserRecord u{};
    if (i == 0) {
      std::snprintf(l.UserName, sizeof l.UserName, "%s", "root");
      for (int p = 0; p < kUserPages; ++p) l.ShowDlg[p] = l.OperateDlg[p] = 1;
    }
    if (l.UserName[0] == '\0') continue;
    std::memcpy(u.UserName, l.UserName, sizeof u.UserName);
    hash_legacy_password(l.Password, u.Password);
    for (int p = 0; p < kUserPages; ++p) {
      u.Rights[p] = l.ShowDlg[p] == 0 ? kUserRightNone : l.OperateDlg[p] != 0 ? kUserRightOperate : kUserRightShow;
    }
    users.push_back(u);
  }
  m_user_logon_config.Edit([&users](UserLogonConfig& c) { c.Users = std::move(users); });
}

int CSettings::Write_Users() {
  UsersFile f{};
  f.Version = 1;
  const auto config = m_user_logon_config.Get();
  std::memcpy(f.EibUnit_Usr_Num.Name, config->EibUnit_Usr_Num.Name, kEibUnitNameSize);
  std::memcpy(f.EibUnit_Usr_Name.Name, config->EibUnit_Usr_Name.Name, kEibUnitNameSize);
  for (const UserRecord& u : config->Users) {
    UserSection s{};
    std::memcpy(s.UserName, u.UserName, sizeof s.UserName);
    std::memcpy(s.Password, u.Password, sizeof s.Password);
    for (int p = 0; p < kUserPages; ++p) s.ShowDlg[p] = right_char(u.Rights[p]);
    f.users.push_back(s);
  }
  // The file holds the passwords.
  const int ok = Write_Config(kUsersFileName, f, kUsers, true, kSecretFileMode);
  m_user_logon_config.Edit([this](UserLogonConfig& c) {
    m_eib_units.Get_Eib_Unit(c.EibUnit_Usr_Num.Name, c.EibUnit_Usr_Num);
    m_eib_units.Get_Eib_Unit(c.EibUnit_Usr_Name.Name, c.EibUnit_Usr_Name);
  });
  return ok;
}
