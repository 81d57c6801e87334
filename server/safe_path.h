// The one check of file and directory names that arrive from clients: a
// name must stay inside the base directory. Every handler that opens,
// writes, lists or removes a file on a client's word goes through here.
#pragma once

#include <string>

// 1 when the text is a relative path that cannot leave the base directory:
// not absolute, no ".." component, no control character. An empty text is
// the base directory itself and passes.
int Safe_Relative_Path(const std::string& path);

// 1 when dir + name (joined as they stand, the way the handlers join
// them), read as a path relative to the base directory, is the
// cipher key file, which file transfer must never send, replace or remove.
int Is_Key_File(const std::string& dir, const std::string& name);

// Both checks for one file that a client names: 1 when it may be used.
// Otherwise logs "<who> - refused path: <dir><name>" (control characters
// masked) and returns 0.
int Client_Path_Allowed(const char* who, const std::string& dir, const std::string& name);
