// CQuorvan_CAND: the link, the reader, publishing the node images, output
// frames, SDO requests, the segmented download and the inter-server
// telegrams; see cand.h.
#include "bus/can/cand.h"

#include <errno.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/countdowns.h"
#include "foundation/eis_codec.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "foundation/release.h"
#include "foundation/saturate.h"
#include "foundation/sleep.h"
#include "settings/settings.h"

namespace {

// The percent of an EIS 6 value as the nodes' 0..255 byte: the factor is
// the single-precision 2.55 the nodes were built against, so 100 % gives
// 254.
const double kPercentToByte = static_cast<double>(2.55f);

// The re-read after a start: object 0x2511, sub-index 1 of every node.
constexpr int kRereadSeconds = 10;
// The pause after each SDO read of the re-read in Thread_Cycle, on top of the pause Send_Frame
// makes before each frame, so one pass over all 32 nodes waits at least 3.2 s here.
constexpr int kRereadPauseMs = 100;
// Used between the nodes of a resend only when Sleeptime is 0 or negative; a positive Sleeptime is
// used instead.
constexpr int kResendPauseMs = 20;

// Read from the live settings on every call, so a changed LogCanRead or LogCanWrite takes effect
// on the next frame without a start.
bool log_read(const CDaemonHost& host) { return host.Settings().m_daemon_config.LogCanRead.load() != 0; }
bool log_write(const CDaemonHost& host) { return host.Settings().m_daemon_config.LogCanWrite.load() != 0; }

}  // namespace

// FROM_CAND is the source tag the base daemon keeps for this daemon; Inter_Svr_Receive stamps its
// trace telegrams with it as well.
CQuorvan_CAND::CQuorvan_CAND(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_CAND) {
  Use_Send_Stage({"the CAN nodes", "the CAN link"});
}

// With UseCand 0 the link stays default-built, and start() reads its empty interface as "no bus
// wanted", so no unheard gap is begun for it.
CandLink Cand_Link_Of(const CandConfig& cfg, const CPlatform& platform) {
  CandLink link;
  if (cfg.UseCand == 0) return link;
  link.interface = platform.can_interface;
  link.loopback = platform.can_loopback;
  return link;
}

// A close that a start was to follow leaves the reader reading.
CQuorvan_CAND::~CQuorvan_CAND() {
  // close() ends the worker, but a close leaves the reader running, so close_link must follow to
  // stop the reader before the link is closed.
  close();
  close_link();
}

int CQuorvan_CAND::start() {
  close();
  const std::shared_ptr<const CandConfig> cfg = Host().Settings().m_cand_config.Get();
  // Publishes the snapshot atomically, so the reader and the worker, which take Config() on their
  // own threads, see either the old settings or the new ones whole.
  std::atomic_store(&m_config, cfg);
  {
    std::lock_guard<std::mutex> lock(m_image_lock);
    // Both images are reset, so each channel's first value after a start is compared with a fresh
    // record, and no node counts as present until it sends SDO data again.
    for (int n = 0; n < kCanNodes; ++n) m_nodes[n] = m_previous[n] = NodeRecord{};
  }
  const CandLink wanted = Cand_Link_Of(*cfg, Host().Platform());
  // The open link and its reader survive the start only if the interface and loopback settings are
  // unchanged and no receive failure is pending; then the bus is heard without any gap.
  const bool keep =
      m_link && m_link->IsOpen() && m_reader.Running() && m_line == wanted && m_link_failed_since.load() == 0;
  if (!keep) {
    const bool was_open = m_link && m_link->IsOpen();
    // The reader is stopped first: a failure it met meanwhile is this
    // start's to say.
    close_link();
    const int64_t now = Host().Clock().MonotonicMs();
    // Taking the failure time and clearing it here keeps Recv_Frame from also reporting the same
    // failure when the reader next receives.
    const int64_t failed = m_link_failed_since.exchange(0);
    // From here until the link is open again nothing hears the bus; one
    // that was off is not missed.
    if (wanted.interface.empty()) {
      m_unheard_since = 0;
    } else if (failed != 0) {
      // An earlier gap that is still unreported keeps its start time, so the reported length
      // covers all of it.
      if (m_unheard_since.load() == 0) m_unheard_since = failed;
      m_unheard_why = "after it failed";
    } else if (was_open && m_line != wanted) {
      if (m_unheard_since.load() == 0) m_unheard_since = now;
      m_unheard_why = "for changed settings";
    }
  }
  if (cfg->UseCand == 0) {
    Stay_Closed("UseCand=0");
    return 0;
  }
  // Both countdowns are reloaded here, so the first resend comes a full ZyklSenden period after
  // the start and the single re-read of all nodes comes 10 s after it.
  m_resend_period = cfg->ZyklSenden;
  m_resend_countdown = cfg->ZyklSenden;
  m_reread_countdown = kRereadSeconds;
  m_resend = false;
  m_reread = false;
  if (!keep) {
    // A worker that a close could not stop in time still holds the old
    // link object; it is opened anew in place then.
    if (!m_link || m_thread_running.load() == 0) m_link = Host().Platform().Can_Link();
    m_line = wanted;
  }
  return open(1, 1, "CAND");
}

