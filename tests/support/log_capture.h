// Collects the log lines written while a test runs, through the trace sink,
// so a test can name the line a refusal produced. Captures nest: each one
// sees the lines from its own start (or its last Clear), and the sink stays
// installed while any of them lives.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log.h"

class LogCapture {
 public:
  LogCapture() {
    bool first;
    {
      std::lock_guard<std::mutex> lock(mutex());
      first = active()++ == 0;
      if (first) lines().clear();
      m_first = lines().size();
    }
    if (first) log_set_trace_sink(&LogCapture::Sink);
  }
  ~LogCapture() {
    bool last;
    {
      std::lock_guard<std::mutex> lock(mutex());
      last = --active() == 0;
    }
    if (last) log_set_trace_sink(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // True when some captured line contains `text`.
  bool Contains(const std::string& text) const { return Count(text) > 0; }
  // How many captured lines contain `text`.
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex());
    int n = 0;
    for (std::size_t i = m_first; i < lines().size(); ++i) n += lines()[i].find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex());
    return std::vector<std::string>(lines().begin() + static_cast<std::ptrdiff_t>(m_first), lines().end());
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex());
    m_first = lines().size();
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
  static int& active() {
    static int n = 0;
    return n;
  }

  std::size_t m_first = 0;
};
