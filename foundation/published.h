// A settings record that is published whole: the reload thread builds a new
// record and replaces the published one in one step, and every reader takes
// an immutable snapshot that stays valid as long as it holds it. So no thread
// ever reads a record while another one writes it, and a daemon that takes
// its snapshot at start works with one consistent set of keys until its next
// start.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace qv {

template <class T>
class Published {
 public:
  using Snapshot = std::shared_ptr<const T>;

  Published() : m_ptr(std::make_shared<const T>()) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // The record as it is now; never null.
  Snapshot Get() const { return std::atomic_load(&m_ptr); }
  // Replaces the record whole.
  void Set(T value) { std::atomic_store(&m_ptr, Snapshot(std::make_shared<const T>(std::move(value)))); }
  // Copies the record, lets `edit` change the copy and publishes it (writers
  // and tests; concurrent edits are not merged, the last one wins).
  template <class F>
  void Edit(F&& edit) {
    T copy = *Get();
    edit(copy);
    Set(std::move(copy));
  }

 private:
  Snapshot m_ptr;
};

}  // namespace qv