bool CQuorvan_CAND::Held_At_Stop() {
  close_link();
  return true;
}

// The reader is stopped before the link closes, so it is not left blocked on it; m_line is
// cleared, so a later start never finds the old line equal to the one it wants and keeps it.
void CQuorvan_CAND::close_link() {
  m_reader.Stop();
  Thread_Socket_Close();
  m_line = CandLink{};
}

// Returns 1 only when the link opened; a failure begins an unheard gap if none is running, and a
// success reports the running gap once, with the reason recorded when it began.
int CQuorvan_CAND::Thread_Socket_Open() {
  if (!Open_Link(true, false)) {
    // Said once a later start opens it.
    if (m_unheard_since.load() == 0) {
      m_unheard_since = Host().Clock().MonotonicMs();
      m_unheard_why = "after it could not be opened";
    }
    return 0;
  }
  const int64_t since = m_unheard_since.exchange(0);
  if (since != 0) Say_Unheard(since, Host().Clock().MonotonicMs(), m_unheard_why.load());
  return 1;
}

// `say` controls the progress lines; `reader` sends failures to the counted drop log, whose
// repeats Say_Unheard later reports as a count, instead of logging each one at its own priority.
bool CQuorvan_CAND::Open_Link(bool say, bool reader) {
  Thread_Socket_Close(say);
  if (say) log_printf("CAND::Thread_Socket_Open()...\n");
  qv::NetError err;
  if (!m_link->Open(m_line.interface.c_str(), &err)) {
    // err.call names the system call that failed; SIOCGIFINDEX is the lookup of the interface by
    // name, which fails when no interface has that name.
    if (std::strcmp(err.call, "SIOCGIFINDEX") == 0) {
      Open_Failed(reader, QV_LOG_FORMAT("CAND::SIOCGIFINDEX\n"));
    } else if (std::strcmp(err.call, "bind") == 0) {
      Open_Failed(reader, QV_LOG_FORMAT("CAND::Error bind: %s\n"), qv::net_error_reason(err));
    } else {
      Open_Failed(reader, QV_LOG_FORMAT("CAND::Error open socket: %s\n"), qv::net_error_reason(err));
    }
    return false;
  }
  // Set only after a successful open; Line_Up reports this flag, and Line_Send refuses to send
  // while it is false.
  m_link_open = true;
  if (say) log_printf("CAND::Thread_Socket_Open()...OK\n");
  return true;
}

void CQuorvan_CAND::Open_Failed(bool reader, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (reader) {
    m_link_failures.VDrop(kOpenFailed, fmt, ap);
  } else {
    log_vprintf_at(qv::log_priority_of_format(fmt), fmt, ap);
  }
  va_end(ap);
}

// Example: a gap from 1000 ms to 3500 ms gives ms 2500, printed as "2.500 s"; the failures of both
// kinds that were dropped instead of logged are taken and counted on the same line.
void CQuorvan_CAND::Say_Unheard(int64_t since_ms, int64_t opened_ms, const char* why) {
  static const char kLine[] =
      QV_LOG_FORMAT("CAND::the bus was not listened to for %lld.%03lld s: its link was opened anew %s\n");
  const int64_t ms = opened_ms - since_ms;
  char line[sizeof kLine + 64];
  std::snprintf(line, sizeof line, kLine, static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000), why);
  const uint64_t unsaid = m_link_failures.TakeUnlogged(kRecvFailed) + m_link_failures.TakeUnlogged(kOpenFailed);
  qv::log_counted_line(qv::log_priority_of_format(kLine), line, unsaid, "failures");
}

void CQuorvan_CAND::Thread_Socket_Close(bool say) {
  // Cleared before the open check, so Line_Up reports the line as down at once, even when the link
  // was already closed.
  m_link_open = false;
  if (!m_link || !m_link->IsOpen()) return;
  if (say) log_printf("CAND::Thread_Socket_Close()...OK\n");
  m_link->Close();
}

