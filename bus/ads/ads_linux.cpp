// The ADS client over AMS/TCP; see ads_linux.h. Packets are read and built
// by ams_frames.h; this file does the connection, the reader and the
// request bookkeeping.
#include "bus/ads/ads_linux.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/log.h"
#include "foundation/sleep.h"
#include "foundation/sockets.h"
#include "settings/settings.h"

namespace {

// Reads LogAds on each call, so a change to that setting applies from the next log line on.
bool log_ads(const CDaemonHost& host) { return host.Settings().m_daemon_config.LogAds.load() != 0; }

// The poll step of receive_exact inside a packet; quiet steps of this size add up toward
// kPacketTimeoutMs.
constexpr int kPollMs = 200;
// A request waits this long at most for room in the send buffer.
constexpr int kSendWaitMs = 1000;
// A dead PLC behind a switch is noticed after 20 + 5 x 3 s at the latest.
constexpr int kKeepIdleS = 20;
constexpr int kKeepIntervalS = 5;
constexpr int kKeepCount = 3;

// The first IPv4 address of a name, as text; the text itself when it does
// not resolve.
std::string resolve(const char* host) {
  // Only IPv4 stream results are asked for, and only the first is used. If the lookup fails, the
  // name is returned unchanged for ADS_Connect to parse or reject.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string text = host;
  if (getaddrinfo(host, nullptr, &hints, &found) == 0 && found != nullptr) {
    text = qv::net_peer_text(*reinterpret_cast<const sockaddr_in*>(found->ai_addr));
  }
  if (found != nullptr) freeaddrinfo(found);
  return text;
}

}  // namespace

