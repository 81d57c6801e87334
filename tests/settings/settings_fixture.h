// A private base directory with a configuration directory for one test, and
// a settings object that reads from it.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>

#include "settings/settings.h"
#include "tests/support/temp_dir.h"

class SettingsDir {
 public:
  SettingsDir() { std::filesystem::create_directory(base_ + "config_default"); }

  const std::string& base() const { return base_; }
  std::string config(const std::string& name) const { return base_ + "config_default/" + name; }
  void write_config(const std::string& name, const std::string& content) const {
    std::ofstream(config(name), std::ios::binary) << content;
  }
  std::string read_file(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> files_under_base() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(base_)) {
      out.push_back(std::filesystem::relative(e.path(), base_).string());
    }
    return out;
  }
  // A settings object whose base directory is this one (main file read).
  std::unique_ptr<CSettings> settings() const {
    auto s = std::make_unique<CSettings>();
    s->Read_Main_In(base_);
    return s;
  }

 private:
  TempDir dir_{"qv_settings_"};
  std::string base_ = dir_.path();
};
