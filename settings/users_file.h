// The users of the panel programs: "quorvan_user_logon.ini" with a name, a
// password and a right per panel page for each user, and the two units of
// the log-on. The server checks no user itself; it keeps the list in
// g_settings.m_user_logon_config, keeps the main file's `User` index inside
// it, and converts the older "quorvan_users.ini" once (CSettings::Read_Users,
// settings/users_file.cpp). No password is ever logged.
#pragma once

#include <cstdint>
#include <vector>

#include "settings/eib_unit.h"

inline constexpr char kUsersFileName[] = "quorvan_user_logon.ini";
inline constexpr char kUsersLegacyFileName[] = "quorvan_users.ini";
inline constexpr int kUserPages = 64;
inline constexpr int kUserLimit = 255;      // sections User_0 .. User_254
inline constexpr int kLegacyUserCount = 8;  // sections User_0 .. User_7 of the old file

// Rights per page.
inline constexpr int32_t kUserRightNone = 0;
inline constexpr int32_t kUserRightShow = 1;
inline constexpr int32_t kUserRightOperate = 2;

struct UserRecord {
  char UserName[64];
  char Password[64];  // as the file holds it; the MD5 hex text after a conversion
  int32_t Rights[kUserPages];
};

struct UserLogonConfig {
  EibUnit EibUnit_Usr_Num;
  EibUnit EibUnit_Usr_Name;
  std::vector<UserRecord> Users;
  // Password of user 0 of the old file when that file names none; the old
  // program had it built in. Key "Legacy_Root_Password" of [Global] in the
  // users file, read only for a conversion.
  char Legacy_Root_Password[64];
};
