// CSV logger blocks.
#include "logic/blocks/csv_blocks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/atomic_file.h"
#include "foundation/inifile.h"
#include "foundation/log.h"
#include "foundation/release.h"
#include "foundation/saturate.h"
#include "logic/blocks/block_time.h"
#include "logic/engine/logic_block_list.h"
#include "settings/eib_unit.h"

namespace {

// The Typ number of MEHRFACH blocks; the KOMBI block uses it to pick candidates before its
// dynamic_cast.
constexpr int kTypMehrfach = 65;
// Seconds after each load during which Append writes nothing; HoldAndTrim counts them down once
// per 1 s pass.
constexpr int kHoldSeconds = 5;
// Counter1 counts 1 s passes; the post-increment test first passes when the old value is 86401, so
// the trim runs on about every 86402nd pass.
constexpr int32_t kDaySeconds = 86400;

// Prints into 64 bytes; snprintf cuts longer text short. The callers print only three ints.
std::string format(const char* fmt, int a, int b, int c) {
  char text[64];
  std::snprintf(text, sizeof text, fmt, a, b, c);
  return text;
}

// Empty for a block outside a list, so paths built from it are then just the block's name.
std::string config_dir(const CLogic_GUI_Control& block) {
  return block.List() != nullptr ? block.List()->ConfigDir() : std::string();
}

// Every column, the last one included, ends with the separator, so each header and line ends with
// one.
void add_column(std::string& line, const std::string& text, char sep) {
  line += text;
  line += sep;
}

// The number of decimal places a parameter gives: 0 .. 9; any other value
// is replaced by 3, in the parameter too.
int csv_decimals(double& param) {
  // The negated test also catches NaN, which fails both comparisons; 12, -1 and NaN all become 3.
  if (!(param >= 0.0 && param <= 9.0)) param = 3.0;
  return qv::saturate_cast<int>(param);
}

// A value with `decimals` places; with `comma` its first "." becomes ",",
// otherwise its first "," becomes ".".
std::string csv_value(double value, int decimals, bool comma) {
  char small[64];
  // snprintf returns the length the whole text needs, not what fit; a negative result is an error
  // and gives an empty string.
  const int n = std::snprintf(small, sizeof small, "%.*f", decimals, value);
  std::string text;
  if (n < 0) return text;
  if (static_cast<std::size_t>(n) < sizeof small) {
    text.assign(small, static_cast<std::size_t>(n));
  } else {
    // Large values run to hundreds of digits.
    text.resize(static_cast<std::size_t>(n) + 1);
    // The second print gets room for n characters plus the terminator, which the following resize
    // cuts off again. For example, 1e300 with 3 decimals needs 305 characters.
    std::snprintf(&text[0], text.size(), "%.*f", decimals, value);
    text.resize(static_cast<std::size_t>(n));
  }
  // Only the first separator is swapped. For example, 3.14159 with 2 decimals and comma gives
  // "3.14" and then "3,14".
  const std::size_t at = text.find(comma ? '.' : ',');
  if (at != std::string::npos) text[at] = comma ? ',' : '.';
  return text;
}

// The date "7.3.2018" (at release 5.308 "07.03.2018") and the time
// "14:05:09" of a local time.
std::string csv_date(const std::tm& local) {
  // tm_mon counts from 0 and tm_year from 1900; 7 March 2018 is tm_mon 2 and tm_year 118.
  return format(qv::kRelease5308 ? "%02d.%02d.%02d" : "%d.%d.%d", local.tm_mday, local.tm_mon + 1,
                local.tm_year + 1900);
}

std::string csv_time(const std::tm& local) {
  return format("%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop goes on from `done`. A 0 or a failure
    // other than EINTR returns false and may leave part of the text in the file.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool csv_trim_file(const std::string& path, long max_lines, long drop) {
  // Nothing to do counts as success.
  if (drop <= 100 || max_lines < 1) return true;
  FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) {
    log_printf("CSV_LOG_EINFACH::error open %s\n", path.c_str());
    return false;
  }
  char buf[65536];
  std::size_t n;
  long lines = 0;
  char last = '\n';
  // The first pass only counts line feeds. `last` keeps the final byte, and an empty file keeps
  // '\n' and so counts 0 lines.
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
    for (std::size_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    last = buf[n - 1];
  }
  // "a\nb" has one line feed and gives 2 lines.
  if (last != '\n') ++lines;  // a last line without its line feed
  bool ok = std::ferror(in) == 0;
  if (!ok || lines < max_lines) {
    std::fclose(in);
    if (!ok) log_printf("CSV_LOG_EINFACH::error open %s\n", path.c_str());
    return ok;
  }

  qv::AtomicFile out;
  if (!out.Open(path)) {
    const int err = errno;
    std::fclose(in);
    log_printf("CSV_LOG_EINFACH::error open %s: %s\n", path.c_str(), std::strerror(err));
    return false;
  }
  std::rewind(in);
  long line = 0;
  // `line` counts finished lines only, so a line split across two reads keeps its number and is
  // copied in pieces.
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
    std::size_t i = 0;
    while (i < n) {
      const void* nl = std::memchr(buf + i, '\n', n - i);
      const std::size_t end = nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf) + 1 : n;
      if (line == 0 || line >= drop) out.Write(buf + i, end - i);
      if (nl != nullptr) ++line;
      i = end;
    }
  }
  ok = std::ferror(in) == 0;
  std::fclose(in);
  // On a read error the temporary file is thrown away and the old file stays as it was.
  if (!ok) {
    out.Abort();
  } else {
    ok = out.Commit();
  }
  // Commit may fail without setting errno; EIO is reported then.
  if (!ok) log_printf("CSV_LOG_EINFACH::error open %s: %s\n", path.c_str(), std::strerror(errno != 0 ? errno : EIO));
  return ok;
}