void CQuorvan_CAND::Thread_Init() {
  log_printf("CAND::Thread_Init\n");
  // A link kept open across the close is read on by its reader; the start
  // stopped the reader of one it closed.
  if (!m_reader.Running()) {
    Thread_Socket_Open();
    // Without a link the reader waits for its stop. A stop ends its wait on
    // the link at once.
    m_reader.Start(
        "CAND::thread_can_read", [this] { thread_can_read(); },
        [this] {
          // The stop callback must wake both waits the reader can be in: the reopen wait on
          // m_read_wake and a blocking Receive on the link.
          m_read_wake.Wake();
          if (m_link) m_link->Wake();
        });
  }
  m_resend_countdown = Config()->ZyklSenden;
  log_printf("CAND::Thread_Init ok\n");
}

void CQuorvan_CAND::thread_can_read() {
  log_printf("CAND::thread_can_read - enter\n");
  while (!m_reader.Stopping()) {
    CanFrame frame;
    bool said = false;
    // r is -1 for no link or a failed receive, 0 for a return without a frame, and 1 for a
    // received frame.
    const int r = Recv_Frame(frame, said);
    if (r < 0) {
      // A link that could not be opened stays closed until the next start;
      // one that failed is opened anew.
      if (m_link_failed_since.load() != 0) {
        Reopen_Failed_Link(said);
      } else {
        // Blocks with no timeout, so only the stop callback ends this wait.
        m_read_wake.Wait(-1);
      }
      continue;
    }
    if (r == 0) continue;
    if (log_read(Host())) Trace_Frame("<-CAN-", frame);
    On_Frame(frame);
  }
  log_printf("CAND::thread_can_read - leave\n");
}

int CQuorvan_CAND::Recv_Frame(CanFrame& frame, bool& said) {
  if (!m_link || !m_link->IsOpen()) return -1;
  qv::NetError err;
  // A timeout of -1 blocks until a frame arrives or the link is woken by the stop.
  const int r = m_link->Receive(frame, -1, &err);
  if (r > 0) {
    Host().WatchdogTick(WatchdogSwitch::Can);
    const int64_t failed = m_link_failed_since.exchange(0);
    // The gap is measured from the failure to the reopen in Reopen_Failed_Link, and it is reported
    // only once a frame actually arrives: a failure at 5000 ms and a reopen at 8200 ms give 3.200
    // s.
    if (failed != 0) Say_Unheard(failed, m_reader_opened_ms, "after it failed");
    return 1;
  }
  if (r == 0) return 0;
  // A link that close_link closed during the receive returns -1 without being counted as a
  // failure.
  if (m_link->IsOpen()) {
    said = m_link_failures.Drop(kRecvFailed, "CAND::error recv failed\n");
    const int64_t now = Host().Clock().MonotonicMs();
    int64_t none = 0;
    // The first failure since it received: the first try is due at once.
    if (m_link_failed_since.compare_exchange_strong(none, now)) m_reader_reopen.Lost(now);
  }
  return -1;
}

void CQuorvan_CAND::Reopen_Failed_Link(bool said) {
  // Writes wait for the link meanwhile instead of failing on it.
  Thread_Socket_Close(said);
  // The try right after a failure that was said says its lines; later
  // tries say only a failure, once a minute.
  bool say = said;
  const CClock& clock = Host().Clock();
  for (;;) {
    // Until the try is due on the host's clock, or the stop.
    qv::wait_for_event(clock, m_read_wake, static_cast<int>(m_reader_reopen.Wait_Ms(clock.MonotonicMs())),
                       [&] { return m_reader.Stopping() || m_reader_reopen.Due(clock.MonotonicMs()); });
    if (m_reader.Stopping()) return;
    const int64_t now = clock.MonotonicMs();
    if (!m_reader_reopen.Due(now)) continue;  // woken early
    // Tried is recorded before the attempt, so a failed open moves the next due time along the
    // schedule kept by m_reader_reopen.
    m_reader_reopen.Tried(now);
    if (Open_Link(say, true)) {
      m_reader_opened_ms = now;
      Wake_Worker();  // the writes that waited for the link may go
      return;
    }
    say = false;
  }
}

