// A temporary base directory with a configuration directory, a client sink
// that records every send (with the excluded client of send_msg_others) and
// the log capture, for the file transfer, controls and network tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/clients.h"
#include "settings/settings.h"
#include "tests/server/server_fixture.h"
#include "tests/support/temp_dir.h"

namespace qvtest {

// One recorded send: the payload bytes are copied, and for send_msg_others target holds the
// excluded client.
struct SentMsg {
  int32_t typ;
  std::vector<uint8_t> data;
  int32_t target;
  bool others;  // send_msg_others: target is the excluded client
};

// Client sink that appends every send to msgs in call order and reports 1 for each, so the code
// under test always sees a successful send.
class SentRecorder : public CClientSink {
 public:
  int send_msg(int32_t typ, int32_t len, const void* data, int32_t target) override {
    return Add(typ, len, data, target, false);
  }
  int send_msg_others(int32_t typ, int32_t len, const void* data, int32_t exclude) override {
    return Add(typ, len, data, exclude, true);
  }
  std::vector<SentMsg> msgs;

 private:
  // The payload is copied so a test can inspect it after the caller's buffer is gone; a null
  // pointer or a length of zero or less leaves data empty.
  int Add(int32_t typ, int32_t len, const void* data, int32_t target, bool others) {
    SentMsg m{typ, {}, target, others};
    if (data && len > 0) m.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len);
    msgs.push_back(std::move(m));
    return 1;
  }
};

class TransferTest : public ::testing::Test {
 protected:
  // The main configuration is saved before Read_Main_In overwrites it, and the destructor restores
  // it; the config directory is created under base so writes into config_default/ find it.
  TransferTest() {
    saved_main = *g_settings.m_main_config.Get();
    g_settings.Read_Main_In(base);
    Set_Path_Config("config_default/");
    std::filesystem::create_directories(base + "config_default");
    Set_Clients(&sink);
    Reset_Countdowns();
  }
  // The sink is detached first, because it is a member that is destroyed right after this body,
  // and a later send must not reach it.
  ~TransferTest() override {
    Set_Clients(nullptr);
    Reset_Countdowns();
    g_settings.m_main_config.Set(saved_main);
    log_set_base_dir("");
  }

  // snprintf cuts dir to the size of m_path_config and always ends it with a zero.
  static void Set_Path_Config(const char* dir) {
    g_settings.m_main_config.Edit(
        [&](MainConfig& m) { std::snprintf(m.m_path_config, sizeof m.m_path_config, "%s", dir); });
  }
  void Write(const std::string& rel, const std::string& text) { dir.write(rel, text); }
  std::string Read(const std::string& rel) { return dir.read(rel); }
  bool Exists(const std::string& rel) { return std::filesystem::exists(base + rel); }

  // Payload of the file messages: dir[64], name[64], content.
  static std::vector<uint8_t> File_Msg(const std::string& dir, const std::string& name, const std::string& content = "") {
    // The 128-byte header starts zeroed, and dir and name are each cut at 64 bytes, so a 64-byte
    // name has no zero in its field; dir "a", name "b.txt", content "xy" gives 130 bytes, with 'b'
    // at offset 64 and 'x' at offset 128.
    std::vector<uint8_t> p(128 + content.size(), 0);
    std::memcpy(p.data(), dir.data(), std::min<std::size_t>(dir.size(), 64));
    std::memcpy(p.data() + 64, name.data(), std::min<std::size_t>(name.size(), 64));
    std::memcpy(p.data() + 128, content.data(), content.size());
    return p;
  }
  // The terminating zero is included: "ab" gives 3 bytes.
  static std::vector<uint8_t> Text(const std::string& t) { return std::vector<uint8_t>(t.c_str(), t.c_str() + t.size() + 1); }
  // The name field of a file message.
  static std::string Name_Of(const SentMsg& m) {
    // Reads up to the first zero byte from offset 64, which is normally the zero padding of the
    // name field; payloads shorter than 128 bytes give "".
    return m.data.size() >= 128 ? std::string(reinterpret_cast<const char*>(m.data.data()) + 64) : "";
  }
  std::vector<int32_t> Types() const {
    std::vector<int32_t> t;
    for (const SentMsg& m : sink.msgs) t.push_back(m.typ);
    return t;
  }

  // dir must stay declared before base, because base is initialised from the existing temporary
  // directory.
  TempDir dir{"qv_transfer_"};
  const std::string base = dir.path();
  MainConfig saved_main;
  SentRecorder sink;
  LogCapture log;
};

}  // namespace qvtest
