// Every log format of the program, with the priority the journal gives its
// lines, against the reviewed list in log_formats.txt beside this file. A
// new or changed log text shows here with the priority it gets, so its
// author sees it before the journal does: the words of its format decide,
// or its call gives the priority (log_printf_at, DropAt, log_direct).
//
// The test reads the sources: every call of a log function or of a wrapper
// that hands its format on (DropLog, ReaderRestart, the servers' refusal
// lines), and every text marked QV_LOG_FORMAT (a format kept in a table).
// A call whose format is neither a text nor a choice between texts is
// listed with its expression ("via"): its texts carry the mark where they
// are written.
//
// QV_WRITE_LOG_FORMATS=1 rewrites the list from the tree; review the diff.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/log_priority.h"

namespace {

namespace fs = std::filesystem;
using qv::LogPriority;

const char* const kProgramFolders[] = {"foundation", "settings", "bus", "logic", "services", "devices", "server"};
constexpr char kListFile[] = "tests/foundation/log_formats.txt";

// The functions that log a format, with the places of their priority (-1:
// the format's words decide) and of their format among the arguments.
struct LogFunction {
  const char* name;
  int priority_arg;
  int format_arg;
};
constexpr LogFunction kLogFunctions[] = {
    {"log_printf", -1, 0}, {"log_printf_at", 0, 1}, {"log_vprintf_at", 0, 1}, {"log_direct", 1, 2},
    {"Drop", -1, 1},       {"DropAt", 0, 2},        {"Line", -1, 2},          {"VLine", -1, 2},
    {"Failed", -1, 0},     {"refuse", -1, 2},       {"Client_Line", -1, 2},   {"QV_LOG_FORMAT", -1, 0},
    {"LineAt", 0, 3},      {"VLineAt", 0, 3},       {"Refuse_Write", -1, 0},  {"DropCount", -1, 2},
};

struct FormatToken {
  enum Kind { kWord, kText, kOther } kind;
  std::string text;  // a text's value, its escapes resolved
  int line;
};

bool word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The value of the text literal whose opening quote is at src[i]; i ends
// after its closing quote.
std::string literal_value(const std::string& src, std::size_t& i, int& line) {
  std::string out;
  for (++i; i < src.size() && src[i] != '"'; ++i) {
    if (src[i] != '\\') {
      out += src[i];
      continue;
    }
    const char c = src[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'x': {
        int v = 0;
        while (i + 1 < src.size() && std::isxdigit(static_cast<unsigned char>(src[i + 1])) != 0) {
          v = v * 16 + std::stoi(std::string(1, src[++i]), nullptr, 16);
        }
        out += static_cast<char>(v);
        break;
      }
      case '\n':
        ++line;
        break;
      default:
        if (c >= '0' && c <= '7') {
          int v = c - '0';
          for (int k = 0; k < 2 && src[i + 1] >= '0' && src[i + 1] <= '7'; ++k) v = v * 8 + (src[++i] - '0');
          out += static_cast<char>(v);
        } else {
          out += c;  // \" \\ \' \?
        }
    }
  }
  ++i;
  return out;
}

// Words, texts and single characters of a source file, without comments,
// character literals and preprocessor lines (but for their texts, which no
// log call is in).
std::vector<FormatToken> tokens_of(const std::string& src) {
  std::vector<FormatToken> out;
  int line = 1;
  bool line_start = true;
  for (std::size_t i = 0; i < src.size();) {
    const char c = src[i];
    if (c == '\n') {
      ++line;
      line_start = true;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#' && line_start) {
      // A directive, with its continuation lines.
      while (i < src.size() && src[i] != '\n') {
        if (src[i] == '\\' && i + 1 < src.size() && src[i + 1] == '\n') ++line, ++i;
        ++i;
      }
      continue;
    }
    line_start = false;
    if (src.compare(i, 2, "//") == 0) {
      while (i < src.size() && src[i] != '\n') ++i;
    } else if (src.compare(i, 2, "/*") == 0) {
      const std::size_t end = src.find("*/", i + 2);
      const std::size_t stop = end == std::string::npos ? src.size() : end + 2;
      line +=
          static_cast<int>(std::count(src.begin() + static_cast<long>(i), src.begin() + static_cast<long>(stop), '\n'));
      i = stop;
    } else if (c == '"') {
      const int at = line;
      out.push_back({FormatToken::kText, literal_value(src, i, line), at});
    } else if (c == '\'') {
      for (++i; i < src.size() && src[i] != '\''; ++i)
        if (src[i] == '\\') ++i;
      ++i;
    } else if (word_start(c)) {
      const std::size_t start = i;
      while (i < src.size() && word_char(src[i])) ++i;
      out.push_back({FormatToken::kWord, src.substr(start, i - start), line});
    } else if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      const std::size_t start = i;
      while (i < src.size() && (word_char(src[i]) || src[i] == '.')) ++i;
      out.push_back({FormatToken::kOther, src.substr(start, i - start), line});
    } else {
      out.push_back({FormatToken::kOther, std::string(1, c), line});
      ++i;
    }
  }
  return out;
}

