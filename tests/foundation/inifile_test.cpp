// The in-memory INI file: what the loader takes from a file, what the
// typed gets and sets make of it, and how saving replaces the file.
#include "foundation/inifile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "foundation/atomic_file.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// One line of this table: file content, a lookup and what it must give.
struct LoadCase {
  // Streamed into each failed expectation, so the failing row of the table can be told apart.
  const char* what;
  const char* content;
  const char* section;
  const char* key;
  const char* expect;  // nullptr: the default comes back
};

TEST(IniFile, LoaderTakesWhatTheFormatSays) {
  // Each row loads into a fresh object, so no row can see keys left by another.
  const LoadCase cases[] = {
      {"CR LF line ends", "[A]\r\nx=1\r\n", "A", "x", "1"},
      {"duplicate section: first wins", "[A]\nx=1\n[A]\nx=2\n", "A", "x", "1"},
      {"duplicate key: first wins", "[A]\nx=1\nx=2\n", "A", "x", "1"},
      {"blanks are part of the key", "[A]\n y = 5\n", "A", " y ", " 5"},
      {"blanks are not trimmed away", "[A]\n y = 5\n", "A", "y", nullptr},
      {"line starting with = is skipped", "[A]\n=zz\n", "A", "", nullptr},
      {"line without = is skipped", "[A]\nnokey\nk=v\n", "A", "nokey", nullptr},
      {"value keeps further =", "[A]\na=b=c\n", "A", "a", "b=c"},
      {"empty value", "[A]\na=\n", "A", "a", ""},
      {"comment line", "[A]\n;c=1\n", "A", ";c", nullptr},
      {"last line without newline", "[A]\nk=v", "A", "k", "v"},
      {"lines before the first header", "k=v\n[A]\n", "A", "k", nullptr},
      {"invalid header ends the section", "[A]\na=1\n[bad\nb=2\n", "A", "b", nullptr},
      {"valid header after an invalid one", "[bad\nb=2\n[T]\nc=3\n", "T", "c", "3"},
      {"empty section name", "[]\nk=v\n", "", "k", "v"},
      {"name runs to the last ]", "[a]b]\nk=v\n", "a]b", "k", "v"},
      {"CR in the middle of a line is dropped", "[A]\nk=a\rb\n", "A", "k", "ab"},
      {"section names are case-sensitive", "[A]\nk=v\n", "a", "k", nullptr},
  };
  for (const auto& c : cases) {
    CMyIniFileMem ini;
    ini.LoadFromBuffer(c.content, std::strlen(c.content));
    // The "<default>" fallback tells a missing key from a present empty value: the "empty value"
    // row must give "", not "<default>".
    const std::string got = ini.GetString(c.section, c.key, "<default>");
    EXPECT_EQ(got, c.expect ? c.expect : "<default>") << c.what;
    // A load alone must never mark the object changed; the destructor saves only changed content,
    // as the test of gets and setters shows.
    EXPECT_FALSE(ini.IsChanged()) << c.what;
  }
}

