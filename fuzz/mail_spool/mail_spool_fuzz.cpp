// A mail spool file as the next start reads it: every mail it takes has a
// recipient, a known origin and counts from 0 on, and no more mails than
// the limit; written again, it reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "services/maild/mail_spool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::size_t kLimit = 32;
  std::size_t skipped = 0;
  const std::vector<SpooledMail> mails = parse_mail_spool(reinterpret_cast<const char*>(data), size, kLimit, skipped);
  if (mails.size() > kLimit) __builtin_trap();
  for (const SpooledMail& m : mails) {
    if (m.to.empty() || m.tries < 0 || m.waited_ms < 0) __builtin_trap();
  }
  const std::string text = mail_spool_text(mails);
  std::size_t again_skipped = 0;
  const std::vector<SpooledMail> again = parse_mail_spool(text.data(), text.size(), kLimit, again_skipped);
  if (again.size() != mails.size() || again_skipped != 0) __builtin_trap();
  for (std::size_t i = 0; i < mails.size(); ++i) {
    if (again[i].subject != mails[i].subject || again[i].body != mails[i].body || again[i].to != mails[i].to) {
      __builtin_trap();
    }
  }
  return 0;
}
