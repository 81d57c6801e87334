// The CAN daemon: serves up to 32 I/O nodes on the board's CAN link. Their
// inputs become telegrams on BaseAddrHG/n/1..19, written telegrams for
// BaseAddrHG/n/11..19 become output frames, panels read and write node
// objects with SDO requests (810-815) and download blocks into a node with
// a segmented SDO transfer (800-803), and a second server on the same bus
// exchanges telegrams through frames on 0x600 + NodeId. Its start opens it
// as "CAND" when "UseCand" is set.
//
// The written telegrams go through the daemon base's send stage: while the
// link is not open (no CAN interface at the start) they wait for the next
// start that opens it, a re-initialisation keeps them, and the program's
// stop sends them within its bound and counts the rest.
//
// The bus is heard through a re-initialisation and the module's own
// restart: the close leaves the link open and its reader reading, and what
// the nodes send meanwhile is routed, to wait with every other write until
// the daemons run again. The start after it keeps the link when it names
// the same one and the link has not failed; a link for another interface,
// or one that could not be opened or failed, is opened anew, and once it is
// open one log line says how long the bus was not listened to. The
// program's stop and a start that leaves the daemon closed close the link.
//
// A link that fails under the reader is closed at once, so that writes wait
// for it, and the reader opens it anew after the drivers' reopen pause,
// until it is open again or a start or the stop takes it over. Its failures
// are said once a minute with the count of the others; once it receives
// again one line says how long the bus was not listened to and how many
// failures went unsaid.
//
// Threads: the worker (panel requests, written telegrams, the cyclic resend
// and re-read), the reader (received frames: publishing, the download's
// segments and its finishing steps) and the tick thread (the download's
// time-out and progress, the resend and re-read countdowns). The node
// images and the transfer state each have their own lock; frames go out
// from worker and reader over the one link, which sends whole frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bus/can/can_frames.h"
#include "foundation/can_link.h"
#include "foundation/client_messages.h"
#include "foundation/daemon.h"
#include "foundation/drop_log.h"
#include "foundation/reader_thread.h"
#include "foundation/reopen_back_off.h"
#include "foundation/wake_event.h"
#include "settings/bus_files.h"

class CPlatform;

// The link a start names: the interface it is opened on (in a test, with
// the loopback bus behind it), or none while the daemon is off. Two starts
// that name the same link share it. No key of the daemon's file bears on
// the link: every frame on the bus reaches the reader whatever they say.
struct CandLink {
  std::string interface;  // empty: none
  const CCanLoopbackBus* loopback = nullptr;

  bool operator==(const CandLink& o) const { return interface == o.interface && loopback == o.loopback; }
  bool operator!=(const CandLink& o) const { return !(*this == o); }
};
CandLink Cand_Link_Of(const CandConfig& cfg, const CPlatform& platform);

class CQuorvan_CAND : public CQuorvan_DAEMOND {
 public:
  // A download's time-out: seconds without an acknowledgement.
  static constexpr uint16_t kTransferTimeoutSeconds = 4;
  // The nodes need this long after the unlock and before the lock write.
  static constexpr int kDownloadPauseMs = 2000;

  explicit CQuorvan_CAND(CDaemonHost& host);
  ~CQuorvan_CAND() override;
  ClientMessageIds Served_Messages() const override { return kServed; }
  const SupervisedThread* Supervised_Thread() const override { return &kSupervised; }
  // close; then, when "UseCand" is set, open with telegrams and client
  // messages as "CAND". The link open since the last start stays when it is
  // the one named now and has not failed; otherwise it is closed here and
  // the worker's Thread_Init opens it anew.
  int start() override;
  void Thread_ON_DATA_READ_SERVER(int32_t typ, int32_t len, const uint8_t* data, int32_t sock) override;
  void Thread_Init() override;
  void Thread_Cycle() override;
  // Log label "Thread_SDO_Segmented".
  void Thread_OnTimer_1s() override;

 protected:
  // The send stage's line: output writes and inter-server telegrams.
  bool For_Line(const TelegramRecord& tgm) const override;
  LineSend Line_Send(const TelegramRecord& tgm) override;
  bool Line_Up() const override;
  // After the worker, which at the program's stop sends what waits on the
  // link: the reader stops and the link closes. A re-initialisation or a
  // restart leaves both, and the start after it decides.
  bool Held_At_Stop() override;

 private:
  struct NodeRecord {
    int present = 0;  // an SDO frame of the node has been seen
    uint8_t outputs[kCanOutputs] = {};
    uint8_t input_bits[2] = {};
    double analog[8] = {};
    double analog_words[8] = {};  // object 0x2510, sub-indexes 1..8
  };
  struct Transfer {
    bool active = false;  // from the initiate until its end
    uint32_t remaining = 0;
    uint8_t node = 0;
    uint16_t index = 0;
    uint8_t sub = 0;
    std::vector<uint8_t> data;
    uint32_t offset = 0;
    uint16_t countdown = 0;  // 1-s ticks, 0 = not armed
    uint8_t toggle = 0;      // 0 or 0x10
    uint32_t generation = 0;  // counts the transfers; kept by an abort
  };

