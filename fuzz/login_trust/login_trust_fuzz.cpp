// The trusted addresses' state file as the next start reads it: no more
// entries than the limit, each with a name of the target that fits; written
// again, it reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/login_trust.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::size_t kLimit = 16;
  std::size_t skipped = 0;
  const std::vector<CTargetBudget::Trusted> kept =
      parse_login_trust(reinterpret_cast<const char*>(data), size, kLimit, skipped);
  if (kept.size() > kLimit) __builtin_trap();
  for (const CTargetBudget::Trusted& t : kept) {
    if (t.target.empty() || t.target.size() > CTargetBudget::kMaxTargetSize) __builtin_trap();
  }
  const std::string text = login_trust_text(kept);
  std::size_t again_skipped = 0;
  const std::vector<CTargetBudget::Trusted> again = parse_login_trust(text.data(), text.size(), kLimit, again_skipped);
  if (again.size() != kept.size() || again_skipped != 0) __builtin_trap();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (again[i].source != kept[i].source || again[i].target != kept[i].target) __builtin_trap();
  }
  return 0;
}
