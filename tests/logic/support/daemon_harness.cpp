/*
 * Runs the real logic daemon against the fake host in a temporary base directory, and collects
 * trace log lines into one process-wide list. The constructor creates the directory and its
 * config_default subdirectory, points the settings at them and builds the daemon with every block
 * class of the program; the unit and logic files are written before Start. After Start, telegrams,
 * client messages and ticks go straight to the daemon's worker handlers on the calling thread, on
 * the same 10 ms schedule as the block harness. Block and BlockCount read the engine's list
 * through WithList, and what the daemon sent is read back from the host.
 */
#include "tests/logic/support/daemon_harness.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "foundation/eis_codec.h"
#include "foundation/log.h"
#include "logic/blocks/generic_blocks.h"

namespace logic_test {

namespace {

// The lines live at namespace scope because the sink is a plain function; the mutex keeps the
// sink's appends apart from the reads and clears of Contains and Clear.
std::mutex g_lines_lock;
std::vector<std::string> g_lines;

void capture_line(const char* line) {
  std::lock_guard<std::mutex> lock(g_lines_lock);
  g_lines.emplace_back(line);
}

}  // namespace

// Earlier lines are dropped, so Contains sees only what was written while this object lives. The
// list and the sink are shared, so the destructor of any LogLines removes the sink for all of
// them.
LogLines::LogLines() {
  Clear();
  log_set_trace_sink(&capture_line);
}

LogLines::~LogLines() { log_set_trace_sink(nullptr); }

bool LogLines::Contains(const std::string& text) const {
  std::lock_guard<std::mutex> lock(g_lines_lock);
  for (const std::string& l : g_lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

void LogLines::Clear() {
  std::lock_guard<std::mutex> lock(g_lines_lock);
  g_lines.clear();
}

// mkdtemp fills in the X's in place, and a failure aborts; m_base ends in a slash because file
// paths are appended to it directly.
DaemonHarness::DaemonHarness() {
  char dir[] = "/tmp/qv_logic_daemon_XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  m_base = std::string(dir) + "/";
  std::filesystem::create_directories(m_base + "config_default");
  m_settings.m_main_config.Edit([&](MainConfig& m) {
    std::snprintf(m.m_base_dir, sizeof m.m_base_dir, "%s", m_base.c_str());
    std::snprintf(m.m_path_config, sizeof m.m_path_config, "config_default/");
  });
  m_daemon = std::make_unique<CQuorvan_LOGIC>(m_host, m_settings, &Register_Test_Blocks);
}

// The daemon is destroyed before its directory is removed; remove_all takes an error_code so a
// failure is not thrown from the destructor.
DaemonHarness::~DaemonHarness() {
  m_daemon.reset();
  std::error_code ec;
  std::filesystem::remove_all(m_base, ec);
}

std::string DaemonHarness::ConfigPath(const char* file) const { return m_base + "config_default/" + file; }

void DaemonHarness::WriteUnits(const std::string& text) {
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete when the table is read.
  std::ofstream(ConfigPath("quorvan_eib_units.ini")) << text;
  m_settings.Read_Eib_Units();
}

void DaemonHarness::WriteLogic(const std::string& text) { std::ofstream(ConfigPath(kLogicFileName)) << text; }

// The schedule's phase restarts with every start.
int DaemonHarness::Start() {
  m_ms = 0;
  return m_daemon->start();
}

int DaemonHarness::Close() { return m_daemon->close(); }

void DaemonHarness::Send(const TelegramRecord& t) { m_daemon->Thread_OnNetvar(t); }

void DaemonHarness::Write(Ga dst, double value, uint8_t eis, uint8_t cmd, uint8_t from) {
  TelegramRecord t;
  const uint8_t d[3] = {dst.main, dst.middle, dst.sub};
  const uint8_t src[3] = {1, 1, 1};
  Netvar_From_Value(t, cmd, d, src, value, eis);
  t.from = from;
  Send(t);
}

// The telegrams are gathered first and sent only after For_Each returns, so the daemon's handler
// never runs inside the walk over the table. Units without an address are left out, and 15/15/255
// is the source address.
void DaemonHarness::Publish() {
  std::vector<TelegramRecord> status;
  m_settings.m_eib_units.For_Each([&](const EibUnit& u) {
    if (!EibUnit_Has_Address(u)) return;
    TelegramRecord t;
    const uint8_t own[3] = {15, 15, 255};
    EibUnit_To_Netvar(t, u, CMD_RESPONSE, own);
    t.from = FROM_UPDATE_INTERN;
    status.push_back(t);
  });
  for (const TelegramRecord& t : status) Send(t);
}

void DaemonHarness::Message(int typ, const std::vector<uint8_t>& payload) {
  // An empty payload is passed as a null pointer with size 0.
  m_daemon->Thread_ON_DATA_READ_SERVER(typ, static_cast<int32_t>(payload.size()),
                                       payload.empty() ? nullptr : payload.data(), 0);
}

void DaemonHarness::Tick10ms(int n) {
  for (int i = 0; i < n; ++i) m_daemon->Thread_OnTimer_10ms();
}

void DaemonHarness::Tick100ms(int n) {
  for (int i = 0; i < n; ++i) m_daemon->Thread_OnTimer_100ms();
}

// Same schedule as the block harness: from phase 0, Run(1000) gives 100 10 ms ticks, 10 100 ms
// ticks and one 1 s tick, which sees the clock one second later.
void DaemonHarness::Run(int ms) {
  for (int t = 0; t < ms; t += 10) {
    m_ms += 10;
    m_host.clock.mono_ms += 10;
    if (m_ms == 1000) {
      m_ms = 0;
      ++m_host.clock.now;
    }
    m_daemon->Thread_OnTimer_10ms();
    if (m_ms % 100 == 0) m_daemon->Thread_OnTimer_100ms();
    if (m_ms == 0) m_daemon->Thread_OnTimer_1s();
  }
}

void DaemonHarness::SetUnit(const char* name, double value, bool valid) {
  m_settings.m_eib_units.Update_By_Name(name, [&](EibUnit& u) {
    EibUnit_Set_Value(u, value);
    u.Valid = valid ? 1 : 0;
  });
}

// With no block of that Id the cleared record is returned; the copy is taken inside WithList.
LogicBlockRecord DaemonHarness::Block(int id) {
  return m_daemon->Engine().WithList([id](CLogicBlockList& list) {
    LogicBlockRecord rec;
    LogicBlockRecord_Clear(rec);
    if (CLogic_GUI_Control* b = list.FindById(id)) rec = b->Record();
    return rec;
  });
}

int DaemonHarness::BlockCount() {
  return m_daemon->Engine().WithList([](CLogicBlockList& list) { return static_cast<int>(list.Size()); });
}

std::vector<TelegramRecord> DaemonHarness::SentTo(Ga dst) const {
  std::vector<TelegramRecord> out;
  for (const TelegramRecord& t : m_host.Telegrams()) {
    if (t.dst_addr[0] == dst.main && t.dst_addr[1] == dst.middle && t.dst_addr[2] == dst.sub) out.push_back(t);
  }
  return out;
}

std::vector<double> DaemonHarness::Sent(Ga dst) const {
  std::vector<double> out;
  for (const TelegramRecord& t : SentTo(dst)) out.push_back(eis_decode(t.eis_typ, t.data, 0));
  return out;
}

// Keeps only messages of type typ, in the order the host recorded them.
std::vector<std::vector<uint8_t>> DaemonHarness::Messages(int typ) const {
  std::vector<std::vector<uint8_t>> out;
  for (const RecordingHost::Message& m : m_host.Messages()) {
    if (m.typ == typ) out.push_back(m.payload);
  }
  return out;
}

void DaemonHarness::ClearSent() {
  m_host.Clear();
}

// The record is serialised into a fixed buffer of kLogicBlockRecordSize bytes, which is copied
// whole into the vector.
std::vector<uint8_t> BlockUpdateBytes(const LogicBlockRecord& rec) {
  uint8_t bytes[kLogicBlockRecordSize];
  LogicBlockRecord_ToBytes(rec, bytes);
  return std::vector<uint8_t>(bytes, bytes + sizeof bytes);
}

}  // namespace logic_test
