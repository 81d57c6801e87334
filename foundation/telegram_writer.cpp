// The writer of a telegram and the names its lines use; see telegram_writer.h.
#include "foundation/telegram_writer.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "foundation/telegram.h"

namespace {

struct WriterNames {
  std::mutex lock;
  std::deque<std::pair<TelegramWriter, std::string>> names;  // the newest last
};

// Never destroyed: threads may name writers or log during exit.
WriterNames& writer_names() {
  static WriterNames* names = new WriterNames;
  return *names;
}

}  // namespace

void Name_Writer(TelegramWriter w, const std::string& name) {
  WriterNames& n = writer_names();
  std::lock_guard<std::mutex> lock(n.lock);
  for (auto it = n.names.begin(); it != n.names.end(); ++it) {
    // A writer named again loses its old entry first, so it holds one entry and moves to the
    // newest end.
    if (it->first == w) {
      n.names.erase(it);
      break;
    }
  }
  // At kWriterNamesKept (256) entries, the front entry, named longest ago, is dropped to make
  // room.
  if (n.names.size() >= kWriterNamesKept) n.names.pop_front();
  n.names.emplace_back(w, name);
}

std::string Writer_Text(TelegramWriter w) {
  {
    WriterNames& n = writer_names();
    std::lock_guard<std::mutex> lock(n.lock);
    // Searches newest first; the lock is let go at the block's end, before any fallback text is
    // formatted.
    for (auto it = n.names.rbegin(); it != n.names.rend(); ++it)
      if (it->first == w) return it->second;
  }
  char text[64];
  // Client connections get their own wording without the module name: {FROM_QVN, 7} gives "client
  // connection 7".
  if (w.origin == FROM_QVN) {
    if (w.sub != 0)
      std::snprintf(text, sizeof text, "client connection %d", static_cast<int>(w.sub));
    else
      std::snprintf(text, sizeof text, "the clients");
    return text;
  }
  const char* name = w.origin >= 0 ? from_id_name(static_cast<unsigned>(w.origin)) : nullptr;
  // Strips the prefix: {FROM_WEBAPP, 12} gives "WEBAPP connection 12"; a negative or unnamed
  // origin such as 5 gives "origin 5".
  if (name != nullptr && std::strncmp(name, "FROM_", 5) == 0) name += 5;
  if (name == nullptr) {
    std::snprintf(text, sizeof text, "origin %d", static_cast<int>(w.origin));
  } else if (w.sub != 0) {
    std::snprintf(text, sizeof text, "%s connection %d", name, static_cast<int>(w.sub));
  } else {
    std::snprintf(text, sizeof text, "%s", name);
  }
  return text;
}