// ---------------------------------------------------------------- shared part

void CsvLoggerBase::LoadConfig(const LogicBlockRecord& rec) {
  // The base fills m_rec first; everything below reads it.
  CLogic_GUI_Control::LoadConfig(rec);
  // A name that is no safe file name was refused by the base: no file then.
  m_path = m_rec.Name[0] != '\0' && List() != nullptr ? config_dir(*this) + m_rec.Name : std::string();
  // Each load restarts the hold and the daily count, so the first trim comes about a day after the
  // load.
  m_last_in0 = 0.0;
  m_write_hold = kHoldSeconds;
  m_rec.Counter1 = 0;
}

// m_last_in0 is updated by DoVKE after this test and seeded by OnStartValues, so an in0 that is
// already set at start is no edge.
bool CsvLoggerBase::RisingIn0() { return Input(0) != 0.0 && m_last_in0 == 0.0; }

// For example, "7.3.2018" and "14:05:09" with ';' give "7.3.2018;14:05:09;" as two columns, or
// "7.3.2018 14:05:09;" as one.
std::string CsvLoggerBase::DateTime(const std::string& date, const std::string& time, bool one_column, char sep) {
  std::string out;
  if (!one_column) {
    if (!date.empty()) add_column(out, date, sep);
    if (!time.empty()) add_column(out, time, sep);
    return out;
  }
  // With both parts empty there is no column at all, not an empty one.
  if (date.empty() && time.empty()) return out;
  out = date;
  if (!date.empty() && !time.empty()) out += ' ';
  out += time;
  out += sep;
  return out;
}

void CsvLoggerBase::HoldAndTrim(double max_lines) {
  if (m_write_hold > 0) --m_write_hold;
  if (m_rec.Counter1++ > kDaySeconds) {
    m_rec.Counter1 = 0;
    // max_lines 0 turns the trim off. A failed trim is logged by csv_trim_file and ignored here.
    if (max_lines > 0.0 && !m_path.empty()) {
      // drop is a tenth of max_lines, so max_lines 1000 gives drop 100, which trims nothing; 2000
      // gives 200.
      csv_trim_file(m_path, qv::saturate_cast<long>(max_lines), qv::saturate_cast<long>(max_lines * 0.1));
    }
  }
}

