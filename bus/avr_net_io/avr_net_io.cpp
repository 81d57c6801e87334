// CQuorvan_AVR_NET_IO: the poll of one board per cycle, the output writes
// and the board connections; see avr_net_io.h.
#include "bus/avr_net_io/avr_net_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/c_number.h"
#include "foundation/log.h"
#include "foundation/saturate.h"
#include "foundation/sockets.h"
#include "settings/settings.h"

namespace {

constexpr int kRefreshS = 10;

}  // namespace

AvrReply parse_avr_net_io_reply(const char* text, std::size_t size, double& value) {
  std::size_t i = 0;
  while (i < size && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (size - i >= 3 && std::memcmp(text + i, "NAK", 3) == 0) return AvrReply::kNak;
  // The number is read from a terminated copy: the reply need not be.
  char copy[CQuorvan_AVR_NET_IO::kReplySize + 1];
  const std::size_t n = size - i < sizeof copy - 1 ? size - i : sizeof copy - 1;
  std::memcpy(copy, text + i, n);
  copy[n] = '\0';
  const char* end = copy;
  const double v = qv::c_strtod(copy, &end);
  if (end == copy || !std::isfinite(v)) return AvrReply::kNotNumber;
  value = v;
  return AvrReply::kNumber;
}

CQuorvan_AVR_NET_IO::CQuorvan_AVR_NET_IO(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_AVR_NET_IO) {
  Use_Send_Stage({"the AVR-NET-IO boards", "the AVR-NET-IO boards"});
}

CQuorvan_AVR_NET_IO::~CQuorvan_AVR_NET_IO() { close(); }

bool CQuorvan_AVR_NET_IO::trace_on() const { return Host().Settings().m_daemon_config.AVR_NET_IO.load() != 0; }

int CQuorvan_AVR_NET_IO::start() {
  close();
  const auto config = Host().Settings().m_avr_net_io_config.Get();
  std::atomic_store(&m_config, config);
  if (config->m_use_it == 0) {
    Stay_Closed("m_use_it=0");
    return 1;
  }
  m_refresh = kRefreshS;
  std::memset(m_last_digital, 0, sizeof m_last_digital);
  std::memset(m_last_analog, 0, sizeof m_last_analog);
  m_boards.clear();
  for (const AvrNetIoUnit& u : config->units) {
    Board b;
    static_cast<AvrNetIoUnit&>(b) = u;
    m_boards.push_back(b);
  }
  {
    std::lock_guard<std::mutex> g(m_countdown_lock);
    m_countdowns.assign(m_boards.size(), 0);
  }
  m_poll_index = 0;
  // A lane of the send stage per board: one that is away holds only its
  // own writes.
  std::vector<std::string> lanes;
  for (const Board& b : m_boards) lanes.push_back(std::string("the board ") + b.tcp_addr_port);
  Use_Send_Lanes(std::move(lanes));
  return open(1, 0, "AVR_NET_IO");
}

int CQuorvan_AVR_NET_IO::close() {
  // The base cuts a connect in progress short, unless the program stops:
  // then the worker still sends the writes that wait, and may connect.
  const int result = CQuorvan_DAEMOND::close();
  for (Board& b : m_boards)
    if (b.m_sock >= 0) close_socket(b.m_sock);
  return result;
}

void CQuorvan_AVR_NET_IO::Thread_OnTimer_10ms() {
  bool due = false;
  {
    std::lock_guard<std::mutex> g(m_countdown_lock);
    for (int32_t& c : m_countdowns) {
      if (c <= 0) continue;
      c = c > 10 ? c - 10 : 0;
      due = due || c == 0;
    }
  }
  if (due) Wake_Worker();  // a board is due
}

void CQuorvan_AVR_NET_IO::Thread_OnTimer_1s() {
  CQuorvan_DAEMOND::Thread_OnTimer_1s();
  int32_t r = m_refresh.load();
  while (r > 0 && !m_refresh.compare_exchange_weak(r, r - 1)) {
  }
}

// ------------------------------------------------------------------ connections

int CQuorvan_AVR_NET_IO::connect_board(const char* addr_port, const std::atomic<bool>* cut, std::string& host) {
  const char* colon = std::strchr(addr_port, ':');
  if (colon == nullptr || colon == addr_port || colon[1] == '\0') return -1;
  host.assign(addr_port, static_cast<std::size_t>(colon - addr_port));
  const int port = qv::c_atoi(colon + 1);
  sockaddr_in to{};
  if (port <= 0 || port > 65535 || !qv::net_address(host.c_str(), port, to)) return -1;

  log_printf("AVR_NET_IO::try connect to: %s ...\n", host.c_str());
  qv::NetError err;
  const int fd = qv::net_tcp_connect(nullptr, to, kConnectTimeoutMs, cut, &err);
  if (fd < 0) {
    if (std::strcmp(err.call, "socket") == 0) {
      log_printf("AVR_NET_IO::socket_open error\n");
    } else {
      log_printf("AVR_NET_IO::try connect to: %s ... not connected\n", host.c_str());
    }
    return -1;
  }
  qv::net_set_nodelay(nullptr, fd);
  log_printf("AVR_NET_IO::try connect to: %s ... OK\n", host.c_str());
  return fd;
}

bool CQuorvan_AVR_NET_IO::try_connect(Board& board) {
  std::string host;
  const int fd = connect_board(board.tcp_addr_port, &Cut_Short_Flag(), host);
  if (fd < 0) return false;
  board.m_sock = fd;
  // A board given by the host alone shares this connection.
  for (Board& b : m_boards)
    if (&b != &board && host == b.tcp_addr_port) b.m_sock = fd;
  return true;
}

void CQuorvan_AVR_NET_IO::close_socket(int fd) {
  if (fd < 0) return;
  ::close(fd);
  // Every board that shares it lets go, so none uses the number again or
  // closes it a second time.
  for (Board& b : m_boards)
    if (b.m_sock == fd) b.m_sock = -1;
}

bool CQuorvan_AVR_NET_IO::send_command(int fd, const char* text) const {
  const std::size_t size = std::strlen(text);
  if (trace_on()) log_printf("AVR_NET_IO->: %s", text);
  if (::send(fd, text, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size)) return true;
  log_printf("AVR_NET_IO::mod_write_data_tcp - send timeout\n");
  return false;
}

int CQuorvan_AVR_NET_IO::read_reply(int fd, char (&buffer)[kReplySize + 1], qv::WakeEvent* cut) const {
  ssize_t n = -1;
  if (cut == nullptr) {
    qv::net_set_timeouts(nullptr, fd, kReplyTimeoutMs, -1);
    n = ::recv(fd, buffer, kReplySize, 0);
  } else if (qv::net_wait_readable(fd, kReplyTimeoutMs, *cut) == 1) {
    n = ::recv(fd, buffer, kReplySize, 0);
  }
  if (n <= 0) {
    log_printf("AVR_NET_IO::modb_read_tcp - error read data\n");
    return -1;
  }
  buffer[n] = '\0';
  if (trace_on()) log_printf("<-AVR_NET_IO: %s", buffer);
  return static_cast<int>(n);
}

int CQuorvan_AVR_NET_IO::mod_write_data_tcp(Board& board, const char* text) {
  if (board.m_sock < 0) return -1;
  if (!send_command(board.m_sock, text)) {
    close_socket(board.m_sock);
    return -1;
  }
  return static_cast<int>(std::strlen(text));
}

int CQuorvan_AVR_NET_IO::modb_read_tcp(Board& board, char (&buffer)[kReplySize + 1]) {
  if (board.m_sock < 0) return -1;
  const int n = read_reply(board.m_sock, buffer, nullptr);
  if (n < 0) close_socket(board.m_sock);
  return n;
}

bool CQuorvan_AVR_NET_IO::command(Board& board, const char* text, char (&reply)[kReplySize + 1]) {
  return mod_write_data_tcp(board, text) >= 0 && modb_read_tcp(board, reply) >= 0;
}

// ------------------------------------------------------------------ poll

void CQuorvan_AVR_NET_IO::publish(const EibUnit& unit, int j) {
  if (unit.Eis_Typ == 0) return;
  uint8_t src[3];
  Host().SenderAddress(src);
  TelegramRecord t;
  EibUnit_To_Netvar(t, unit, CMD_WRITE, src);
  t.dst_addr[2] = static_cast<uint8_t>(t.dst_addr[2] + j);
  Route(t);
}

bool CQuorvan_AVR_NET_IO::any_due(const std::vector<bool>& held) {
  std::lock_guard<std::mutex> g(m_countdown_lock);
  for (std::size_t i = 0; i < m_boards.size() && i < m_countdowns.size(); ++i)
    if (m_boards[i].read_interval >= 0 && m_countdowns[i] <= 0 && !held[i]) return true;
  return false;
}

void CQuorvan_AVR_NET_IO::advance() {
  if (++m_poll_index >= m_boards.size()) m_poll_index = 0;
}

void CQuorvan_AVR_NET_IO::Thread_Cycle() {
  // The base's pause: writes that wait for the boards go on in the next
  // pass, and the polls take their turns between them.
  if (m_boards.empty()) {
    CQuorvan_DAEMOND::Thread_Cycle();  // nothing to poll until the next start
    return;
  }
  std::size_t due = m_boards.size();
  // A board that is away is polled again once its lane's hold-off is over,
  // or once the try apart from the worker has heard from it.
  std::vector<bool> held(m_boards.size());
  for (std::size_t i = 0; i < held.size(); ++i) held[i] = Lane_Held(i);
  {
    std::lock_guard<std::mutex> g(m_countdown_lock);
    for (std::size_t i = m_poll_index; i < m_boards.size(); ++i) {
      if (m_boards[i].read_interval < 0 || m_countdowns[i] > 0 || held[i]) continue;
      due = i;
      m_countdowns[i] = m_boards[i].read_interval;
      break;
    }
  }
  if (due == m_boards.size()) {
    // The 10 ms tick makes boards due and wakes the worker; until then
    // there is nothing to do. A board that became due while this pass
    // looked further on is taken by the next pass.
    m_poll_index = 0;
    if (any_due(held)) return;
    // A board held off is polled again when its hold-off is over (or, tried
    // apart, when the try wakes the worker).
    m_held = false;
    for (std::size_t i = 0; i < held.size(); ++i) m_held = m_held || (held[i] && m_boards[i].read_interval >= 0);
    CQuorvan_DAEMOND::Thread_Cycle();
    return;
  }
  m_poll_index = due;
  Board& board = m_boards[due];
  if (board.tcp_addr_port[0] != '\0' && board.m_sock < 0 && !try_connect(board)) {
    // Its polls wait as long as its writes: its lane's hold-off.
    Lane_Away(due);
    advance();
    return;
  }

  // One input: false when the command failed (the cycle ends there), else
  // whether the board gave a number.
  bool has_value = false;
  double v = 0;
  auto read_input = [&](const char* name, int j) {
    char text[32];
    char reply[kReplySize + 1];
    std::snprintf(text, sizeof text, "%s %d\r\n", name, j + 1);
    if (!command(board, text, reply)) return false;
    const AvrReply r = parse_avr_net_io_reply(reply, std::strlen(reply), v);
    if (r == AvrReply::kNotNumber) log_printf("AVR_NET_IO::%s %d - not a number: %.20s\n", name, j + 1, reply);
    has_value = r == AvrReply::kNumber;  // a NAK leaves the input as it was
    return true;
  };
  for (int j = 0; j < 4; ++j) {
    if (!read_input("GETPORT", j)) {
      Lane_Away(due);
      return;
    }
    // It answers: what waits for it goes now.
    if (j == 0) Lane_Back(due);
    if (!has_value) continue;
    v = static_cast<double>(qv::saturate_cast<int>(v));
    if (v != m_last_digital[j]) {
      EibUnit_Set_Value(board.Eib_Unit_Digital_In, v);
      publish(board.Eib_Unit_Digital_In, j);
      m_last_digital[j] = v;
    }
  }
  for (int j = 0; j < 4; ++j) {
    if (!read_input("GETADC", j)) {
      Lane_Away(due);
      return;
    }
    if (!has_value) continue;
    if (std::fabs(std::trunc(m_last_analog[j]) - std::trunc(v)) > 20 || m_refresh.load() <= 0) {
      EibUnit_Set_Value(board.Eib_Unit_Analog_In, v);
      publish(board.Eib_Unit_Analog_In, j);
      m_last_analog[j] = v;
    }
  }
  if (m_refresh.load() <= 0) m_refresh = kRefreshS;
  advance();
}

// ------------------------------------------------------------------ outputs

template <class Boards>
bool CQuorvan_AVR_NET_IO::find_output(const Boards& boards, const TelegramRecord& tgm, Output& found) {
  if (tgm.cmd != CMD_WRITE) return false;
  for (std::size_t b = 0; b < boards.size(); ++b) {
    const EibUnit& out = boards[b].Eib_Unit_Digital_Out;
    for (int i = 0; i < 8; ++i) {
      if (tgm.dst_addr[0] == out.Addr_Write[0] && tgm.dst_addr[1] == out.Addr_Write[1] &&
          tgm.dst_addr[2] == static_cast<uint8_t>(out.Addr_Write[2] + i)) {
        found = Output{b, i};
        return true;
      }
    }
  }
  return false;
}

bool CQuorvan_AVR_NET_IO::For_Line(const TelegramRecord& tgm) const {
  Output o;
  return find_output(std::atomic_load(&m_config)->units, tgm, o);
}

std::size_t CQuorvan_AVR_NET_IO::Line_Lane(const TelegramRecord& tgm) const {
  Output o;
  return find_output(std::atomic_load(&m_config)->units, tgm, o) ? o.board : 0;
}

LineSend CQuorvan_AVR_NET_IO::Line_Send(const TelegramRecord& tgm) {
  Output o;
  // Kept across a re-initialisation that took its board away.
  if (!find_output(m_boards, tgm, o)) return LineSend::kNoTarget;
  Board& board = m_boards[o.board];
  // A board that cannot be reached or does not answer is away: its lane
  // holds the write, and the next after the stage's hold-off.
  if (board.m_sock < 0 && (board.tcp_addr_port[0] == '\0' || !try_connect(board))) return LineSend::kNoLink;
  std::memcpy(board.Eib_Unit_Digital_Out.Value, tgm.data, sizeof board.Eib_Unit_Digital_Out.Value);
  char reply[kReplySize + 1];
  return command(board, setport(board, o.index, tgm).c_str(), reply) ? LineSend::kSent : LineSend::kNoLink;
}

std::string CQuorvan_AVR_NET_IO::setport(const AvrNetIoUnit& board, int o, const TelegramRecord& tgm) {
  EibUnit out = board.Eib_Unit_Digital_Out;
  std::memcpy(out.Value, tgm.data, sizeof out.Value);
  char text[48];
  std::snprintf(text, sizeof text, "SETPORT %d.%d\r\n", o + 1, qv::saturate_cast<int>(EibUnit_Get_Value(out)));
  return text;
}

bool CQuorvan_AVR_NET_IO::Tries_Lane_Apart(std::size_t lane) const {
  const auto config = std::atomic_load(&m_config);
  return lane < config->units.size() && std::strchr(config->units[lane].tcp_addr_port, ':') != nullptr;
}

LineSend CQuorvan_AVR_NET_IO::Try_Lane(std::size_t lane, const TelegramRecord* tgm, const CSendStage::TryCut& cut) {
  // The boards as the settings give them: the worker's own copies change
  // while this runs.
  const auto config = std::atomic_load(&m_config);
  if (lane >= config->units.size()) return LineSend::kNoTarget;
  const AvrNetIoUnit& board = config->units[lane];
  std::string text = "GETPORT 1\r\n";  // what its poll asks first
  if (tgm != nullptr) {
    Output o;
    if (!find_output(config->units, *tgm, o) || o.board != lane) return LineSend::kNoTarget;
    text = setport(board, o.index, *tgm);
  }
  std::string host;
  const int fd = connect_board(board.tcp_addr_port, &cut.stop, host);
  if (fd < 0) return LineSend::kNoLink;
  char reply[kReplySize + 1];
  const bool answered = send_command(fd, text.c_str()) && read_reply(fd, reply, &cut.wake) > 0;
  ::close(fd);
  return answered ? LineSend::kSent : LineSend::kNoLink;
}