  int Thread_Socket_Open();
  // `say` false: without its line (a reader's after a failure that went
  // unsaid).
  void Thread_Socket_Close(bool say = true);
  // Opens the link on the interface the start named; `say` false leaves
  // out the lines of the close and the open but a failure's. The failure of
  // a reader's try is said once a minute.
  bool Open_Link(bool say, bool reader);
  // The failure of an opening, as `fmt` says it.
  void Open_Failed(bool reader, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  // On the reader, after a failure of the open link (`said`: its line was
  // said): closes it and opens it anew, at once after its first failure
  // since it received and then one reopen pause after each try, until it
  // is open or the reader is stopped.
  void Reopen_Failed_Link(bool said);
  // The line of a link opened anew: the bus was not listened to from
  // since_ms to opened_ms, with the link's failures that went unsaid.
  void Say_Unheard(int64_t since_ms, int64_t opened_ms, const char* why);
  // Stops the reader and closes the link; nothing open is left named.
  void close_link();
  // The settings of this run, on any thread: the reader reads them across
  // a start.
  std::shared_ptr<const CandConfig> Config() const { return std::atomic_load(&m_config); }
  void thread_can_read();
  // 1 a frame, 0 woken without one, -1 the link is closed or failed
  // (`said`: its failure line was said).
  int Recv_Frame(CanFrame& frame, bool& said);
  int Send_Frame(const CanFrame& frame, bool carries_code = false);
  void Trace_Frame(const char* prefix, const CanFrame& frame, bool carries_code = false) const;
  void On_Frame(const CanFrame& frame);
  void Publish_Value(int main, int middle, int sub, double value, unsigned eis, uint8_t cmd);
  // Publishes a changed or unchanged image value as the release does.
  void Publish_Image_Value(const CandConfig& cfg, int node, int channel, double value, double previous, unsigned eis);
  // Both send the node's frames; false when one could not be sent.
  bool Set_Output(int node, int output, const TelegramRecord& tgm);
  bool Send_Outputs(int node);
  bool SDO_Read(int node, uint16_t index, uint8_t sub);
  bool SDO_Write(int node, uint16_t index, uint8_t sub, uint8_t size, const uint8_t (&data)[4],
                 bool carries_code = false);
  bool SDO_Write_Code(int node, uint16_t index);
  void SDO_Segmented_Request(const uint8_t* data, int32_t len);
  bool SDO_Segmented_Start(const CanSegmentedRequest& request);
  void SDO_Segmented_Ack(int node, const CanFrame& frame);
  bool SDO_Segmented_Next();
  void SDO_Segmented_Finish();
  void SDO_Segmented_Abort();
  void abort_locked();
  bool Inter_Svr_Send(const TelegramRecord& tgm);
  void Inter_Svr_Receive(const CandConfig& cfg, const CanFrame& frame);

  static constexpr int32_t kServed[] = {netmsg::Can_Sdo_Segmented, netmsg::Can_Sdo_Segmented_Progress, netmsg::Can_Sdo_Segmented_Timeout, netmsg::Can_Sdo_Write, netmsg::Can_Sdo_Write_Ok, netmsg::Can_Sdo_Write_Error, netmsg::Can_Sdo_Read, netmsg::Can_Sdo_Read_Ok, netmsg::Can_Sdo_Read_Error};
  static constexpr SupervisedThread kSupervised{"CAN", WatchdogSwitch::Can};

  // The settings of this run; replaced only by start, atomically: the
  // routing thread and the reader read them through Config().
  std::shared_ptr<const CandConfig> m_config = std::make_shared<const CandConfig>();
  // The link, kept across a close that a start follows; a fresh one when
  // start opens it anew, opened by the worker's Thread_Init.
  std::unique_ptr<CCanLink> m_link;
  // The link the start named for m_link (none once it is closed); written
  // by start and close_link, read by Thread_Init after the start.
  CandLink m_line;
  // The link is open, for Line_Up on any thread.
  std::atomic<bool> m_link_open{false};
  // The reader's receive failed (the host's monotonic ms of the first
  // failure, 0 while it receives): the reader opens the link anew, and so
  // does a start that comes first.
  std::atomic<int64_t> m_link_failed_since{0};
  // The reader's: when it last opened a failed link anew, and the pause
  // between its tries.
  int64_t m_reader_opened_ms = 0;
  qv::ReopenBackOff m_reader_reopen;
  // The link's failures under the reader: a receive, an opening anew.
  enum LinkFailure { kRecvFailed, kOpenFailed, kLinkFailures };
  qv::DropLog m_link_failures{kLinkFailures, 60000, nullptr, "failures"};
  // Since when the bus has not been listened to, for the line said once a
  // link is opened anew (0: no gap to say), and why it was.
  std::atomic<int64_t> m_unheard_since{0};
  std::atomic<const char*> m_unheard_why{""};
  qv::WakeEvent m_read_wake;  // ends the reader's pause on a stop
  qv::ReaderThread m_reader;

  std::mutex m_transfer_lock;
  Transfer m_transfer;  // guarded by m_transfer_lock

  // The tick thread's copy of ZyklSenden.
  std::atomic<int32_t> m_resend_period{0};
  std::atomic<int32_t> m_resend_countdown{0};
  std::atomic<int32_t> m_reread_countdown{0};
  std::atomic<bool> m_resend{false};
  std::atomic<bool> m_reread{false};

  std::mutex m_image_lock;
  NodeRecord m_nodes[kCanNodes];     // guarded by m_image_lock
  NodeRecord m_previous[kCanNodes];  // the values last published; same lock
};