bool CsvLoggerBase::Append(const std::string& header, const std::string& line, const char* tag) {
  if (m_write_hold > 0) return false;
  const char* path = m_path.empty() ? "(no usable file name)" : m_path.c_str();
  // The file is opened for each line and closed at once. O_APPEND makes each write go to the
  // current end.
  const int fd = m_path.empty() ? -1 : ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    ++m_lines_lost;
    m_drops.Drop(kDropOpen, "%s::error open %s\n", tag, path);
    return false;
  }
  struct stat st;
  // The size before the write is where a failed append is cut back to, and it tells whether the
  // header is due. Without it nothing is written.
  const bool sized = ::fstat(fd, &st) == 0;
  const off_t before = sized ? st.st_size : 0;
  std::string text;
  if (before == 0 && !header.empty()) text = header + '\n';
  text += line;
  text += '\n';
  bool ok = sized && write_all(fd, text);
  // A line is whole or absent: a failed append is cut back to where it
  // began, so the next line does not continue a torn one.
  bool cut = true;
  if (!ok && sized) cut = ::ftruncate(fd, before) == 0;
  // close can report a write error that came late. The descriptor is gone by then, so the cut-back
  // goes by path.
  if (::close(fd) != 0 && ok) {
    ok = false;
    cut = ::truncate(m_path.c_str(), before) == 0;
  }
  if (!ok) {
    ++m_lines_lost;
    m_drops.Drop(kDropWrite, cut ? "%s::error write %s\n" : "%s::error write %s, not cut back\n", tag, path);
    return false;
  }
  // The first line written after failures logs the count and resets it.
  if (m_lines_lost > 0) {
    log_printf("%s::write %s again, %llu lines not written\n", tag, path,
               static_cast<unsigned long long>(m_lines_lost));
    m_lines_lost = 0;
  }
  return true;
}

// ---------------------------------------------------------------- EINFACH

void CLogic_GUI_Control_CSV_LOG_EINFACH::LoadConfig(const LogicBlockRecord& rec) {
  CsvLoggerBase::LoadConfig(rec);
  // Normalised at load so that Line reads a valid value.
  csv_decimals(m_rec.Param[9]);
  Netvar_Clear(m_last_telegram);
  m_last_in2 = 0.0;
}

void CLogic_GUI_Control_CSV_LOG_EINFACH::OnStartValues() {
  CsvLoggerBase::OnStartValues();
  // Seeding from in2 keeps an in2 that is already set at start from deleting the file.
  m_last_in2 = Input(2);
}

std::string CLogic_GUI_Control_CSV_LOG_EINFACH::Header() const {
  const double* p = m_rec.Param;
  const char sep = Separator();
  std::string h;
  if (p[4] != 0.0) add_column(h, "Name", sep);
  // The column order must match Line's: name, date/time, source, destination, value.
  h += DateTime(p[0] != 0.0 ? "Datum" : "", p[1] != 0.0 ? "Zeit" : "", p[6] != 0.0, sep);
  if (p[2] != 0.0) add_column(h, "Quelle", sep);
  if (p[3] != 0.0) add_column(h, "Ziel", sep);
  if (p[5] != 0.0) add_column(h, "Wert", sep);
  return h;
}

std::string CLogic_GUI_Control_CSV_LOG_EINFACH::Line(const std::tm& local) {
  double* p = m_rec.Param;
  const char sep = Separator();
  std::string line;
  // The name column holds the block's comment, or in1's unit name when the comment is empty.
  if (p[4] != 0.0) add_column(line, !m_rec.Comment.empty() ? m_rec.Comment.c_str() : m_rec.EibUnitIn[1].Name, sep);
  line += DateTime(p[0] != 0.0 ? csv_date(local) : "", p[1] != 0.0 ? csv_time(local) : "", p[6] != 0.0, sep);
  const TelegramRecord& t = m_last_telegram;
  // Source and destination come from the last telegram to in1's address. Before any telegram they
  // come from the zeroed record.
  if (p[2] != 0.0) add_column(line, format("%d.%d.%d", t.src_addr[0], t.src_addr[1], t.src_addr[2]), sep);
  if (p[3] != 0.0) add_column(line, format("%d/%d/%d", t.dst_addr[0], t.dst_addr[1], t.dst_addr[2]), sep);
  if (p[5] != 0.0) add_column(line, csv_value(Input(1), csv_decimals(p[9]), p[10] != 0.0), sep);
  return line;
}

void CLogic_GUI_Control_CSV_LOG_EINFACH::DoVKE() {
  // A trigger without a unit never writes, whatever its inversion says.
  if (RisingIn0() && InputUsed(0)) {
    const std::string line = Line(block_local_now(*this));
    // The header is offered only with Param[11] set, and Append uses it only for an empty file.
    if (Append(m_rec.Param[11] != 0.0 ? Header() : std::string(), line, "CSV_LOG_EINFACH")) {
      // out0 counts the lines written and out1 shows the last value logged.
      m_rec.ValueOut[0] += 1.0;
      m_rec.ValueOut[1] = Input(1);
      SendOutputs(false);
    }
  }
  m_last_in0 = Input(0);
  const double in2 = Input(2);
  // A rising in2 deletes the log; the next append creates it again, with its header. A failed
  // remove is ignored.
  if (in2 != 0.0 && m_last_in2 == 0.0 && !m_path.empty()) std::remove(m_path.c_str());
  m_last_in2 = in2;
  SendOutputs(false);
}