// Owns the descriptor, which is closed only when the last shared_ptr goes. While the reader or a
// worker holds its copy, the number can't be reused by another socket under it.
struct CADS_Linux::Connection {
  explicit Connection(int f) : fd(f) {}
  ~Connection() { ::close(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Wakes whoever waits on it; the descriptor stays until the last holder goes.
  void Shutdown() const { ::shutdown(fd, SHUT_RDWR); }
  const int fd;
};

// m_plc_port comes from the daemon; tests set their own.
CADS_Linux::CADS_Linux(CDaemonHost& host, const AdsConfig& config, std::vector<AdsVariable> variables, int plc_port)
    : CADS(host, config, std::move(variables)), m_config(config), m_plc_port(plc_port) {
  m_config.variables.clear();  // the base keeps the list
}

// Skips a second Dispose when the daemon already disposed the client.
CADS_Linux::~CADS_Linux() {
  if (!m_disposed.load()) Dispose();
}

// Returns a copy taken under m_conn_lock; the caller's reference keeps the Connection alive even
// if socket_close drops m_conn meanwhile.
std::shared_ptr<CADS_Linux::Connection> CADS_Linux::connection() const {
  std::lock_guard<std::mutex> lock(m_conn_lock);
  return m_conn;
}

// True exactly while m_conn is set: ADS_Connect sets it and socket_close clears it.
bool CADS_Linux::Connected() const { return connection() != nullptr; }

std::size_t CADS_Linux::PendingReads() const {
  CCriticalSection::Guard guard(m_list_lock);
  return m_pending_reads.size();
}

std::size_t CADS_Linux::Notifications() const {
  CCriticalSection::Guard guard(m_list_lock);
  return m_notifications.size();
}

// Sleeps up to ms but returns as soon as closing() is true. It recomputes the time left after each
// wake, because begin_close and Dispose wake m_close_wake early.
void CADS_Linux::wait_ms(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!closing()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    m_close_wake.Wait(static_cast<int>(left.count()));
  }
}

// Wakes all three waits: worker pauses, reply waits and the reader's wait for a connection. Each
// of them then sees closing() and leaves.
void CADS_Linux::begin_close() {
  m_closing = true;
  m_close_wake.Wake();
  m_reply_wake.Wake();
  m_connection_wake.Wake();
}

// The request methods clear the flag before sending, and the reader sets it. A false return is
// logged as a timeout only when neither a close nor a lost connection explains it.
bool CADS_Linux::wait_flag(const std::atomic<uint8_t>& flag, int ms, const char* what) {
  const auto answered = [&] { return flag.load() != 0; };
  qv::wait_for_event(m_host.Clock(), m_reply_wake, ms, [&] { return answered() || closing() || !Connected(); });
  if (answered()) return true;
  if (closing() || !Connected()) return false;
  log_printf("ADS_LINUX::%s error tiemout\n", what);
  return false;
}

// The flag is set before the wake, so a waiter woken by it finds the flag already set.
void CADS_Linux::reply_came(std::atomic<uint8_t>& flag) {
  flag = 1;
  m_reply_wake.Wake();
}

// ------------------------------------------------------------ life

void CADS_Linux::Thread_Init() {
  // Reset first ends any reader of an earlier run and clears m_closing; only then are the net ids
  // parsed, both with m_port_sps, and a fresh reader started.
  log_printf("ADS_LINUX::Thread_Init\n");
  Reset();
  const uint16_t port = static_cast<uint16_t>(m_config.m_port_sps);
  ParseAmsNetId(m_config.m_str_ams_lokal, m_addr_local, port);
  ParseAmsNetId(m_config.m_str_ams_sps, m_addr_plc, port);
  // The stop callback wakes the reader's connection wait and shuts the socket down, so a
  // receive_exact blocked with no time limit between packets returns.
  m_reader.Start("ADS_LINUX::Thread_Init", [this] { thread_read(); },
                 [this] {
                   m_connection_wake.Wake();
                   if (auto c = connection()) c->Shutdown();
                 });
  wait_ms(1000);
  log_printf("ADS_LINUX::Thread_Init ok\n");
}

void CADS_Linux::Thread_Exit() {
  log_printf("ADS_LINUX::Thread_Exit\n");
  ADS_PortClose();
}

// Clears m_closing again after ADS_PortClose so the next Cycle may connect.
void CADS_Linux::Reset() {
  m_invoke_id = 0;
  ADS_PortClose();
  m_closing = false;
}

// The order matters: begin_close makes the reader's loops and every wait return; socket_close
// drops the connection and shuts it down, releasing a blocked receive. Only then is the reader
// stopped, waited for up to 2 s and joined. m_closing is cleared last.
void CADS_Linux::ADS_PortClose() {
  log_printf("ADS_LINUX::ADS_PortClose\n");
  m_invoke_id = 0;
  m_source_port = 0;
  begin_close();
  socket_close();
  m_reader.RequestStop();
  m_reader.WaitEnd(2000);
  // The reader polls in short steps and leaves on the request: joined here,
  // so only the next Thread_Init starts one again.
  m_reader.Stop();
  m_closing = false;
  log_printf("ADS_LINUX::ADS_PortClose - OK\n");
}

// m_disposed is set before the wakes, so anything they wake already sees it.
void CADS_Linux::Dispose() {
  m_disposed = true;
  m_close_wake.Wake();
  m_reply_wake.Wake();
  ADS_PortClose();
}

// Called from the tick thread; Cycle reads and resets the count on the worker.
void CADS_Linux::OnTimer_1s() { m_seconds_since_state.fetch_add(1); }

// ------------------------------------------------------------ worker

void CADS_Linux::Cycle() {
  // Connects when there is no connection. After a connect, every kAdsBusToPlc variable gets one
  // read with no wait. Each kAdsPlcToBus or kAdsBothWays variable is read, its answer awaited, and
  // then subscribed with a wait for the subscription's answer. m_state_pending is cleared because
  // a new connection has no state request outstanding.
  if (!Connected() && !closing() && ADS_Connect() >= 0) {
    m_state_pending = 0;
    for (const AdsVariable& var : m_variables) {
      // A connection lost on the way is subscribed anew at the next connect.
      if (!Connected()) break;
      switch (var.read) {
        case kAdsBusToPlc:
          ADS_SyncReadReq(var);
          break;
        case kAdsPlcToBus:
        case kAdsBothWays:
          ADS_SyncReadReq(var);
          wait_flag(m_read_response, kResponseWaitMs, "ADS_LINUX::ADS_SyncReadReq: ");
          wait_ms(20);
          // A subscription that could not be sent drops the connection, which also drops the other
          // subscriptions made so far, and pauses 1 s before the loop goes on.
          if (ADS_AddDeviceNotificationRequest(var) < 0) {
            socket_close();
            wait_ms(1000);
          } else {
            wait_flag(m_add_response, kResponseWaitMs, "ADS_LINUX::ADS_AddDeviceNotificationRequest: ");
            wait_ms(20);
          }
          break;
        default:
          break;
      }
      if (closing()) break;
    }
  }
  // A state request goes out once the count passes 3, i.e. after about 4 ticks. At the next check,
  // an earlier request still without an answer closes the connection instead of sending another.
  if (m_seconds_since_state.load() > 3 && Connected()) {
    // Counting starts again before the request goes out: seconds the tick
    // adds while it is on its way belong to the next check.
    m_seconds_since_state = 0;
    if (m_state_pending.load() != 0 && m_state_response.load() == 0) {
      // Sends still go into a connection whose PLC is gone: only the
      // missing answer tells.
      log_printf("ADS_LINUX::ADS_ReadState - no answer, closing the connection\n");
      socket_close();
      wait_ms(1000);
    } else if (ADS_ReadState() < 0) {
      socket_close();
      wait_ms(1000);
    }
  }
  // Paces the worker at one pass per half second at least, cut short by a close.
  wait_ms(500);
}

// The target is ignored: every request goes to m_addr_plc. A write that could not be sent closes
// the connection, so the next Cycle connects and subscribes anew.
int CADS_Linux::WriteVar(const AdsVariable& var, const AmsAddr& /*target*/, uint32_t group, uint32_t offset,
                         uint32_t length, const uint8_t* value) {
  const int rc = ADS_SyncWriteReq(var, group, offset, length, value);
  if (rc < 0) socket_close();
  return rc;
}

// Resolves the configured name on each attempt, so a changed address is found. An empty or
// unparsable address fails without a socket. &m_closing is passed to net_tcp_connect together with
// the timeout.
int CADS_Linux::ADS_Connect() {
  log_printf("ADS_LINUX::ADS_Connect\n");
  m_source_port = 0;
  const std::string address = resolve(m_config.m_str_ip_sps);
  const char* text = address.c_str();
  sockaddr_in to{};
  const bool valid = text[0] != '\0' && qv::net_address(text, m_plc_port, to);
  log_printf("ADS_LINUX::try connect to: %s:0x%X ...\n", text, static_cast<unsigned>(m_plc_port));
  qv::NetError err;
  const int fd = valid ? qv::net_tcp_connect(nullptr, to, kConnectTimeoutMs, &m_closing, &err) : -1;
  if (fd < 0) {
    // err is filled only when a connect was tried; valid guards the strcmp. A failed socket call
    // is logged apart from a failed connect.
    if (valid && std::strcmp(err.call, "socket") == 0) {
      log_printf("ADS_LINUX::socket_open error\n");
      log_printf("ADS_LINUX::ADS_Connect - error socket_open\n");
    } else {
      log_printf("ADS_LINUX::try connect to: %s:0x%X ... ERROR\n", text, static_cast<unsigned>(m_plc_port));
    }
    return -1;
  }
  // Wrapped at once, so the early return on closing below still closes the descriptor.
  auto c = std::make_shared<Connection>(fd);
  qv::net_set_keepalive(nullptr, fd, kKeepIdleS, kKeepIntervalS, kKeepCount);
  // Requests are small and each waits for its answer: no Nagle delay.
  qv::net_set_nodelay(nullptr, fd);
  const int local_port = qv::net_local_port(fd);
  // Goes into the source port of every request header; 0 when the local port can't be read.
  m_source_port = static_cast<uint16_t>(local_port > 0 ? local_port : 0);
  if (closing()) return -1;
  {
    std::lock_guard<std::mutex> lock(m_conn_lock);
    // Published under the lock, then the reader is woken from wait_for_connection to start reading
    // it.
    m_conn = c;
  }
  m_connection_wake.Wake();
  log_printf("ADS_LINUX::try connect to: %s:0x%0X ... OK\n", text, static_cast<unsigned>(m_plc_port));
  log_printf("ADS_LINUX::ADS_Connect - OK\n");
  return fd;
}

void CADS_Linux::socket_close() { socket_close(nullptr); }

// With which set, only that connection is closed. A reader ending its dead connection can't close
// a newer one the worker made in the meantime. The swap takes m_conn away under the lock, so a
// given connection is taken and handled by only one caller.
void CADS_Linux::socket_close(const std::shared_ptr<Connection>& which) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard<std::mutex> lock(m_conn_lock);
    if (which != nullptr && m_conn != which) return;
    c.swap(m_conn);
  }
  // A worker waiting for a reply on it waits no longer.
  if (c != nullptr) m_reply_wake.Wake();
  // Nobody picks the connection up any more; its subscriptions and the
  // reads still waiting for it go with it.
  std::vector<NotificationRecord> subscriptions;
  {
    // The lists are emptied even when there was no connection. An answer arriving later finds no
    // record to match.
    CCriticalSection::Guard guard(m_list_lock);
    subscriptions.swap(m_notifications);
    m_pending_reads.clear();
  }
  if (c == nullptr) return;
  // Subscriptions are deleted over the connection being closed, before its shutdown. The first
  // send that fails ends the loop.
  for (const NotificationRecord& rec : subscriptions) {
    if (ADS_DeleteDeviceNotification(*c, rec) < 0) break;
  }
  if (log_ads(m_host)) log_printf("ADS_LINUX::socket_close %d\n", c->fd);
  c->Shutdown();
}