using Tokens = std::vector<FormatToken>;

// An expression as its tokens read: "e.no_answer", "load_text(m_host)".
std::string joined(const Tokens& t) {
  std::string s;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool word = t[i].kind != FormatToken::kOther;
    const bool after_word = i > 0 && t[i - 1].kind != FormatToken::kOther;
    const bool lone_colon =
        t[i].text == ":" && (i + 1 >= t.size() || t[i + 1].text != ":") && (i == 0 || t[i - 1].text != ":");
    if ((word && after_word) || t[i].text == "?" || lone_colon || (i > 0 && t[i - 1].text == "?")) s += ' ';
    s += t[i].kind == FormatToken::kText ? "\"" + t[i].text + "\"" : t[i].text;
    if (lone_colon) s += ' ';
  }
  return s;
}

// The formats an argument can be: texts side by side, or a choice between
// such ("a ? "x" : "y""). False for anything else.
bool formats_of(const Tokens& arg, std::vector<std::string>& out) {
  int depth = 0;
  std::size_t question = 0, colon = 0;
  for (std::size_t i = 0; i < arg.size(); ++i) {
    const std::string& t = arg[i].text;
    if (arg[i].kind != FormatToken::kOther) continue;
    if (t == "(" || t == "[" || t == "{") ++depth;
    if (t == ")" || t == "]" || t == "}") --depth;
    if (depth == 0 && t == "?" && question == 0) question = i + 1;
    if (depth == 0 && t == ":" && question != 0 && colon == 0 && (i + 1 >= arg.size() || arg[i + 1].text != ":") &&
        (i == 0 || arg[i - 1].text != ":")) {
      colon = i + 1;
    }
  }
  if (question != 0 && colon != 0) {
    return formats_of(Tokens(arg.begin() + static_cast<long>(question), arg.begin() + static_cast<long>(colon) - 1),
                      out) &&
           formats_of(Tokens(arg.begin() + static_cast<long>(colon), arg.end()), out);
  }
  std::string text;
  for (const FormatToken& t : arg) {
    if (t.kind != FormatToken::kText) return false;
    text += t.text;
  }
  if (arg.empty()) return false;
  out.push_back(text);
  return true;
}

