// The mail spool's file format; see mail_spool.h.
#include "services/maild/mail_spool.h"

#include "foundation/inifile.h"

namespace {

// Turns the sender kind into its spool word; Alarm, and any value the switch does not name, gives
// "alarm".
const char* from_text(OutgoingMail::From from) {
  switch (from) {
    case OutgoingMail::From::ScriptBlock:
      return "block";
    case OutgoingMail::From::ScriptDaemon:
      return "script";
    case OutgoingMail::From::Alarm:
      break;
  }
  return "alarm";
}

// The reverse of from_text: only the three exact, case-sensitive words are known, so any other
// From value makes parse_mail_spool skip the section.
bool from_of(const std::string& text, OutgoingMail::From& out) {
  if (text == "alarm") {
    out = OutgoingMail::From::Alarm;
  } else if (text == "block") {
    out = OutgoingMail::From::ScriptBlock;
  } else if (text == "script") {
    out = OutgoingMail::From::ScriptDaemon;
  } else {
    return false;
  }
  return true;
}

// A whole number from 0 up to `max`, digits only.
bool count_of(const std::string& text, long long max, long long& out) {
  // At most 18 digits keeps v below 10^18, inside long long, before the bound is checked: "0042"
  // gives 42, while "-1" or "1e3" fails.
  if (text.empty() || text.size() > 18) return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

}  // namespace

std::string mail_spool_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string mail_spool_unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A backslash at the very end is kept as it is; after any other backslash, n and r become LF
    // and CR and every other character stands for itself, so a doubled backslash gives one.
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    const char e = text[++i];
    out += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
  }
  return out;
}

// Each mail becomes the section Mail_i in vector order; SetString makes the section with its From
// key, and the repeated keys To, Body and Attachment are then added through Section::Add in their
// order.
std::string mail_spool_text(const std::vector<SpooledMail>& mails) {
  CMyIniFileMem ini;
  for (std::size_t i = 0; i < mails.size(); ++i) {
    const SpooledMail& m = mails[i];
    const std::string name = "Mail_" + std::to_string(i);
    ini.SetString(name.c_str(), "From", from_text(m.from));
    CMyIniFileMem::Section* s = ini.FindSection(name.c_str());
    s->Add("Sender", mail_spool_escape(m.sender));
    s->Add("Subject", mail_spool_escape(m.subject));
    for (const std::string& to : m.to) s->Add("To", mail_spool_escape(to));
    for (const std::string& line : m.body) s->Add("Body", mail_spool_escape(line));
    for (const std::string& file : m.attachments) s->Add("Attachment", mail_spool_escape(file));
    s->Add("Tries", std::to_string(m.tries));
    s->Add("Waited", std::to_string(m.waited_ms));
  }
  return ini.Text();
}

std::vector<SpooledMail> parse_mail_spool(const char* data, std::size_t size, std::size_t limit, std::size_t& skipped) {
  std::vector<SpooledMail> out;
  skipped = 0;
  CMyIniFileMem ini;
  ini.LoadFromBuffer(data, size);
  for (std::size_t i = 0; i < ini.SectionCount(); ++i) {
    const CMyIniFileMem::Section* s = ini.GetSection(i);
    SpooledMail m;
    bool has_from = false;
    bool ok = true;
    long long tries = 0;
    long long waited = 0;
    // Reading a section stops at its first bad key; keys not named here are ignored.
    for (std::size_t k = 0; k < s->KeyCount() && ok; ++k) {
      const std::string& key = s->Key(k);
      const std::string& value = s->Value(k);
      if (key == "From") {
        // A second From line makes the section invalid even when its word is known.
        ok = !has_from && from_of(value, m.from);
        has_from = true;
      } else if (key == "Sender") {
        m.sender = mail_spool_unescape(value);
      } else if (key == "Subject") {
        m.subject = mail_spool_unescape(value);
      } else if (key == "To") {
        m.to.push_back(mail_spool_unescape(value));
      } else if (key == "Body") {
        m.body.push_back(mail_spool_unescape(value));
      } else if (key == "Attachment") {
        m.attachments.push_back(mail_spool_unescape(value));
      } else if (key == "Tries") {
        ok = count_of(value, 1000000, tries);
      } else if (key == "Waited") {
        // Waited is bounded by 2^40 ms, so it fits int64_t waited_ms.
        ok = count_of(value, INT64_C(1) << 40, waited);
      }
    }
    // Once `limit` mails are kept, every later section is counted as skipped, valid or not.
    if (!ok || !has_from || m.to.empty() || out.size() >= limit) {
      ++skipped;
      continue;
    }
    // Tries was checked to be at most 1000000, so the cast to int cannot overflow.
    m.tries = static_cast<int>(tries);
    m.waited_ms = waited;
    out.push_back(std::move(m));
  }
  return out;
}