// ------------------------------------------------------------ requests

int CADS_Linux::socket_write(Connection& c, const uint8_t* packet, std::size_t size) {
  if (c.fd < 1) return -1;
  if (log_ads(m_host)) log_printf("ADS_LINUX::socket_write, sd: %d, size %d \n", c.fd, static_cast<int>(size));
  bool sent;
  {
    std::lock_guard<std::mutex> lock(m_send_lock);
    sent = qv::net_send_all(c.fd, packet, size, kSendWaitMs);
  }
  if (!sent) {
    log_printf("ADS_LINUX::socket_write, error - size: %d. written: %d\n", static_cast<int>(size), -1);
    return -1;
  }
  return static_cast<int>(size);
}

// The header is filled at send time, so it carries the source port of the current connection.
int CADS_Linux::send_packet(Connection& c, uint16_t command, uint32_t invoke, const uint8_t* data, std::size_t n) {
  AmsHeader head;
  head.target = m_addr_plc;
  head.source = m_addr_local;
  head.source.port = m_source_port.load();
  head.command = command;
  head.state_flags = kAmsStateRequest;
  head.invoke_id = invoke;
  uint8_t packet[kAdsPacketSize];
  const std::size_t size = ams_build_packet(head, data, n, packet);
  return socket_write(c, packet, size);
}

