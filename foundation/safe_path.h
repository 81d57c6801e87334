// The one check of file and directory names that arrive from clients or
// that a configuration file or a script gives: a name must stay inside the
// base directory. Every handler that opens, writes, lists or removes a file
// on a client's word goes through here, and so do the files a mail names.
// The text checks come first; then the path is resolved on the disk, so a
// symbolic link inside the base directory cannot lead out of it either.
#pragma once

#include <cstdint>
#include <string>

// 1 when the text is a relative path that cannot leave the base directory:
// not absolute, no ".." component, no control character. An empty text is
// the base directory itself and passes.
int Safe_Relative_Path(const std::string& path);

// 1 when dir + name (joined as they stand, the way the handlers join
// them), read as a path relative to the base directory, is the
// cipher key file, which file transfer must never send, replace or remove.
int Is_Key_File(const std::string& dir, const std::string& name);

// Why a name that a client sent is refused.
enum class ClientPath : uint8_t {
  kAllowed,
  kLeavesBase,  // absolute, a ".." or a control character
  kKeyFile,     // the cipher key file
  kNoFile,      // names no file (a write or removal)
  kProgram,     // the program itself
  kTempFile,    // a temporary file of the atomic writer
};

// The text checks of dir + name (joined as they stand) for a file a client
// reads or lists: both checks below. Pure: no disk, no log.
ClientPath client_path_check(const std::string& dir, const std::string& name);
// The checks of a file a client writes or removes, on top of the above;
// `program` is the running program's file name.
ClientPath client_write_check(const std::string& dir, const std::string& name, const std::string& program);

// Both checks for one file that a client names: 1 when it may be used.
// Otherwise logs "<who> - refused path: <dir><name>" (control characters
// masked) and returns 0.
int Client_Path_Allowed(const char* who, const std::string& dir, const std::string& name);

// 1 when base + dir + name, with every link on the way resolved, lies in
// the base directory (a tail that does not exist yet counts as written).
// Otherwise logs the refusal as above and returns 0.
int Client_Path_Inside(const char* who, const std::string& base, const std::string& dir, const std::string& name);

// Opens base + dir + name for reading when the file really opened lies in
// the base directory and is not the key file under another name (a link).
// -1 when it cannot be opened (errno set); -2 when it was refused (logged),
// also for a link as the last component when `flags` hold O_NOFOLLOW.
int Open_Client_File(const char* who, const std::string& base, const std::string& dir, const std::string& name,
                     int flags = 0);

// 1 when a client may write or remove a file of this name
// (client_write_check): not the program itself and not a temporary file
// of the atomic writer, which
// would be renamed over a file the client may not name. Otherwise logs the
// refusal as above and returns 0.
int Client_Write_Allowed(const char* who, const std::string& dir, const std::string& name);
