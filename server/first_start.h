// The first start ("quorvan4 -first-start <password file> <web app password
// file>", run in the base directory before the server starts on it): closes
// the two doors a fresh base directory leaves open. A server whose
// PW_Server is empty serves every panel without log-in (and a panel may run
// shell commands); a web app whose user "root" has no password lets every
// app in as root. Each of them left empty (or holding only blanks, tabs or
// "" or '', which is no password either) gets a password of its own: made
// once, kept in its file in the base directory (readable by its owner only)
// and printed once, when it is made; later starts put the kept password back
// into a key that is empty again. The two differ: the web app's crosses the
// network in plain text, the panels' opens a shell.
//
// The files are read by the server's own readers, the key is set in the
// first section of its name (the one the server reads), the file is
// replaced atomically, and then read again the server's way: a door still
// open fails the first start, and the service unit's start with it. Keys a
// file sets are kept, and so are its comments and line ends. What is wrong
// in the files (a misspelt key, a locale the board lacks) is left to the
// server that starts next, so the journal has it once; a first start that
// fails says it itself.
#pragma once

#include <string>

struct CommandLine;

// Runs the first start in the working directory with the command line's
// configuration override. Returns the exit status: 0 when both doors are
// closed, 1 when a file could not be written or a door is still open.
int First_Start(const CommandLine& cl);

// The text of an INI file with key=value set in the first section named
// `section`, as the file's reader finds it: the first pair of the key there
// is replaced, or the pair is put right below the section's header, or the
// section is added at the end. The other lines stay as they are, line ends
// included; a new line takes the line end of the file.
std::string ini_text_with_key(const std::string& text, const std::string& section, const std::string& key,
                              const std::string& value);