// The pending read is registered before the packet goes out, so an answer the reader gets at once
// finds its record. A failed send takes the record out again by invoke id.
int CADS_Linux::ADS_SyncReadReq(const AdsVariable& var) {
  const std::shared_ptr<Connection> c = connection();
  if (c == nullptr) return -1;
  m_read_response = 0;
  const uint32_t invoke = m_invoke_id.fetch_add(1);
  const uint32_t length = static_cast<uint32_t>(var.bytesize);
  {
    CCriticalSection::Guard guard(m_list_lock);
    m_pending_reads.push_back({var.group, var.offset, length, &var, invoke});
  }
  if (log_ads(m_host)) {
    log_printf("ADS_LINUX::ADS_SyncReadReq, invokeId: %d, Name: %s, Group: %d, Offset: %d \n", static_cast<int>(invoke),
               var.name, static_cast<int>(var.group), static_cast<int>(var.offset));
  }
  uint8_t data[12];
  ads_read_request_data(var.group, var.offset, length, data);
  const int rc = send_packet(*c, ADSSRVID_READ, invoke, data, sizeof data);
  if (rc < 0) {
    CCriticalSection::Guard guard(m_list_lock);
    m_pending_reads.erase(std::remove_if(m_pending_reads.begin(), m_pending_reads.end(),
                                         [&](const PendingRead& r) { return r.invoke_id == invoke; }),
                          m_pending_reads.end());
  }
  return rc;
}

