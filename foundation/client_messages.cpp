// Names of the client message ids; see client_messages.h.
#include "foundation/client_messages.h"

#include <cstddef>

namespace netmsg {
namespace {

// The ids of both lists; with kIdsWithoutName, every id of the table.
constexpr int32_t kListedIds[] = {
#define QV_CLIENT_MESSAGE_ID(name, value) value,
    QV_CLIENT_MESSAGES(QV_CLIENT_MESSAGE_ID) QV_UNNAMED_CLIENT_MESSAGES(QV_CLIENT_MESSAGE_ID)
#undef QV_CLIENT_MESSAGE_ID
};

// Copies every listed id and every entry of kIdsWithoutName into one array, then compares each
// pair during compilation.
constexpr bool each_id_once() {
  constexpr std::size_t kListed = sizeof kListedIds / sizeof kListedIds[0];
  constexpr std::size_t kBare = sizeof kIdsWithoutName / sizeof kIdsWithoutName[0];
  int32_t all[kListed + kBare] = {};
  for (std::size_t i = 0; i < kListed; ++i) all[i] = kListedIds[i];
  for (std::size_t i = 0; i < kBare; ++i) all[kListed + i] = kIdsWithoutName[i];
  for (std::size_t i = 0; i < kListed + kBare; ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (all[i] == all[j]) return false;
  return true;
}
// A repeated id in either macro list or in kIdsWithoutName stops the build; for example, adding
// X(Foo, 611) clashes with Timer_Ignored.
static_assert(each_id_once(), "a client message id is in the table twice");

}  // namespace

// Cases come only from QV_CLIENT_MESSAGES, so ids of the unnamed list, kIdsWithoutName and unknown
// ids all fall through to nullptr.
const char* Name(int32_t typ) {
  switch (typ) {
#define QV_CLIENT_MESSAGE_NAME(name, value) \
  case value:                               \
    return #name;
    QV_CLIENT_MESSAGES(QV_CLIENT_MESSAGE_NAME)
#undef QV_CLIENT_MESSAGE_NAME
    default:
      return nullptr;
  }
}

}  // namespace netmsg
