// Configuration and file transfer over the client protocol: panels and
// configuration tools fetch, replace, list and delete the files of the base
// directory and switch the configuration directory. The dispatcher hands
// every client message here after its log-in gate and demonstration-mode
// refusals; the time-switch and script modules use send_config_file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Message types of this module.

// A file message (60, 62): the directory part and the name, each a
// zero-terminated text in a 64-byte field, then the file's bytes.
struct FileMessage {
  std::string dir;
  std::string name;
  const uint8_t* content = nullptr;  // inside the parsed bytes
  std::size_t content_size = 0;
};
enum class FileMessageParse : uint8_t {
  kOk,
  kTooShort,         // less than the two fields
  kFieldWithoutEnd,  // a field without its terminating zero
};
FileMessageParse parse_file_message(const uint8_t* data, std::size_t size, FileMessage& out);

// Serves one client message of this module. Returns 1 when typ is one of
// the types above that a client sends (60, 62, 65, 70, 72, 74, 76, 711,
// 770), handled or dropped; 0 for every other type. Main thread only.
int Config_Transfer_On_Message(int32_t typ, int32_t len, const uint8_t* data, int32_t sock);

// Sends base directory + dir + name as a file message (62): to `sock`
// (0 = every client), or with to_others to every client except `sock`.
// A missing or empty file answers 64 to `sock`. A path that leaves the base
// directory, or the key file, is refused with a log line. Any thread.
void send_config_file(const std::string& dir, const std::string& name, int32_t sock, bool to_others);