// Writes leave no pending record; their answer only sets m_write_response. Length is checked
// against kAdsMaxWriteSize before anything else, so data never overruns.
int CADS_Linux::ADS_SyncWriteReq(const AdsVariable& var, uint32_t group, uint32_t offset, uint32_t length,
                                 const uint8_t* value) {
  if (length > kAdsMaxWriteSize) {
    log_printf("ADS_LINUX::ADS_SyncWriteReq - \"%s\": %u bytes do not fit a packet\n", var.name, length);
    return -1;
  }
  const std::shared_ptr<Connection> c = connection();
  if (c == nullptr) return -1;
  m_write_response = 0;
  const uint32_t invoke = m_invoke_id.fetch_add(1);
  if (log_ads(m_host)) {
    log_printf("ADS_LINUX::ADS_SyncWriteReq, invokeId: %d, Name: %s, Group: %d, Offset: %d \n",
               static_cast<int>(invoke), var.name, static_cast<int>(group), static_cast<int>(offset));
  }
  uint8_t data[kAdsMaxData];
  const std::size_t n = ads_write_request_data(group, offset, length, value, data);
  return send_packet(*c, ADSSRVID_WRITE, invoke, data, n);
}

// The record starts with handle 0, and ADS_AddNotificationResponse fills it in by invoke id. A
// failed send removes it again.
int CADS_Linux::ADS_AddDeviceNotificationRequest(const AdsVariable& var) {
  const std::shared_ptr<Connection> c = connection();
  if (c == nullptr) return -1;
  m_add_response = 0;
  const uint32_t invoke = m_invoke_id.fetch_add(1);
  {
    CCriticalSection::Guard guard(m_list_lock);
    m_notifications.push_back({invoke, 0, &var});
  }
  if (log_ads(m_host)) {
    log_printf("ADS_LINUX::ADS_AddDeviceNotificationRequest, Name: %s, Group: %d, Offset: %d \n", var.name,
               static_cast<int>(var.group), static_cast<int>(var.offset));
  }
  uint8_t data[40];
  ads_add_notification_data(var.group, var.offset, static_cast<uint32_t>(var.bytesize), data);
  const int rc = send_packet(*c, ADSSRVID_ADDDEVICENOTE, invoke, data, sizeof data);
  if (rc < 0) {
    log_printf("ADS_LINUX::ADS_AddDeviceNotificationRequest - Error send\n");
    CCriticalSection::Guard guard(m_list_lock);
    m_notifications.erase(std::remove_if(m_notifications.begin(), m_notifications.end(),
                                         [&](const NotificationRecord& r) { return r.invoke_id == invoke; }),
                          m_notifications.end());
  }
  return rc;
}

// Takes the connection as a parameter because socket_close has already cleared m_conn when it
// calls this. Each deletion gets its own invoke id.
int CADS_Linux::ADS_DeleteDeviceNotification(Connection& c, const NotificationRecord& rec) {
  if (log_ads(m_host)) {
    log_printf("ADS_LINUX::ADS_DeleteDeviceNotification, Name: %s, Group: %d, Offset: %d \n", rec.var->name,
               static_cast<int>(rec.var->group), static_cast<int>(rec.var->offset));
  }
  uint8_t data[4];
  ads_delete_notification_data(rec.handle, data);
  return send_packet(c, ADSSRVID_DELDEVICENOTE, m_invoke_id.fetch_add(1), data, sizeof data);
}

// The answer flag is cleared and pending set before sending, so the next state check in Cycle can
// tell a missing answer.
int CADS_Linux::ADS_ReadState() {
  const std::shared_ptr<Connection> c = connection();
  if (c == nullptr) return -1;
  m_state_response = 0;
  m_state_pending = 1;
  if (log_ads(m_host)) log_printf("ADS_LINUX::ADS_ReadState\n");
  return send_packet(*c, ADSSRVID_READSTATE, m_invoke_id.fetch_add(1), nullptr, 0);
}

// ------------------------------------------------------------ reader

void CADS_Linux::wait_for_connection(const std::shared_ptr<Connection>& old, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (closing() || m_reader.Stopping()) return;
    const std::shared_ptr<Connection> now = connection();
    if (now != nullptr && now != old) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    m_connection_wake.Wait(static_cast<int>(left.count()));
  }
}