// Lines the loader skips are named with their number; the content read
// stays what the format says (see the table above).
TEST(IniFile, LoadNamesTheLinesItIgnored) {
  using N = CMyIniFileMem::LineNote;
  // Notes are expected in file order, each with its line counted from 1 over every line, blank and
  // comment lines included.
  struct Case {
    const char* what;
    const char* content;
    std::vector<CMyIniFileMem::LineNoteAt> notes;
  } cases[] = {
      {"clean file with comments and blank lines", ";c\n\n[A]\r\n;x\nk=v\n\n", {}},
      {"line without =", "[A]\nk=v\n# note\n", {{3, N::NoKeyValue}}},
      {"line starting with =", "[A]\n\n=5\n", {{3, N::NoKey}}},
      {"key line before any section", "k=v\n[A]\n", {{1, N::OutsideSection}}},
      {"unclosed header: one note for it and the lines below",
       "[A]\nk=v\n[B\nx=1\ny\n[C]\nz\n", {{3, N::UnclosedHeader}, {7, N::NoKeyValue}}},
  };
  for (const auto& c : cases) {
    CMyIniFileMem ini;
    ini.LoadFromBuffer(c.content, std::strlen(c.content));
    // Sizes are asserted first so the loop never indexes past the shorter vector.
    ASSERT_EQ(ini.LineNotes().size(), c.notes.size()) << c.what;
    for (std::size_t i = 0; i < c.notes.size(); ++i) {
      EXPECT_EQ(ini.LineNotes()[i].line, c.notes[i].line) << c.what;
      EXPECT_EQ(ini.LineNotes()[i].note, c.notes[i].note) << c.what;
    }
  }
  // A file of garbage costs a bounded number of notes and one count.
  std::string garbage = "[A]\n";
  // One header and then 1000 lines without '=', each worth a NoKeyValue note.
  for (int i = 0; i < 1000; ++i) garbage += "junk\n";
  CMyIniFileMem ini;
  ini.LoadFromBuffer(garbage.data(), garbage.size());
  // Only the first kMaxLineNotes notes are kept; the rest are only counted, so kept plus skipped
  // comes to 1000.
  EXPECT_EQ(ini.LineNotes().size(), CMyIniFileMem::kMaxLineNotes);
  EXPECT_EQ(ini.SkippedLineNotes(), 1000 - CMyIniFileMem::kMaxLineNotes);

  // Load and Read log their notes with the full path and line number of the file they read.
  TempDir dir;
  std::ofstream(dir.path() + "a.ini") << "[A]\nk=v\n[B\n";
  LogCapture log;
  CMyIniFileMem loaded;
  // Skipped lines do not make a load fail: it still returns 1.
  EXPECT_EQ(loaded.Load(dir.path().c_str(), "a.ini"), 1);
  // Read keeps no path to save to, but still names the file it read.
  std::ofstream(dir.path() + "b.ini") << "[A]\nk\n";
  CMyIniFileMem read;
  EXPECT_EQ(read.Read((dir.path() + "b.ini").c_str()), 1);
  EXPECT_EQ(log.Count("CMyIniFileMem::read " + dir.path() + "a.ini:3: section header without ']'"), 1);
  EXPECT_EQ(log.Count("CMyIniFileMem::read " + dir.path() + "b.ini:2: no key=value"), 1);
}

// Read section by section, a file gives what the loader holds of it, also
// where lines and sections cross the reader's 64 KB pieces, with each
// pair's line for the reports; what it ignores is said as it is met.
TEST(IniReader, SectionBySectionGivesWhatTheLoaderHolds) {
  std::string text = "k=before\n";
  for (int i = 0; i < 4000; ++i) {
    // From i = 3900 on, the names S0 to S99 come again as duplicate sections; values of 0 to 39
    // characters shift where lines cross the piece borders; for i = 7, 507, ..., 3507 (8 times) a
    // junk line, a comment and a blank line are added.
    text += "[S" + std::to_string(i % 3900) + "]\r\nkey=" + std::string(static_cast<std::size_t>(i % 40), 'v') + "\n" +
            (i % 500 == 7 ? "junk\n;c=1\n\n" : "") + "n=" + std::to_string(i) + "\n";
  }
  // The file ends in the middle of a line, so the last piece has no final newline.
  text += "[last]\nk=no newline";
  // More than two full 64 KB pieces, so at least two piece borders fall inside the text.
  ASSERT_GT(text.size(), 2u * 65536u);
  TempDir dir;
  dir.write("big.ini", text);
  CMyIniFileMem whole;
  // The whole-file load is the reference each section read piece by piece must match.
  ASSERT_EQ(whole.Load(dir.path().c_str(), "big.ini"), 1);

  // Captured only after the reference load, so the counts below hold the reader's notes alone.
  LogCapture log;
  CIniReader reader(dir.path() + "big.ini");
  ASSERT_TRUE(reader.Opened());
  std::size_t i = 0;
  // NextSection gives sections in file order until null; the loader keeps duplicate sections as
  // separate entries, so index i pairs them one to one.
  while (auto s = reader.NextSection()) {
    ASSERT_LT(i, whole.SectionCount());
    const CMyIniFileMem::Section& w = *whole.GetSection(i++);
    ASSERT_EQ(s->Name(), w.Name());
    ASSERT_EQ(s->KeyCount(), w.KeyCount()) << w.Name();
    for (std::size_t k = 0; k < w.KeyCount(); ++k) {
      EXPECT_EQ(s->Key(k), w.Key(k));
      EXPECT_EQ(s->Value(k), w.Value(k));
      // Line numbers must match too, also for pairs whose line was split between two pieces.
      EXPECT_EQ(s->Line(k), w.Line(k));
    }
  }
  EXPECT_EQ(i, whole.SectionCount());
  EXPECT_FALSE(reader.Failed());
  EXPECT_STREQ(whole.GetString("last", "k", ""), "no newline");
  EXPECT_EQ(log.Count("CMyIniFileMem::read " + dir.path() + "big.ini:1: line before the first [section]"), 1);
  // The comment and blank lines added beside each junk line give no note.
  EXPECT_EQ(log.Count("CMyIniFileMem::read " + dir.path() + "big.ini:"), 9);  // the first line and 8 junk lines
}