std::string escaped(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// One entry of the list: "<priority>\t<by>\t<file>\t<format>", where by is
// "words" (the format's words decide), "call" (its call gives it), "kept"
// (a QV_LOG_FORMAT text: its words decide unless its call gives the
// priority) or "via" (a call whose format is chosen elsewhere; the entry
// shows the expression and what the call gives, "-" for nothing).
struct FoundFormat {
  std::string entry;
  std::string where;  // file:line
};

// The priority a call gives: its name, the names of a choice ("info/warning"),
// or "caller" for one handed on from the caller (whose call is listed).
// "error", "warning", "notice", "info": the words of the list.
const char* priority_name(qv::LogPriority p) {
  switch (p) {
    case qv::LogPriority::kError:
      return "error";
    case qv::LogPriority::kWarning:
      return "warning";
    case qv::LogPriority::kNotice:
      return "notice";
    default:
      return "info";
  }
}

std::string priority_given(const Tokens& arg) {
  std::string out;
  for (const FormatToken& t : arg) {
    const char* name = t.text == "kError"     ? "error"
                       : t.text == "kWarning" ? "warning"
                       : t.text == "kNotice"  ? "notice"
                       : t.text == "kInfo"    ? "info"
                                              : nullptr;
    if (name != nullptr) out += (out.empty() ? "" : "/") + std::string(name);
  }
  return out.empty() ? "caller" : out;
}

void scan_file(const fs::path& path, const std::string& shown, std::vector<FoundFormat>& out) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  const Tokens tokens = tokens_of(buf.str());
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i].kind != FormatToken::kWord || tokens[i + 1].text != "(") continue;
    const LogFunction* fn = nullptr;
    for (const LogFunction& f : kLogFunctions)
      if (tokens[i].text == f.name) fn = &f;
    if (fn == nullptr) continue;
    // The arguments, split at the commas outside brackets.
    std::vector<Tokens> args(1);
    int depth = 0;
    for (std::size_t j = i + 2; j < tokens.size(); ++j) {
      const std::string& t = tokens[j].text;
      if (tokens[j].kind == FormatToken::kOther) {
        if (t == "(" || t == "[" || t == "{") ++depth;
        if (t == ")" || t == "]" || t == "}") {
          if (depth-- == 0) break;
        }
        if (t == "," && depth == 0) {
          args.emplace_back();
          continue;
        }
      }
      args.back().push_back(tokens[j]);
    }
    if (static_cast<int>(args.size()) <= fn->format_arg) continue;  // another function of that name
    const Tokens& format = args[static_cast<std::size_t>(fn->format_arg)];
    if (format.empty()) continue;
    // A declaration, or a wrapper handing its caller's format on.
    if (format.front().text == "const" || format.front().text == "char" ||
        (format.size() == 1 && format.front().text == "fmt")) {
      continue;
    }
    const std::string where = shown + ":" + std::to_string(tokens[i].line);
    std::string priority;
    // A text kept apart from its call: the words' priority, unless the
    // call (listed "via" with its expression) gives one.
    std::string by = std::string(fn->name) == "QV_LOG_FORMAT" ? "kept" : "words";
    if (fn->priority_arg >= 0) {
      priority = priority_given(args[static_cast<std::size_t>(fn->priority_arg)]);
      by = "call";
    }
    std::vector<std::string> formats;
    if (!formats_of(format, formats)) {
      out.push_back({(priority.empty() ? "-" : priority) + "\tvia\t" + shown + "\t" + escaped(joined(format)), where});
      continue;
    }
    for (const std::string& f : formats) {
      const std::string p = priority.empty() ? priority_name(qv::log_priority_of_format(f.c_str())) : priority;
      out.push_back({p + "\t" + by + "\t" + shown + "\t" + escaped(f), where});
    }
  }
}

std::vector<FoundFormat> formats_of_the_tree(const fs::path& root) {
  std::vector<FoundFormat> out;
  for (const char* folder : kProgramFolders) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root / folder)) {
      const std::string ext = e.path().extension().string();
      if (e.is_regular_file() && (ext == ".cpp" || ext == ".h")) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) scan_file(f, fs::relative(f, root).generic_string(), out);
  }
  return out;
}

TEST(LogFormats, EveryFormatOfTheTreeHasItsReviewedPriority) {
  const fs::path root = QV_SOURCE_DIR;
  const std::vector<FoundFormat> found = formats_of_the_tree(root);
  // The scanner finds the log calls at all.
  ASSERT_GT(found.size(), 700u);

  std::set<std::string> tree;
  for (const FoundFormat& f : found) tree.insert(f.entry);
  const fs::path list_path = root / kListFile;
  if (const char* write = std::getenv("QV_WRITE_LOG_FORMATS"); write != nullptr && std::string(write) == "1") {
    std::ofstream out(list_path, std::ios::binary | std::ios::trunc);
    out << "# Every log format of the program and the priority of its lines in the journal\n"
           "# (tests/foundation/log_formats_test.cpp): priority; decided by the format's\n"
           "# words, given by its call, kept apart (QV_LOG_FORMAT) or chosen via an\n"
           "# expression; file; format.\n";
    for (const std::string& e : tree) out << e << "\n";
    ASSERT_TRUE(out.good()) << list_path;
    return;
  }

  std::ifstream in(list_path, std::ios::binary);
  ASSERT_TRUE(in.good()) << list_path;
  std::set<std::string> listed;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') listed.insert(line);

  for (const FoundFormat& f : found) {
    EXPECT_TRUE(listed.count(f.entry) != 0)
        << f.where << ": a log format not in " << kListFile << " as it stands:\n  " << f.entry
        << "\n(QV_WRITE_LOG_FORMATS=1 rewrites the list; check the priority in its diff)";
  }
  for (const std::string& e : listed) {
    EXPECT_TRUE(tree.count(e) != 0) << kListFile << " lists a format the tree no longer has:\n  " << e;
  }
}

}  // namespace