// With no connection it waits up to 500 ms for one. A failed read closes only the connection it
// was reading, then waits up to 1 s for a different one. A nonzero AMS error code is logged, but
// the packet is still handled.
void CADS_Linux::thread_read() {
  log_printf("ADS_LINUX::thread_read - enter\n");
  uint8_t packet[kAdsPacketSize];
  std::memset(packet, 0, sizeof packet);
  while (!closing() && !m_reader.Stopping()) {
    const std::shared_ptr<Connection> c = connection();
    if (c == nullptr) {
      wait_for_connection(nullptr, 500);
      continue;
    }
    AmsHeader header;
    const int rc = ADS_ReadBytes(*c, packet, header);
    if (closing() || m_reader.Stopping()) break;
    if (rc <= 0) {
      log_printf("ADS_LINUX::ADS_ReadBytes error - rc=%d\n", rc);
      socket_close(c);
      wait_for_connection(c, 1000);
      continue;
    }
    if (header.error_code != 0) {
      log_printf_at(qv::LogPriority::kWarning, "ADS_LINUX::thread_read p_in.amsHeader.errorCode: %d\n",
                    static_cast<int>(header.error_code));
    }
    handle_packet(header, packet + kAmsHeadSize, header.data_length);
  }
  log_printf("ADS_LINUX::thread_read - leave\n");
}

// Returns the byte count. It is less than n when the peer closes or a started packet stalls, and
// -1 on a socket error, a close or a stop.
int CADS_Linux::receive_exact(Connection& c, uint8_t* out, std::size_t n, bool packet_begun) {
  std::size_t got = 0;
  int idle_ms = 0;
  while (got < n) {
    if (closing() || m_reader.Stopping()) return -1;
    // Between packets the wait has no limit: a close shuts the connection
    // down, which ends it.
    const bool inside = packet_begun || got > 0;
    // -1 waits without a limit; inside a packet each wait lasts kPollMs.
    const int ready = qv::net_wait_readable(c.fd, inside ? kPollMs : -1);
    if (ready < 0) return -1;
    if (ready == 0) {
      // Between packets the PLC may be quiet for as long as it likes;
      // inside one, the rest must follow.
      if (packet_begun || got > 0) {
        // Any byte received resets the count, so only kPacketTimeoutMs / kPollMs quiet polls in a
        // row end the packet.
        idle_ms += kPollMs;
        if (idle_ms >= kPacketTimeoutMs) return static_cast<int>(got);
      }
      continue;
    }
    const ssize_t k = ::recv(c.fd, out + got, n - got, 0);
    if (k > 0) {
      got += static_cast<std::size_t>(k);
      idle_ms = 0;
    } else if (k == 0) {
      return static_cast<int>(got);
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return -1;
    }
  }
  return static_cast<int>(got);
}

// Reads in three steps: the AMS/TCP header, the AMS header, and then data_length bytes after
// kAmsHeadSize. It returns the packet's full size, 0 when the peer closed before a new packet
// began, and -1 otherwise.
int CADS_Linux::ADS_ReadBytes(Connection& c, uint8_t (&packet)[kAdsPacketSize], AmsHeader& header) {
  int rc = receive_exact(c, packet, kAmsTcpHeaderSize, false);
  if (rc != static_cast<int>(kAmsTcpHeaderSize)) {
    if (closing() || m_reader.Stopping()) return -1;
    log_printf("ADS_LINUX::ADS_ReadBytes: rc != sizeof(AMS_TCPheader): %d\n", rc);
    // 0 (an orderly close between packets) is passed through; a header cut short becomes -1.
    return rc <= 0 ? rc : -1;
  }
  rc = receive_exact(c, packet + kAmsTcpHeaderSize, kAmsHeaderSize, true);
  if (rc != static_cast<int>(kAmsHeaderSize)) {
    if (!closing() && !m_reader.Stopping()) log_printf("ADS_LINUX::ADS_ReadBytes: rc != sizeof(AMS_Header): %d\n", rc);
    return -1;
  }
  // The length is checked before any data is read: a length larger than the buffer, or one that
  // disagrees with the AMS/TCP length, ends the connection.
  const AmsResult head = parse_ams_head(packet, kAmsHeadSize, header);
  if (head == AmsResult::kTooLong) {
    log_printf_at(qv::LogPriority::kWarning, "ADS_LINUX::ADS_ReadBytes: remaining > maxDataLen: %d\n",
                  static_cast<int>(qv::get_u32le(packet + 26)));
    return -1;
  }
  if (head != AmsResult::kOk) {
    log_printf("ADS_LINUX::ADS_ReadBytes: AMS/TCP length %u does not fit data length %u\n", qv::get_u32le(packet + 2),
               qv::get_u32le(packet + 26));
    return -1;
  }
  const std::size_t n = header.data_length;
  if (n > 0) {
    rc = receive_exact(c, packet + kAmsHeadSize, n, true);
    if (rc != static_cast<int>(n)) {
      if (!closing() && !m_reader.Stopping()) {
        log_printf("ADS_LINUX::ADS_ReadBytes: rc != p->amsHeader.dataLength: %d\n", rc);
      }
      return -1;
    }
  }
  return static_cast<int>(kAmsHeadSize + n);
}