// A file too large is refused before a line is read; one that cannot be read
// (here a directory) says why; either gives nothing, to the loader too.
TEST(IniReader, RefusedAndUnreadableFilesGiveNothing) {
  TempDir dir;
  const std::string large = dir.path() + "large.ini";
  dir.write("large.ini", "[A]\nk=v\n");
  // Extends the file one byte past the limit without writing data, so the test stays cheap.
  std::filesystem::resize_file(large, CMyIniFileMem::kMaxFileSize + 1);  // sparse
  const std::string folder = dir.path() + "folder.ini";
  std::filesystem::create_directory(folder);
  struct Case {
    std::string path;
    const char* logged;
    // A directory opens but cannot be read; a too-large or missing file is not opened at all.
    bool opened;
  } cases[] = {
      {large, "CMyIniFileMem::file too large, not loaded: ", false},
      {folder, "CMyIniFileMem::error read file: ", true},
      {dir.path() + "missing.ini", nullptr, false},
  };
  for (const Case& c : cases) {
    LogCapture log;
    {
      CIniReader reader(c.path);
      EXPECT_EQ(reader.Opened(), c.opened) << c.path;
      EXPECT_EQ(reader.NextSection(), nullptr) << c.path;
      // Only a file that opened and then could not be read counts as failed.
      EXPECT_EQ(reader.Failed(), c.opened) << c.path;
    }
    CMyIniFileMem ini;
    EXPECT_EQ(ini.Read(c.path.c_str()), 0) << c.path;
    EXPECT_EQ(ini.SectionCount(), 0u) << c.path;
    if (c.logged != nullptr) {
      // Logged twice: once by the reader and once by ini.Read, both within this capture; a missing
      // file logs nothing.
      EXPECT_EQ(log.Count(c.logged + c.path), 2) << c.path;
    } else {
      EXPECT_EQ(log.Count("CMyIniFileMem"), 0) << c.path;
    }
  }
}