// Returns 0 on a sent frame and -1 otherwise; the trace and the pause happen even when the link
// turns out to be closed.
int CQuorvan_CAND::Send_Frame(const CanFrame& frame, bool carries_code) {
  if (log_write(Host())) Trace_Frame("CAN->", frame, carries_code);
  // The nodes' pace between frames, bounded at the program's stop as every
  // line's pause is.
  Pause_After_Send(Config()->Sleeptime);
  if (!m_link || !m_link->IsOpen()) return -1;
  qv::NetError err;
  const int r = m_link->Send(frame, &err);
  if (r > 0) {
    Host().WatchdogTick(WatchdogSwitch::Can);
    return 0;
  }
  if (r == 0) return -1;  // closed meanwhile
  // ENOBUFS is what a CAN socket returns when the interface's transmit queue is full; stdout is
  // flushed after the line.
  if (err.code == ENOBUFS) {
    log_printf("CAND::send failed: ENOBUFS\n");
    std::fflush(stdout);
  } else {
    log_printf("CAND::send failed, errno: %d\n", err.code);
  }
  return -1;
}

void CQuorvan_CAND::Trace_Frame(const char* prefix, const CanFrame& frame, bool carries_code) const {
  log_printf("%s", can_trace_line(prefix, frame, carries_code).c_str());
}

// Each value goes out from this host's sender address to main/middle/sub, encoded as the given EIS
// type, and is handed to Route.
void CQuorvan_CAND::Publish_Value(int main, int middle, int sub, double value, unsigned eis, uint8_t cmd) {
  const uint8_t dst[3] = {static_cast<uint8_t>(main), static_cast<uint8_t>(middle), static_cast<uint8_t>(sub)};
  uint8_t src[3];
  Host().SenderAddress(src);
  TelegramRecord t;
  Netvar_From_Value(t, cmd, dst, src, value, eis);
  Route(t);
}

void CQuorvan_CAND::Publish_Image_Value(const CandConfig& cfg, int node, int channel, double value, double previous,
                                        unsigned eis) {
  const bool changed = value != previous;
  // Release 5.308 publishes changes only; later releases also repeat an
  // unchanged value, as a response.
  if (qv::kRelease5308 && !changed) return;
  Publish_Value(cfg.BaseAddrHG, node, channel, value, eis, changed ? CMD_WRITE : CMD_RESPONSE);
}

void CQuorvan_CAND::On_Frame(const CanFrame& frame) {
  // One snapshot for the frame: a start may replace the settings meanwhile.
  const std::shared_ptr<const CandConfig> config = Config();
  const CandConfig& cfg = *config;
  // node is -1 for kOther and kInterServer; every branch that indexes m_nodes is a node kind with
  // 0..31.
  const CanFrameClass c = can_classify_frame(frame.id, cfg.NodeId);
  const int n = c.node;
  switch (c.kind) {
    case CanFrameKind::kAnalog1to4:
    case CanFrameKind::kAnalog5to8: {
      // Example: frame 0x385 is node 5, analog 5..8, which fills slots 4..7 and publishes on
      // channels 5..8.
      const int first = c.kind == CanFrameKind::kAnalog1to4 ? 0 : 4;
      double values[4];
      can_analog_values(frame, values);
      for (int i = 0; i < 4; ++i) {
        double previous;
        {
          std::lock_guard<std::mutex> lock(m_image_lock);
          m_nodes[n].analog[first + i] = values[i];
          previous = m_previous[n].analog[first + i];
          m_previous[n].analog[first + i] = values[i];
        }
        Publish_Image_Value(cfg, n, kCanChannelAnalog1 + first + i, values[i], previous, EIS_5);
      }
      return;
    }
    case CanFrameKind::kDigitalInputs: {
      const uint8_t bits[2] = {static_cast<uint8_t>(frame.data[0] & 1), static_cast<uint8_t>((frame.data[0] >> 1) & 1)};
      {
        std::lock_guard<std::mutex> lock(m_image_lock);
        m_nodes[n].input_bits[0] = bits[0];
        m_nodes[n].input_bits[1] = bits[1];
      }
      // Digital inputs are not compared with a previous value; both bits go out as writes on
      // channels 9 and 10 with every frame.
      for (int i = 0; i < 2; ++i) Publish_Value(cfg.BaseAddrHG, n, kCanChannelInput0 + i, bits[i], EIS_1, CMD_WRITE);
      return;
    }
    case CanFrameKind::kOutputs1to8:
    case CanFrameKind::kOutput9: {
      if (cfg.m_reread_outputs == 0) return;
      // Example: 0x203 updates outputs 0..7 of node 3 on channels 11..18, and 0x303 updates output
      // 8 on channel 19.
      const int first = c.kind == CanFrameKind::kOutputs1to8 ? 0 : 8;
      const int count = c.kind == CanFrameKind::kOutputs1to8 ? 8 : 1;
      for (int k = 0; k < count; ++k) {
        uint8_t previous;
        {
          std::lock_guard<std::mutex> lock(m_image_lock);
          m_nodes[n].outputs[first + k] = frame.data[k];
          previous = m_previous[n].outputs[first + k];
          m_previous[n].outputs[first + k] = frame.data[k];
        }
        Publish_Image_Value(cfg, n, kCanChannelOutput1 + first + k, frame.data[k], previous, EIS_14);
      }
      return;
    }
    case CanFrameKind::kSdoAck:
      SDO_Segmented_Ack(n, frame);
      return;
    case CanFrameKind::kSdoData: {
      const SdoReply reply = can_sdo_parse_reply(frame);
      {
        std::lock_guard<std::mutex> lock(m_image_lock);
        // Any SDO data frame marks the node present; the resend in Thread_Cycle goes only to
        // present nodes. Sub-indexes 1..8 of object 0x2510 fill analog_words 0..7.
        m_nodes[n].present = 1;
        if (reply.index == kSdoIndexAnalogWords && reply.sub >= 1 && reply.sub <= 8)
          m_nodes[n].analog_words[reply.sub - 1] = static_cast<int32_t>(reply.data);
      }
      // Replies in the client range go to the clients as message 814; with sub-index 1 of 0x2511
      // this includes the replies to the re-read.
      if (reply.index >= kSdoIndexClientFirst && reply.index <= kSdoIndexClientLast) {
        uint8_t msg[kCanSdoMessageSize];
        can_sdo_read_ok_message(n, reply, msg);
        Host().SendToClients(netmsg::Can_Sdo_Read_Ok, sizeof msg, msg, 0);
      }
      return;
    }
    case CanFrameKind::kInterServer:
      Inter_Svr_Receive(cfg, frame);
      return;
    case CanFrameKind::kOther:
      return;
  }
}

