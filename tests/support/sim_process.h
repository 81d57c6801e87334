// Runs a device simulator of tests/support (a python3 program) as a child
// process: commands go to its standard input, one per line; its events,
// one per line, are collected from its standard output. A simulator prints
// "ready ..." once it can be used and "done <command word>" after each
// command it has carried out.
//
// The test program is built with QV_SOURCE_DIR and QV_PYTHON3 defined.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait_for.h"

class SimProcess {
 public:
  ~SimProcess() { Stop(); }

  // Starts tests/support/<script> with the arguments; true once it
  // reported ready.
  bool Start(const std::string& script_name, const std::vector<std::string>& args) {
    // Everything the child needs is made before the fork: only exec-safe
    // calls may follow it in a program with threads.
    const std::string script = std::string(QV_SOURCE_DIR) + "/tests/support/" + script_name;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(QV_PYTHON3));
    argv.push_back(const_cast<char*>(script.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(QV_PYTHON3, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
    m_reader = std::thread([this] { Read(); });
    return WaitFor("ready", 60000);
  }

  void Stop() {
    if (m_pid <= 0) return;
    Send("quit");
    close(m_in);
    int status = 0;
    if (!::WaitFor([&] { return waitpid(m_pid, &status, WNOHANG) != 0; }, std::chrono::seconds(5))) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
    if (m_reader.joinable()) m_reader.join();
    close(m_out);
  }

  // Sends a command and waits until the simulator has carried it out.
  bool Command(const std::string& line) {
    const std::string word = line.substr(0, line.find(' '));
    const std::size_t before = Count("done " + word);
    Send(line);
    return WaitFor("done " + word, 20000, before + 1);
  }

  // Waits until `times` event lines start with `prefix`.
  bool WaitFor(const std::string& prefix, int timeout_ms, std::size_t times = 1) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [&] { return CountLocked(prefix) >= times; });
  }

  std::size_t Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return CountLocked(prefix);
  }

  // The event lines that start with `prefix`, without it.
  std::vector<std::string> Events(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (const std::string& l : m_lines)
      if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l.substr(prefix.size()));
    return out;
  }

 private:
  void Send(const std::string& line) {
    const std::string text = line + "\n";
    if (write(m_in, text.data(), text.size()) < 0) perror("simulator");
  }

  std::size_t CountLocked(const std::string& prefix) const {
    std::size_t n = 0;
    for (const std::string& l : m_lines) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
  }

  void Read() {
    std::string partial;
    char buf[512];
    for (;;) {
      const ssize_t n = read(m_out, buf, sizeof buf);
      if (n <= 0) return;
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_lines.push_back(partial.substr(0, nl));
        }
        m_cv.notify_all();
        partial.erase(0, nl + 1);
      }
    }
  }

  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  std::thread m_reader;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::string> m_lines;
};