// A value that does not read as the type asked for is taken as the
// conversion gives it, and one line names the file, the line, the key and
// the value taken.
TEST(IniFile, TypedGetsNameValuesThatDoNotRead) {
  // Per the table, "18OO1" reads as 18, an out-of-range int clamps to 2147483647, "0x10" gives 0,
  // a ULong fraction like "3.9" passes without a line, and "21,5" reads as a decimal comma without
  // a line.
  enum Type { Int, Long, ULong, Double };
  struct Case {
    Type type;
    const char* text;
    const char* line;  // the end of the log line, nullptr: none
  } cases[] = {
      {Int, "18001", nullptr},
      {Int, " -42 ", nullptr},
      {Int, "18OO1", "k is not a whole number, 18 taken"},
      {Int, "", "k is not a whole number, 0 taken"},
      {Int, "1.5", "k is not a whole number, 1 taken"},
      {Int, "99999999999", "k is not a whole number, 2147483647 taken"},
      {Long, "0x10", "k is not a whole number, 0 taken"},
      {ULong, "3.9", nullptr},
      {ULong, "-5", "k is not a number from 0 to 4294967295, 0 taken"},
      {Double, "21,5", nullptr},
      {Double, "1e3", nullptr},
      {Double, "1,234,5", "k is not a number, 1.234000 taken"},
      {Double, "nan", "k is not a number, nan taken"},
      {Double, "12 kg", "k is not a number, 12.000000 taken"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::ofstream(dir.path() + "t.ini") << "[A]\n\nk=" << c.text << "\n";
    LogCapture log;
    CMyIniFileMem ini;
    ini.Load(dir.path().c_str(), "t.ini");
    for (int twice = 0; twice < 2; ++twice) {  // a pair is named once per load
      switch (c.type) {
        case Int: ini.GetInt("A", "k", 7); break;
        case Long: ini.GetLong("A", "k", 7); break;
        case ULong: ini.GetULong("A", "k", 7); break;
        case Double: ini.GetDouble("A", "k", 7); break;
      }
    }
    ini.GetInt("A", "missing", 7);  // a default is no finding
    const std::vector<std::string> lines = log.Lines();
    if (c.line == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.text << ": " << (lines.empty() ? "" : lines[0]);
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.text;
      // The log line ends in a newline, which the search includes so no longer text can match.
      EXPECT_NE(lines[0].find("CMyIniFileMem::read " + dir.path() + "t.ini:3: " + c.line + "\n"),
                std::string::npos)
          << lines[0];
    }
  }
}

TEST(IniFile, DuplicatesAreKeptAndSavedEachWithABlankLine) {
  TempDir dir;
  // CR LF ends, a duplicate section and a trailing comment line.
  dir.write("a.ini", "[A]\r\nx=1\r\n[A]\r\nx=2\r\n;comment\r\n");
  {
    CMyIniFileMem ini(dir.path().c_str(), "", "a.ini");
    // The first of the duplicate sections answers the lookup.
    EXPECT_EQ(ini.GetInt("A", "x", 0), 1);
    EXPECT_EQ(ini.SectionCount(), 2u);
    EXPECT_EQ(ini.Save(), 1);
  }
  // Both sections are written back, LF only, each followed by a blank line, and the comment is
  // gone.
  EXPECT_EQ(dir.read("a.ini"), "[A]\nx=1\n\n[A]\nx=2\n\n");
}

TEST(IniFile, EmptyAndMissingFiles) {
  TempDir dir;
  dir.write("empty.ini", "");
  CMyIniFileMem ini;
  EXPECT_EQ(ini.Load(dir.path().c_str(), "empty.ini"), 1);
  EXPECT_EQ(ini.SectionCount(), 0u);
  // A failed load returns 0 and leaves lookups giving their defaults.
  EXPECT_EQ(ini.Load(dir.path().c_str(), "missing.ini"), 0);
  EXPECT_EQ(ini.GetInt("A", "x", 7), 7);
}

TEST(IniFile, GetsNeverRewriteTheFileButASetterSavesWhatGetsAdded) {
  TempDir dir;
  dir.write("a.ini", "[A]\nx=1\n");
  {
    CMyIniFileMem ini(dir.path().c_str(), "", "a.ini");
    // The default is added to the existing section in memory, yet the object stays unchanged, so
    // nothing is saved for it alone.
    EXPECT_EQ(ini.GetInt("A", "y", 5), 5);        // added in memory
    EXPECT_EQ(ini.GetInt("B", "z", 6), 6);        // unknown section: not created
    EXPECT_EQ(ini.FindSection("B"), nullptr);
    EXPECT_FALSE(ini.IsChanged());
  }
  EXPECT_EQ(dir.read("a.ini"), "[A]\nx=1\n");     // destructor did not save
  {
    CMyIniFileMem ini(dir.path().c_str(), "", "a.ini");
    EXPECT_EQ(ini.GetInt("A", "y", 5), 5);
    // Creating section C marks the object changed; the destructor then saves, writing y=5 added by
    // the get as well.
    ini.SetInt("C", "w", 3);
  }
  EXPECT_EQ(dir.read("a.ini"), "[A]\nx=1\ny=5\n\n[C]\nw=3\n\n");
  {
    // Read takes no path: the owner writes Text() where it decides.
    CMyIniFileMem ini;
    // Read takes a full path and keeps none, so this object never writes the file.
    ASSERT_EQ(ini.Read(dir.file("a.ini").c_str()), 1);
    ini.SetInt("C", "w", 4);
    EXPECT_EQ(ini.Text(), "[A]\nx=1\ny=5\n\n[C]\nw=4\n\n");
  }
  // Though changed, the object read with Read left the file as it was.
  EXPECT_EQ(dir.read("a.ini"), "[A]\nx=1\ny=5\n\n[C]\nw=3\n\n");
}

TEST(IniFile, TypedConversions) {
  const char content[] =
      "[N]\ncomma=21,5\nneg=-5\nfrac=3.9\nhuge=1e20\nword=abc\nbigint=99999999999\nlead= 42x\nnan=nan\n";
  CMyIniFileMem ini;
  // The length leaves out the array's terminator.
  ini.LoadFromBuffer(content, sizeof content - 1);
  EXPECT_DOUBLE_EQ(ini.GetDouble("N", "comma", 0), 21.5);
  EXPECT_EQ(ini.GetULong("N", "neg", 9), 0u);
  EXPECT_EQ(ini.GetULong("N", "frac", 9), 3u);
  EXPECT_EQ(ini.GetULong("N", "huge", 9), 4294967295u);
  EXPECT_EQ(ini.GetULong("N", "nan", 9), 0u);
  EXPECT_EQ(ini.GetInt("N", "word", 9), 0);  // present but malformed: 0, not the default
  EXPECT_EQ(ini.GetInt("N", "bigint", 9), INT_MAX);
  EXPECT_EQ(ini.GetInt("N", "lead", 9), 42);
  EXPECT_EQ(ini.GetLong("N", "missing", -7), -7);

  // Doubles are written with six decimals: 21.5 becomes "21.500000".
  ini.SetDouble("N", "d", 21.5);
  EXPECT_STREQ(ini.GetString("N", "d", ""), "21.500000");
  ini.SetULong("N", "u", 4294967295u);
  EXPECT_STREQ(ini.GetString("N", "u", ""), "4294967295");
  EXPECT_TRUE(ini.IsChanged());
}

TEST(IniFile, NumbersStayInTheCLocale) {
  // Only meaningful where a locale with a decimal comma is installed.
  const char* saved = std::setlocale(LC_NUMERIC, nullptr);
  // Copied, since the string setlocale returns may be overwritten by the next setlocale call.
  const std::string restore = saved ? saved : "C";
  // Two spellings of the same locale name are tried, as systems name it either way.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr && std::setlocale(LC_NUMERIC, "de_DE.utf8") == nullptr) {
    GTEST_SKIP() << "no locale with a decimal comma installed";
  }
  CMyIniFileMem ini;
  ini.SetDouble("N", "d", 21.5);
  const std::string written = ini.GetString("N", "d", "");
  const double read = ini.GetDouble("N", "d", 0);
  // Restored before the checks, so any outcome leaves the process locale as it was found.
  std::setlocale(LC_NUMERIC, restore.c_str());
  EXPECT_EQ(written, "21.500000");
  EXPECT_DOUBLE_EQ(read, 21.5);
}