namespace {

// Where a written telegram goes: to the other server, to a node's output,
// or nowhere.
enum class CanWrite { kNone, kInterServer, kOutput };

// Only writes reach the bus. The inter-server test comes first, so when HG equals BaseAddrHG and
// Send is set, every write to that group goes to the other server. Example: BaseAddrHG 10, dst
// 10/4/12 is node 4, output index 1.
CanWrite can_write_kind(const CandConfig& c, const TelegramRecord& tgm) {
  if (tgm.cmd != CMD_WRITE) return CanWrite::kNone;
  if (c.Send != 0 && tgm.dst_addr[0] == c.HG) return CanWrite::kInterServer;
  const int node = tgm.dst_addr[1];
  const int sub = tgm.dst_addr[2];
  if (tgm.dst_addr[0] == c.BaseAddrHG && node < kCanNodes && sub >= kCanChannelOutput1 &&
      sub < kCanChannelOutput1 + kCanOutputs)
    return CanWrite::kOutput;
  return CanWrite::kNone;
}

}  // namespace

// The same decision as Line_Send uses, made on the settings snapshot current at the call.
bool CQuorvan_CAND::For_Line(const TelegramRecord& tgm) const {
  return can_write_kind(*Config(), tgm) != CanWrite::kNone;
}

bool CQuorvan_CAND::Line_Up() const { return m_link_open.load(); }

LineSend CQuorvan_CAND::Line_Send(const TelegramRecord& tgm) {
  // Without an open link the telegram is reported as waiting for it rather than as failed.
  if (!m_link_open.load() || !m_link || !m_link->IsOpen()) return LineSend::kNoLink;
  bool sent = true;
  switch (can_write_kind(*Config(), tgm)) {
    case CanWrite::kInterServer:
      sent = Inter_Svr_Send(tgm);
      break;
    case CanWrite::kOutput:
      sent = Set_Output(tgm.dst_addr[1], tgm.dst_addr[2] - kCanChannelOutput1, tgm);
      break;
    case CanWrite::kNone:
      // Kept across a re-initialisation that moved its address off the
      // line.
      return LineSend::kNoTarget;
  }
  if (sent) return LineSend::kSent;
  // A link closed meanwhile is one the telegram waits for; a failed send
  // was said by Send_Frame.
  return m_link->IsOpen() ? LineSend::kFailed : LineSend::kNoLink;
}

// The image is updated before sending, so both frames carry all nine outputs, including the new
// one.
bool CQuorvan_CAND::Set_Output(int node, int output, const TelegramRecord& tgm) {
  double value = eis_decode(tgm.eis_typ, tgm.data, 0);
  if (tgm.eis_typ == EIS_6) value *= kPercentToByte;
  // Out of range saturates: 300 is full output, not 44.
  const uint8_t byte = qv::saturate_cast<uint8_t>(value);
  {
    std::lock_guard<std::mutex> lock(m_image_lock);
    m_nodes[node].outputs[output] = byte;
  }
  return Send_Outputs(node);
}

