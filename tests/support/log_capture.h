// Collects the log lines written while a test runs, through the trace sink,
// so a test can name the line a refusal produced.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "foundation/log.h"

class LogCapture {
 public:
  LogCapture() {
    std::lock_guard<std::mutex> lock(mutex());
    lines().clear();
    log_set_trace_sink(&LogCapture::Sink);
  }
  ~LogCapture() { log_set_trace_sink(nullptr); }

  // True when some captured line contains `text`.
  bool Contains(const std::string& text) const { return Count(text) > 0; }
  // How many captured lines contain `text`.
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex());
    int n = 0;
    for (const std::string& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex());
    return lines();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex());
    lines().clear();
  }

 private:
  static void Sink(const char* line) {
    std::lock_guard<std::mutex> lock(mutex());
    lines().emplace_back(line);
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
};
