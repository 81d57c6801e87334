// The one lock type of the program: a plain, non-recursive mutex. Every queue
// and shared list has its own section; a thread never takes a section it
// already holds, and no code holds two queue sections at once.
#pragma once

#include <mutex>

class CCriticalSection {
 public:
  CCriticalSection() = default;
  virtual ~CCriticalSection();
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  void Lock() { m_mutex.lock(); }
  void Unlock() { m_mutex.unlock(); }

  // Holds a section for one scope, so an early return cannot leave it locked.
  class Guard {
   public:
    explicit Guard(CCriticalSection& section) : m_section(section) { m_section.Lock(); }
    ~Guard() { m_section.Unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    CCriticalSection& m_section;
  };

 private:
  std::mutex m_mutex;
};