// The outputs are copied under the lock and sent after it, so the pacing pause in Send_Frame never
// holds m_image_lock.
bool CQuorvan_CAND::Send_Outputs(int node) {
  uint8_t outputs[kCanOutputs];
  {
    std::lock_guard<std::mutex> lock(m_image_lock);
    std::memcpy(outputs, m_nodes[node].outputs, sizeof outputs);
  }
  // The second frame goes even when the first failed.
  const bool first = Send_Frame(can_outputs_frame(node, outputs)) == 0;
  const bool second = Send_Frame(can_output9_frame(node, outputs)) == 0;
  return first && second;
}

void CQuorvan_CAND::Thread_Cycle() {
  CQuorvan_DAEMOND::Thread_Cycle();
  // The flags are set by the one-second timer and handled here on the worker; Stop_Asked ends a
  // pass early, and the flag is cleared either way.
  if (m_resend.load()) {
    const int sleeptime = Config()->Sleeptime;
    const int pause = sleeptime > 0 ? sleeptime : kResendPauseMs;
    for (int n = 0; n < kCanNodes && !Stop_Asked(); ++n) {
      bool present;
      {
        std::lock_guard<std::mutex> lock(m_image_lock);
        present = m_nodes[n].present != 0;
      }
      if (!present) continue;
      Send_Outputs(n);
      Pause_After_Send(pause);
    }
    m_resend = false;
  }
  if (m_reread.load()) {
    for (int n = 0; n < kCanNodes && !Stop_Asked(); ++n) {
      // All 32 nodes are read whether present or not, so a node that answers becomes present for
      // later resends.
      SDO_Read(n, kSdoIndexClientFirst, 1);
      Pause_After_Send(kRereadPauseMs);
    }
    m_reread = false;
  }
}

void CQuorvan_CAND::Thread_OnTimer_1s() {
  bool timed_out = false;
  uint32_t remaining = 0;
  {
    std::lock_guard<std::mutex> lock(m_transfer_lock);
    // A countdown of 0 means no timer is running; at 1 this second's decrement reaches 0 and ends
    // the transfer under the same lock.
    if (m_transfer.countdown > 0 && --m_transfer.countdown == 0) {
      timed_out = true;
      abort_locked();
    }
    if (m_transfer.active) remaining = m_transfer.remaining;
  }
  if (timed_out) {
    log_printf("CAND::Thread_SDO_Segmented - error timeout\n");
    log_printf("CAND::SDO_Segmented_Abort()\n");
    Host().SendToClients(netmsg::Can_Sdo_Segmented_Timeout, 0);
  }
  // Progress goes to the clients every second while a transfer is active and has bytes left to
  // send.
  if (remaining > 0) Host().SendIntToClients(netmsg::Can_Sdo_Segmented_Progress, static_cast<int32_t>(remaining), 0);

  if (Countdown_Step(m_resend_countdown)) {
    m_resend_countdown = m_resend_period.load();
    m_resend = true;
  }
  // The re-read countdown is not reloaded here; only start() sets it again.
  if (Countdown_Step(m_reread_countdown)) m_reread = true;
}

// ---------------------------------------------------------------- SDO

bool CQuorvan_CAND::SDO_Read(int node, uint16_t index, uint8_t sub) {
  return Send_Frame(can_sdo_read_frame(node, index, sub)) == 0;
}

bool CQuorvan_CAND::SDO_Write(int node, uint16_t index, uint8_t sub, uint8_t size, const uint8_t (&data)[4],
                              bool carries_code) {
  CanFrame frame;
  // A size outside 1..4 builds nothing and is reported as a failed write without touching the bus.
  if (!can_sdo_write_frame(node, index, sub, size, data, frame)) return false;
  return Send_Frame(frame, carries_code) == 0;
}

bool CQuorvan_CAND::SDO_Write_Code(int node, uint16_t index) {
  uint8_t code[4];
  // The download code goes as four little-endian bytes to sub-index 0, and the trace hides bytes
  // 4-7.
  qv::put_u32le(code, Config()->DownloadCode);
  return SDO_Write(node, index, 0, 4, code, true);
}

