// A small file system that a test fills on purpose, to see what a writer
// does when the disk is full: a tmpfs of a few pages mounted over the test's
// own directory, in a private mount namespace of the calling process, so
// neither the mount nor the full disk is seen anywhere else.
//
// It needs root (the mount). A test runs it in a child process, so the
// namespace goes with the child, and skips without it:
//
//   if (!FullDisk::Available()) GTEST_SKIP() << "no private mount namespace (root only)";
//   EXPECT_EXIT(FullDisk::ExitWith(Scenario()), testing::ExitedWithCode(0), "");
//
// where Scenario() mounts, writes, fills, checks and returns what went wrong
// ("" for nothing): gtest assertions do not reach the parent from a child
// process, its exit code and its standard error do.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

class FullDisk {
 public:
  FullDisk() = default;
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  ~FullDisk() {
    if (!m_dir.empty()) ::umount2(m_dir.c_str(), MNT_DETACH);
  }

  // Whether this process may make a mount namespace and mount a tmpfs, tried
  // in a child so nothing here changes.
  static bool Available() {
    if (::geteuid() != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      char dir[] = "/tmp/qv_full_disk_probe_XXXXXX";
      int ok = ::mkdtemp(dir) != nullptr ? 1 : 0;
      if (ok) {
        FullDisk probe;
        ok = probe.Mount(dir, 16 * 1024) ? 1 : 0;
      }
      ::rmdir(dir);
      std::_Exit(ok ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Moves the calling process into a mount namespace of its own and mounts
  // a tmpfs of `bytes` (whole pages) over `dir`, which then starts empty.
  bool Mount(const std::string& dir, std::size_t bytes) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    // Mounts made from here on stay in this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const std::string size = "size=" + std::to_string(bytes);
    if (::mount("qv_full_disk", dir.c_str(), "tmpfs", 0, size.c_str()) != 0) return false;
    m_dir = dir;
    return true;
  }

  // A filler file takes every byte the file system has left.
  bool Fill() {
    const std::string path = Filler();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    static const char page[4096] = {};
    // Whole pages first, then byte by byte into the filler's last page.
    for (std::size_t chunk : {sizeof page, std::size_t{1}}) {
      while (::write(fd, page, chunk) > 0) {
      }
    }
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
  }
  // Room again.
  void Free() { ::unlink(Filler().c_str()); }

  // Ends the (child) process: code 0 when `problems` is empty, else 1 with
  // the problems on standard error.
  [[noreturn]] static void ExitWith(const std::string& problems) {
    std::fprintf(stderr, "%s\n", problems.c_str());
    std::_Exit(problems.empty() ? 0 : 1);
  }

 private:
  std::string Filler() const { return m_dir + "/.filler"; }
  std::string m_dir;
};