// Acts on answers to reads, writes, state requests and subscriptions, and on notifications; the
// other known commands are only logged.
void CADS_Linux::handle_packet(const AmsHeader& header, const uint8_t* data, std::size_t size) {
  switch (header.command) {
    case ADSSRVID_READDEVICEINFO:
      if (log_ads(m_host)) log_printf("ADS_LINUX::cmdADSreadDevInfo\n");
      break;
    case ADSSRVID_READ:
      On_ADS_ReadReq(header, data, size);
      break;
    case ADSSRVID_WRITE: {
      uint32_t result = 0;
      if (parse_ads_write_response(data, size, result) != AmsResult::kOk) {
        log_printf("ADS_LINUX::cmdADSwrite - %zu bytes, not a Write response\n", size);
      } else if (log_ads(m_host)) {
        log_printf("ADS_LINUX::cmdADSwrite, invokeId: %d, Result: %d\n", static_cast<int>(header.invoke_id),
                   static_cast<int>(result));
      }
      // The waiter is woken even when the answer could not be parsed.
      reply_came(m_write_response);
      break;
    }
    // An answer that fails to parse leaves m_state_response at 0, so the next state check closes
    // the connection.
    case ADSSRVID_READSTATE: {
      AdsStateResponse state;
      if (parse_ads_state_response(data, size, state) != AmsResult::kOk) {
        log_printf("ADS_LINUX::cmdADSreadState - %zu bytes, not a ReadState response\n", size);
        break;
      }
      if (log_ads(m_host)) {
        log_printf("ADS_LINUX::cmdADSreadState\n");
        log_printf("ADS_LINUX::cmdADSreadState - ADS State: %d, Device State: %d, Result: %d\n", state.ads_state,
                   state.device_state, static_cast<int>(state.result));
      }
      reply_came(m_state_response);
      break;
    }
    case ADSSRVID_WRITECTRL:
      if (log_ads(m_host)) log_printf("ADS_LINUX::cmdADSwriteControl\n");
      break;
    case ADSSRVID_ADDDEVICENOTE:
      if (log_ads(m_host)) log_printf("ADS_LINUX::cmdADSaddDeviceNotification\n");
      ADS_AddNotificationResponse(header, data, size);
      break;
    case ADSSRVID_DELDEVICENOTE:
      if (log_ads(m_host)) log_printf("ADS_LINUX::cmdADSdeleteDeviceNotification\n");
      break;
    case ADSSRVID_DEVICENOTE:
      if (log_ads(m_host)) log_printf("ADS_LINUX::cmdADSdevNotify\n");
      On_ADS_DeviceNotification(data, size);
      break;
    case ADSSRVID_READWRITE:
      if (log_ads(m_host)) log_printf("ADS_LINUX::cmdADSreadWrite\n");
      break;
    default:
      log_printf("ADS_LINUX::unknown command; 0x%x\n", header.command);
      break;
  }
}