void CQuorvan_CAND::Thread_ON_DATA_READ_SERVER(int32_t typ, int32_t len, const uint8_t* data, int32_t sock) {
  // A non-positive length or null data gives size 0, which the 32-byte check rejects silently.
  const std::size_t size = len > 0 && data != nullptr ? static_cast<std::size_t>(len) : 0;
  CanSdoRequest req;
  switch (typ) {
    case netmsg::Can_Sdo_Write:
      if (!parse_can_sdo_request(data, size, req)) return;
      if (SDO_Write(req.node, req.index, req.sub, req.size, req.data)) {
        Host().SendToClients(netmsg::Can_Sdo_Write_Ok, len, data, sock);
      } else {
        Host().SendToClients(netmsg::Can_Sdo_Write_Error, sock);
      }
      return;
    case netmsg::Can_Sdo_Read:
      if (!parse_can_sdo_request(data, size, req)) return;
      // A successful read sends nothing now; the node's reply later reaches the clients from
      // On_Frame.
      if (!SDO_Read(req.node, req.index, req.sub)) Host().SendToClients(netmsg::Can_Sdo_Read_Error, sock);
      return;
    case netmsg::Can_Sdo_Segmented:
      if (size > 0) SDO_Segmented_Request(data, len);
      return;
    default:
      return;
  }
}

void CQuorvan_CAND::SDO_Segmented_Request(const uint8_t* data, int32_t len) {
  CanSegmentedRequest req;
  switch (parse_can_segmented_request(data, static_cast<std::size_t>(len), req)) {
    case CanSegmentedParse::kOk:
      break;
    case CanSegmentedParse::kTooShort:
      log_printf("CAND::SDO_Segmented - request of %d bytes lacks node, index, sub-index and size\n", len);
      return;
    case CanSegmentedParse::kShortData:
      // The announced size is read again from bytes 12-15 of the message to log it beside the
      // bytes actually carried.
      log_printf_at(qv::LogPriority::kWarning, "CAND::SDO_Segmented - request announces %u data bytes but carries %d\n",
                    static_cast<unsigned>(qv::get_u32le(data + 12)),
                    len - static_cast<int32_t>(kCanSegmentedHeaderSize));
      return;
  }
  // A running transfer is ended, the node is unlocked with the code, and only after the pause,
  // which returns true on a stop, does the new transfer begin.
  SDO_Segmented_Abort();
  SDO_Write_Code(req.node, kSdoIndexDownloadUnlock);
  if (Pause_Unless_Stopped(Host().Clock(), kDownloadPauseMs)) return;
  SDO_Segmented_Start(req);
}

// The caller holds m_transfer_lock. Everything but the generation is reset, so a sender holding an
// older generation finds a mismatch and leaves a newer or ended transfer alone.
void CQuorvan_CAND::abort_locked() {
  const uint32_t generation = m_transfer.generation;
  m_transfer = Transfer{};
  m_transfer.generation = generation;
}

void CQuorvan_CAND::SDO_Segmented_Abort() {
  {
    std::lock_guard<std::mutex> lock(m_transfer_lock);
    abort_locked();
  }
  log_printf("CAND::SDO_Segmented_Abort()\n");
}

bool CQuorvan_CAND::SDO_Segmented_Start(const CanSegmentedRequest& req) {
  SDO_Segmented_Abort();
  log_printf("CAND::SDO_Segmented_Start: %d/%d\n", req.index, req.sub);
  uint32_t generation;
  {
    std::lock_guard<std::mutex> lock(m_transfer_lock);
    Transfer& t = m_transfer;
    t.active = true;
    t.node = req.node;
    t.index = req.index;
    t.sub = req.sub;
    t.remaining = req.size;
    // The bytes are copied because req.data points into the client message, which need not outlive
    // this call.
    t.data.assign(req.data, req.data + req.size);
    generation = ++t.generation;
  }
  if (Send_Frame(can_sdo_initiate_frame(req.node, req.index, req.sub, req.size)) != 0) {
    // Nothing will ever acknowledge it: end it now and tell the clients.
    log_printf("CAND::SDO_Segmented_Start - initiate not sent\n");
    SDO_Segmented_Abort();
    Host().SendToClients(netmsg::Can_Sdo_Segmented_Timeout, 0);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(m_transfer_lock);
    // Between the two locks an abort or another start may have come; the countdown is armed only
    // for the transfer this call began.
    if (m_transfer.active && m_transfer.generation == generation) m_transfer.countdown = kTransferTimeoutSeconds;
  }
  Host().SendToClients(netmsg::Can_Sdo_Segmented, 0);
  return true;
}