TEST(IniFile, CopyStringCutsToWidthMinusOne) {
  CMyIniFileMem ini;
  ini.SetString("S", "k", std::string(70, 'x').c_str());
  char field[64];
  // Filled with '#' so only the copy's own terminator can end the text at 63 characters.
  std::memset(field, '#', sizeof field);
  ini.CopyString(field, sizeof field, "S", "k", "");
  EXPECT_EQ(std::strlen(field), 63u);
  // A width of 1 leaves room for the terminator alone.
  char one[1] = {'#'};
  ini.CopyString(one, sizeof one, "S", "k", "");
  EXPECT_EQ(one[0], '\0');
}

TEST(IniFile, SetStringCannotInjectLines) {
  TempDir dir;
  {
    CMyIniFileMem ini(dir.path().c_str(), "", "a.ini");
    // Each CR and LF becomes a space, in values and in section and key names alike:
    // "x\r\n[Evil]\nk=1" reads back as "x  [Evil] k=1".
    ini.SetString("Value", "name", "x\r\n[Evil]\nk=1");
    ini.SetString("Sec\nX", "ke\ry", "v");
  }
  CMyIniFileMem back(dir.path().c_str(), "", "a.ini");
  // Only "Value" and "Sec X" exist: no injected header became a section.
  EXPECT_EQ(back.SectionCount(), 2u);
  EXPECT_STREQ(back.GetString("Value", "name", ""), "x  [Evil] k=1");
  EXPECT_STREQ(back.GetString("Sec X", "ke y", ""), "v");
  EXPECT_EQ(back.FindSection("Evil"), nullptr);
}

TEST(IniFile, LargeSectionsStillFindTheFirstKey) {
  CMyIniFileMem ini;
  for (int i = 0; i < 1000; ++i) ini.SetInt("Value", ("k" + std::to_string(i)).c_str(), i);
  ini.GetSection(0)->Add("k5", "dup");  // appended duplicate after the index was built
  // The lookup still finds the first "k5", not the appended "dup".
  EXPECT_EQ(ini.GetInt("Value", "k5", -1), 5);
  EXPECT_EQ(ini.GetInt("Value", "k999", -1), 999);
  // The setter changes that same first pair, so the next get gives 55.
  ini.SetInt("Value", "k5", 55);
  EXPECT_EQ(ini.GetInt("Value", "k5", -1), 55);
}

