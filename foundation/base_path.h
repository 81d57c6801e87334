// Paths below the base directory. Names that arrive from clients, and the
// configuration directory named in the main file, are joined to the base
// directory; a symbolic link on the way could still lead out of it, into a
// file system that a daemon running as root may read and write everywhere.
// These helpers resolve every link before a path is trusted.
#pragma once

#include <string>

namespace qv {

// True when the text is a relative path that cannot climb: not absolute,
// no ".." component, no control character. An empty text passes.
bool path_is_plain_relative(const std::string& path);

// The absolute form of an absolute path with every symbolic link resolved.
// Components at the end that do not exist yet are appended as written.
// Empty when nothing of it can be resolved.
std::string path_resolve(const std::string& path);

// True when `path` (absolute) is `base` itself or lies below it once both
// are resolved; a tail that does not exist yet counts as written.
bool path_inside(const std::string& base, const std::string& path);

// Opens `path` (absolute) with `flags` and checks on the open descriptor
// that the file is `base` or lies below it, so a link swapped in between a
// check and the open cannot lead out. -1 on failure; errno is EXDEV for a
// file outside the base directory.
int open_inside(const std::string& base, const std::string& path, int flags);

}  // namespace qv