void CQuorvan_CAND::SDO_Segmented_Ack(int node, const CanFrame& frame) {
  enum { kNext, kFinish, kAborted } step;
  {
    std::lock_guard<std::mutex> lock(m_transfer_lock);
    // Only the node of a running transfer acknowledges it.
    if (!m_transfer.active || node != m_transfer.node) return;
    if (frame.data[0] == kSdoAbort) {
      abort_locked();
      step = kAborted;
    } else {
      // The first acknowledgement follows the initiate and, for a size above 0, asks for the first
      // segment; a transfer of 0 bytes finishes at its first acknowledgement.
      step = m_transfer.remaining > 0 ? kNext : kFinish;
    }
  }
  switch (step) {
    case kAborted:
      log_printf("CAND::SDO_Segmented - node %d aborted the transfer, code %08x\n", node,
                 static_cast<unsigned>(qv::get_u32le(frame.data + 4)));
      log_printf("CAND::SDO_Segmented_Abort()\n");
      Host().SendToClients(netmsg::Can_Sdo_Segmented_Timeout, 0);
      return;
    case kNext:
      SDO_Segmented_Next();
      return;
    case kFinish:
      SDO_Segmented_Finish();
      return;
  }
}

bool CQuorvan_CAND::SDO_Segmented_Next() {
  CanFrame segment;
  uint32_t generation;
  {
    std::lock_guard<std::mutex> lock(m_transfer_lock);
    Transfer& t = m_transfer;
    if (!t.active || t.remaining == 0) return false;
    // Example: 17 bytes go as 7, 7 and 3; the segment that empties remaining, here the 3, is the
    // last, and so is a segment of exactly 7 when 7 remain.
    const uint32_t k = t.remaining < kSdoSegmentBytes ? t.remaining : static_cast<uint32_t>(kSdoSegmentBytes);
    segment = can_sdo_segment_frame(t.node, t.toggle, t.data.data() + t.offset, k, k == t.remaining);
    t.remaining -= k;
    t.offset += k;
    generation = t.generation;
  }
  // A failed send leaves the running countdown to end the transfer.
  if (Send_Frame(segment) != 0) return false;
  std::lock_guard<std::mutex> lock(m_transfer_lock);
  if (m_transfer.active && m_transfer.generation == generation) {
    m_transfer.countdown = kTransferTimeoutSeconds;
    // The toggle flips only after a segment was actually sent, and the countdown restarts for the
    // node's next acknowledgement.
    m_transfer.toggle ^= kSdoToggle;
  }
  return true;
}

void CQuorvan_CAND::SDO_Segmented_Finish() {
  uint8_t node;
  {
    std::lock_guard<std::mutex> lock(m_transfer_lock);
    if (!m_transfer.active) return;
    // The node is taken before the reset, which clears it, and is used for the lock code after the
    // pause.
    node = m_transfer.node;
    abort_locked();
  }
  log_printf("CAND::SDO_Segmented_Abort()\n");
  qv::sleep_until_stopped(Host().Clock(), kDownloadPauseMs, m_reader.StopFlag());
  SDO_Write_Code(node, kSdoIndexDownloadLock);
  Host().SendToClients(netmsg::Can_Sdo_Segmented, 0);
}

// ---------------------------------------------------------------- inter-server

bool CQuorvan_CAND::Inter_Svr_Send(const TelegramRecord& tgm) {
  // The value is sent as a single-precision float; EIS 6 percent is scaled to the nodes' 0..255
  // range first.
  double value = eis_decode(tgm.eis_typ, tgm.data, 1);
  if (tgm.eis_typ == EIS_6) value *= kPercentToByte;
  CanInterSvrTelegram t;
  t.cmd = tgm.cmd;
  t.middle = tgm.dst_addr[1];
  t.sub = tgm.dst_addr[2];
  t.value = static_cast<float>(value);
  if (log_write(Host())) log_tgm("CAN(INTER_SVR)->", tgm);
  // The frame's identifier comes from this server's NodeId; the main group is not sent, since the
  // receiver uses its own.
  return Send_Frame(can_inter_svr_frame(Config()->NodeId, t)) == 0;
}

void CQuorvan_CAND::Inter_Svr_Receive(const CandConfig& cfg, const CanFrame& frame) {
  const CanInterSvrTelegram t = can_inter_svr_parse(frame);
  const int hg = cfg.HG;
  if (log_write(Host())) {
    const uint8_t dst[3] = {static_cast<uint8_t>(hg), t.middle, t.sub};
    uint8_t src[3];
    Host().SenderAddress(src);
    TelegramRecord trace;
    // The trace is built as EIS 9 with this server's HG, matching what is published below.
    Netvar_From_Value(trace, t.cmd, dst, src, t.value, EIS_9);
    trace.from = FROM_CAND;
    log_tgm("<-CAN(INTER_SVR)", trace);
  }
  // The telegram is traced even when Receive is 0, but it is routed only when Receive is set.
  if (cfg.Receive != 0) Publish_Value(hg, t.middle, t.sub, t.value, EIS_9, CMD_WRITE);
}