bool CLogic_GUI_Control_CSV_LOG_EINFACH::OnNetvar(TelegramRecord t) {
  if (!CLogic_GUI_Control::OnNetvar(t)) return false;
  // A telegram the base refuses is ignored here as well.
  if (EibUnit_Match(m_rec.EibUnitIn[1], t.dst_addr)) m_last_telegram = t;
  return true;
}

void CLogic_GUI_Control_CSV_LOG_EINFACH::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  HoldAndTrim(m_rec.Param[8]);
}

// ---------------------------------------------------------------- MEHRFACH

void CLogic_GUI_Control_CSV_LOG_MEHRFACH::LoadConfig(const LogicBlockRecord& rec) {
  CsvLoggerBase::LoadConfig(rec);
  csv_decimals(m_rec.Param[2]);
  // OnPostCreate of a KOMBI block sets the link again after each load.
  m_linked_to = nullptr;
}

void CLogic_GUI_Control_CSV_LOG_MEHRFACH::OnCreate() {
  CsvLoggerBase::OnCreate();
  // out1 carries the Id, so a KOMBI block linked to it finds this block.
  m_rec.ValueOut[1] = m_rec.Id;
  SendOutputs(false);
}

void CLogic_GUI_Control_CSV_LOG_MEHRFACH::OnPostCreate() {
  CsvLoggerBase::OnPostCreate();
  // One evaluation seeds m_last_in0 and sends the outputs. A block whose post-create runs before
  // the KOMBI block's is not linked yet at this point.
  DoVKE();
}

std::string CLogic_GUI_Control_CSV_LOG_MEHRFACH::ValueColumns() {
  const int decimals = csv_decimals(m_rec.Param[2]);
  const bool comma = m_rec.Param[10] != 0.0;
  const char sep = Separator();
  std::string out;
  for (int i = 1; i < kLogicSlots; ++i) {
    // Unused inputs give no column here, while NameColumns gives one for every slot.
    if (InputUsed(i)) add_column(out, csv_value(Input(i), decimals, comma), sep);
  }
  return out;
}

std::string CLogic_GUI_Control_CSV_LOG_MEHRFACH::NameColumns() const {
  const char sep = Separator();
  std::string out;
  for (int i = 1; i < kLogicSlots; ++i) add_column(out, m_rec.EibUnitIn[i].Name, sep);
  return out;
}

void CLogic_GUI_Control_CSV_LOG_MEHRFACH::DoVKE() {
  // A linked block writes nothing and leaves m_last_in0 as it is.
  if (m_linked_to != nullptr) return;
  if (RisingIn0()) {
    const std::tm local = block_local_now(*this);
    const char sep = Separator();
    const bool one = m_rec.Param[3] != 0.0;
    const std::string line = DateTime(csv_date(local), csv_time(local), one, sep) + ValueColumns();
    // The header is built on each edge, but Append uses it only for an empty file.
    const std::string header = DateTime("Datum", "Zeit", one, sep) + NameColumns();
    if (Append(header, line, "CLogic_GUI_Control_CSV_LOG_MEHRFACH")) m_rec.ValueOut[0] += 1.0;
  }
  m_last_in0 = Input(0);
  SendOutputs(false);
}

void CLogic_GUI_Control_CSV_LOG_MEHRFACH::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  // A linked block neither counts its hold down nor trims its own file.
  if (m_linked_to != nullptr) return;
  HoldAndTrim(m_rec.Param[1]);
}

// ---------------------------------------------------------------- KOMBI

void CLogic_GUI_Control_CSV_LOG_KOMBI::LoadConfig(const LogicBlockRecord& rec) {
  CsvLoggerBase::LoadConfig(rec);
  m_members.clear();
}