TEST(IniFile, SaveReplacesTheFileAndKeepsItsMode) {
  TempDir dir;
  dir.write("secret.ini", "[A]\nx=1\n");
  // The replacement written by Save must take over this mode.
  ASSERT_EQ(chmod(dir.file("secret.ini").c_str(), 0600), 0);
  {
    CMyIniFileMem ini(dir.path().c_str(), "", "secret.ini");
    ini.SetInt("A", "x", 2);
    EXPECT_EQ(ini.Save(), 1);
    EXPECT_FALSE(ini.IsChanged());
  }
  struct stat st;
  ASSERT_EQ(stat(dir.file("secret.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.read("secret.ini"), "[A]\nx=2\n\n");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"secret.ini"});  // no temporary left behind
}

TEST(IniFile, FailedSaveKeepsContentAndReportsIt) {
  TempDir dir;
  CMyIniFileMem ini;
  // The load fails, but the folder and name are kept as the target of Save.
  ini.Load((dir.path() + "no/such/dir/").c_str(), "a.ini");
  ini.SetInt("A", "x", 1);
  LogCapture log;
  EXPECT_EQ(ini.Save(), 0);
  EXPECT_TRUE(log.Contains("CMyIniFileMem::error save file: " + dir.path() +
                           "no/such/dir/a.ini: No such file or directory\n"));
  // A failed save keeps the content and the changed mark, so a later Save can try again.
  EXPECT_TRUE(ini.IsChanged());
  EXPECT_EQ(ini.GetInt("A", "x", 0), 1);
  CMyIniFileMem no_path;
  no_path.SetInt("A", "x", 1);
  // With no path ever given, Save has nowhere to write and returns 0.
  EXPECT_EQ(no_path.Save(), 0);
}

TEST(AtomicFile, CommitReplacesAbortKeeps) {
  TempDir dir;
  dir.write("f", "old");
  {
    qv::AtomicFile f;
    ASSERT_TRUE(f.Open(dir.file("f")));
    // Nothing reaches "f" until Commit; the destructor without Commit leaves the old content.
    f.Write(std::string("new"));
    // Dropped without Commit.
  }
  EXPECT_EQ(dir.read("f"), "old");
  // The optional last argument sets the new file's mode.
  ASSERT_TRUE(qv::atomic_write_file(dir.file("g"), std::string("secret"), 0600));
  struct stat st;
  ASSERT_EQ(stat(dir.file("g").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(qv::atomic_write_file(dir.file("f"), std::string("new")));
  EXPECT_EQ(dir.read("f"), "new");
  // A missing folder makes the write fail and leaves no file behind.
  EXPECT_FALSE(qv::atomic_write_file(dir.file("missing/f"), std::string("x")));
  std::vector<std::string> names = dir.entries();
  std::sort(names.begin(), names.end());
  // Only the two real files remain: no temporary is left from the aborted write or the failed one.
  EXPECT_EQ(names, (std::vector<std::string>{"f", "g"}));
}

TEST(FileSystem, MakePathExistsAndList) {
  TempDir dir;
  // Both '/' and '\' count as separators, so this makes the three folders a, b and c.
  const std::string deep = dir.path() + "a/b\\c/";
  EXPECT_EQ(make_path(deep.c_str(), false), 1);
  EXPECT_EQ(file_exists((dir.path() + "a/b/c").c_str()), 1);
  EXPECT_EQ(file_exists((dir.path() + "a\\b\\c/").c_str()), 1);
  struct stat st;
  ASSERT_EQ(stat((dir.path() + "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);  // never world- or group-writable
  // With true, the last part is a file name: only the folders above it are made.
  EXPECT_EQ(make_path((dir.path() + "x/y/file.ini").c_str(), true), 1);
  EXPECT_EQ(file_exists((dir.path() + "x/y").c_str()), 1);
  EXPECT_EQ(file_exists((dir.path() + "x/y/file.ini").c_str()), 0);
  EXPECT_EQ(make_path("", false), 0);

  dir.write("one.ini", "");
  dir.write(".hidden", "");
  // list_dir_files appends without clearing, so "kept" stays; the hidden file is not listed.
  std::vector<std::string> names{"kept"};
  EXPECT_EQ(list_dir_files(dir.path().c_str(), names), 1);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "one.ini"}));
  // A folder that does not exist gives 0.
  EXPECT_EQ(list_dir_files((dir.path() + "nope").c_str(), names), 0);
  // The working folder comes back ending in '/', ready for a file name to be appended.
  EXPECT_EQ(get_cwd_path().back(), '/');
}

}  // namespace