// Matches the answer to its pending read by invoke id and publishes the value while m_list_lock is
// held. The record is removed whether the value was published or dropped. The waiter is woken in
// every case, unmatched answers included.
void CADS_Linux::On_ADS_ReadReq(const AmsHeader& header, const uint8_t* data, std::size_t size) {
  AdsReadResponse response;
  const AmsResult parsed = parse_ads_read_response(data, size, response);
  bool found = false;
  {
    CCriticalSection::Guard guard(m_list_lock);
    auto it = std::find_if(m_pending_reads.begin(), m_pending_reads.end(),
                           [&](const PendingRead& r) { return r.invoke_id == header.invoke_id; });
    if (it != m_pending_reads.end()) {
      found = true;
      if (parsed != AmsResult::kOk) {
        log_printf("ADS_LINUX::On_ADS_ReadReq - \"%s\": %s in %zu bytes, dropped\n", it->var->name,
                   ams_result_text(parsed), size);
      } else {
        if (log_ads(m_host)) {
          log_printf("ADS_LINUX::On_ADS_ReadReq, Name: %s, Result: %d, Length: %d, Group: %d, Offset: %d \n",
                     it->var->name, static_cast<int>(response.result), static_cast<int>(response.length),
                     static_cast<int>(it->group), static_cast<int>(it->offset));
        }
        PublishVar(*it->var, response.length, response.data);
      }
      m_pending_reads.erase(it);
    }
  }
  if (!found && log_ads(m_host)) log_printf("ADS_LINUX::On_ADS_ReadReq: Read response without request\n");
  reply_came(m_read_response);
}

// Stores the handle in the record with the same invoke id, whatever the result. A handle that came
// with no record, or an answer that failed to parse, leaves the list unchanged; the waiter is
// woken either way.
void CADS_Linux::ADS_AddNotificationResponse(const AmsHeader& header, const uint8_t* data, std::size_t size) {
  AdsAddNotificationResponse response;
  if (parse_ads_add_notification_response(data, size, response) != AmsResult::kOk) {
    log_printf("ADS_LINUX::ADS_AddNotificationResponse - %zu bytes, not a response\n", size);
  } else {
    if (log_ads(m_host)) {
      // A trace of the answer: the numbers, not the words, tell a refusal.
      const bool refused = response.result != 0 || header.error_code != 0;
      log_printf_at(refused ? qv::LogPriority::kWarning : qv::LogPriority::kInfo,
                    "ADS_AddNotificationResponse - Result: %d, Handle %d, Error Code %d\n",
                    static_cast<int>(response.result), static_cast<int>(response.handle),
                    static_cast<int>(header.error_code));
    }
    CCriticalSection::Guard guard(m_list_lock);
    for (NotificationRecord& rec : m_notifications) {
      if (rec.invoke_id == header.invoke_id) {
        rec.handle = response.handle;
        break;
      }
    }
  }
  reply_came(m_add_response);
}

void CADS_Linux::On_ADS_DeviceNotification(const uint8_t* data, std::size_t size) {
  AdsNotification note;
  const AmsResult parsed = parse_ads_notification(data, size, note);
  // A notification with bad stamps is dropped as a whole; none of its samples is published.
  if (parsed == AmsResult::kBadStamps) {
    log_printf_at(qv::LogPriority::kWarning,
                  "ADS_LINUX::On_ADS_DeviceNotification - pns->legth==0(%d) || pns->stamps==0(%d) || pns->stamps > "
                  "1000(%d)\n",
                  static_cast<int>(note.length), static_cast<int>(note.stamps), static_cast<int>(note.stamps));
    return;
  }
  if (parsed != AmsResult::kOk) {
    log_printf("ADS_LINUX::On_ADS_DeviceNotification - %s in %zu bytes, dropped\n", ams_result_text(parsed), size);
    return;
  }
  // The lock is taken per sample, and each sample is matched by handle. Samples whose handle is
  // unknown, e.g. one still at 0 or dropped by socket_close, are skipped.
  for (const AdsSample& sample : note.samples) {
    CCriticalSection::Guard guard(m_list_lock);
    auto it = std::find_if(m_notifications.begin(), m_notifications.end(),
                           [&](const NotificationRecord& r) { return r.handle == sample.handle; });
    if (it == m_notifications.end()) {
      log_printf("ADS_LINUX::On_ADS_DeviceNotification - handle not found: %d\n", static_cast<int>(sample.handle));
      continue;
    }
    PublishVar(*it->var, sample.size, sample.data);
  }
}