void CLogic_GUI_Control_CSV_LOG_KOMBI::OnPostCreate() {
  CsvLoggerBase::OnPostCreate();
  // Clearing again means a repeated post-create does not list a member twice.
  m_members.clear();
  if (List() == nullptr) return;
  for (std::size_t b = 0; b < List()->Size(); ++b) {
    CLogic_GUI_Control* block = List()->At(b);
    if (block->Typ() != kTypMehrfach) continue;
    auto* member = dynamic_cast<CLogic_GUI_Control_CSV_LOG_MEHRFACH*>(block);
    // The cast keeps out any other class that shares the Typ number.
    if (member == nullptr) continue;
    for (int k = 1; k < kLogicSlots; ++k) {
      // An input's value must equal the member's Id, which the member puts on its out1. The break
      // links each member once, even when several inputs carry its Id, and members keep list
      // order, not input order.
      if (!InputUsed(k) || m_rec.ValueIn[k] != static_cast<double>(block->Id())) continue;
      member->SetLinkedTo(this);
      m_members.push_back(member);
      break;
    }
  }
}

void CLogic_GUI_Control_CSV_LOG_KOMBI::DoVKE() {
  if (RisingIn0()) {
    const std::tm local = block_local_now(*this);
    // The separator comes from the first member, or is ';' when there are no members.
    const char sep = m_members.empty() ? ';' : m_members.front()->Separator();
    const bool one = m_rec.Param[3] != 0.0;
    std::string line = DateTime(csv_date(local), csv_time(local), one, sep);
    std::string header = DateTime("Datum", "Zeit", one, sep);
    for (CLogic_GUI_Control_CSV_LOG_MEHRFACH* m : m_members) {
      // Each member's columns use its own decimals and decimal comma.
      line += m->ValueColumns();
      header += m->NameColumns();
    }
    if (Append(header, line, "CLogic_GUI_Control_CSV_LOG_KOMBI")) m_rec.ValueOut[0] += 1.0;
  }
  m_last_in0 = Input(0);
  SendOutputs(false);
}

void CLogic_GUI_Control_CSV_LOG_KOMBI::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  HoldAndTrim(m_rec.Param[1]);
}

// ---------------------------------------------------------------- ROTATE

void CLogic_GUI_Control_CSV_LOG_ROTATE::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  m_dir = config_dir(*this);
  m_last_in0 = 0.0;
}

void CLogic_GUI_Control_CSV_LOG_ROTATE::Rotate() {
  // An in1 of 0 or less is replaced by 10 in the input itself.
  if (m_rec.ValueIn[1] <= 0.0) m_rec.ValueIn[1] = 10.0;
  if (m_rec.Name[0] == '\0' || List() == nullptr) return;
  const std::string file = m_dir + m_rec.Name;
  // Without the file nothing happens, and out0 keeps its last count.
  if (!file_exists(file.c_str())) return;
  int copies = qv::saturate_cast<int>(m_rec.ValueIn[1]);
  if (copies > kMaxCopies) copies = kMaxCopies;
  // For a name "log.csv", copy 0 is "0_log.csv".
  auto copy = [&](int i) { return m_dir + std::to_string(i) + "_" + m_rec.Name; };

  double& moved = m_rec.ValueOut[0];
  moved = 0.0;
  log_printf("CLogic_GUI_Control_CSV_LOG_ROTATE::LOGROTATE START\n");
  // With 3 copies: remove 3_, then rename 2_ to 3_, 1_ to 2_ and 0_ to 1_, and finally the file to
  // 0_. Going from the top down means no copy is overwritten before it has moved.
  std::remove(copy(copies).c_str());
  for (int b = copies; b >= 1; --b) {
    const std::string older = copy(b - 1);
    if (!file_exists(older.c_str())) continue;
    // out0 counts the renames that succeeded.
    if (std::rename(older.c_str(), copy(b).c_str()) == 0) moved += 1.0;
  }
  if (std::rename(file.c_str(), copy(0).c_str()) == 0) {
    moved += 1.0;
  } else {
    log_printf("CLogic_GUI_Control_CSV_LOG_ROTATE::error rename %s\n", file.c_str());
  }
  log_printf("CLogic_GUI_Control_CSV_LOG_ROTATE::LOGROTATE FINISHED\n");
}

void CLogic_GUI_Control_CSV_LOG_ROTATE::DoVKE() {
  const double in0 = Input(0);
  // Rotation happens only on a rising edge of in0.
  if (in0 != 0.0 && m_last_in0 == 0.0) Rotate();
  m_last_in0 = in0;
  SendOutputs(false);
}
