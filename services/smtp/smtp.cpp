// The SMTP client; see smtp.h.
#include "services/smtp/smtp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "foundation/base64.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/sockets.h"
#include "services/smtp/smtp_reply.h"
#include "services/smtp/smtp_tls.h"

namespace {

constexpr char kBoundary[] = "__MESSAGE__ID__54yg6f6h6y456345";
constexpr std::size_t kChunk = 54;       // attachment bytes per base64 line (72 characters)
constexpr std::size_t kBatchBytes = 5119;  // attachment lines are sent in batches of about this much
constexpr int kMaxReplyLines = 100;        // a reply of more lines counts as unknown
constexpr int kImplicitTlsPort = 465;     // SMTP over TLS from the first byte

// Used to keep CR and LF out of texts that go into commands and header lines, where either would
// start a new line.
bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// A null pointer becomes an empty string instead of being passed to the std::string constructor.
std::string text_or_empty(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// A descriptor the client opened itself, closed when the part is sent.
struct OwnFd {
  int fd = -1;
  // The destructor closes only a descriptor it holds, so a `continue` or a throw out of the
  // attachment loop also closes a file opened there.
  ~OwnFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The file name of a path: the text after the last '/' or '\\'.
std::string file_name_of(const std::string& path) {
  // For example, "C:\\dir\\a.txt" gives "a.txt", and a path with no separator is returned
  // unchanged.
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Appends the lines of a body line to `out`: split at every line end (CR LF,
// LF or CR alone), each piece dot-stuffed and ended with CR LF. A line end
// of the caller's thus becomes an empty line of the mail, as it reads.
void append_body_line(const std::string& line, std::string& out) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = line.find_first_of("\r\n", start);
    const std::string piece = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A leading '.' is doubled so that the server never reads a piece such as "." as the end of
    // the data. For example, ".x" goes out as "..x".
    if (!piece.empty() && piece[0] == '.') out += '.';
    out += piece;
    out += "\r\n";
    if (end == std::string::npos) return;
    start = end + 1;
    // CR LF counts as one line end, so "a\r\nb" gives the lines "a" and "b", while "a\n\nb" gives
    // "a", an empty line and "b".
    if (line[end] == '\r' && start < line.size() && line[start] == '\n') ++start;
  }
}

}  // namespace

std::string ECSmtp::Describe() const {
  std::string text = GetErrorText();
  // For example, BAD_LOGIN_PASS with the detail "server said: X" reads "Bad login or password
  // (server said: X)".
  if (!m_detail.empty()) text += " (" + m_detail + ")";
  return text;
}

bool ECSmtp::MailRefusedForGood() const {
  // These codes concern the mail's own parts or size and count as permanent whatever the server
  // replied.
  switch (m_code) {
    case UNDEF_MSG_HEADER:
    case UNDEF_MAIL_FROM:
    case UNDEF_RCPTS:
    case UNDEF_RECIPIENT_MAIL:
    case MSG_TOO_BIG:
      return true;
    case COMMAND_MAIL_FROM:
    case COMMAND_RCPT_TO:
    case COMMAND_DATA:
    case MSG_BODY_ERROR:
      // 5xx is a permanent refusal; 4xx asks to come back later.
      return m_reply >= 500 && m_reply <= 599;
    default:
      return false;
  }
}

bool ECSmtp::AccountRefusedForGood() const {
  switch (m_code) {
    case SERVER_NOT_READY:
    case COMMAND_EHLO:
    case COMMAND_STARTTLS:
    case COMMAND_AUTH_LOGIN:
    case UNDEF_XYZ_RESPONSE:
    case BAD_LOGIN_PASS:
      return m_reply >= 500 && m_reply <= 599;
    default:
      return false;
  }
}

const char* ECSmtp::ErrorText(int code) {
  switch (code) {
    case CSMTP_NO_ERROR: return "";
    case WSA_STARTUP: return "Unable to initialise winsock2";
    case WSA_VER: return "Wrong version of the winsock2";
    case WSA_SEND: return "Function send() failed";
    case WSA_RECV: return "Function recv() failed";
    case WSA_CONNECT: return "Function connect failed";
    case WSA_GETHOSTBY_NAME_ADDR: return "Unable to determine remote server";
    case WSA_INVALID_SOCKET: return "Invalid winsock2 socket";
    case WSA_HOSTNAME: return "Function hostname() failed";
    case WSA_IOCTLSOCKET: return "Function ioctlsocket() failed";
    case BAD_IPV4_ADDR: return "Improper IPv4 address";
    case UNDEF_MSG_HEADER: return "Undefined message header";
    case UNDEF_MAIL_FROM: return "Undefined mail sender";
    case UNDEF_SUBJECT: return "Undefined message subject";
    case UNDEF_RCPTS: return "Undefined at least one reciepent";
    case UNDEF_LOGIN: return "Undefined user login";
    case UNDEF_PASSWORD: return "Undefined user password";
    case UNDEF_RECIPIENT_MAIL: return "Undefined recipent mail";
    case COMMAND_MAIL_FROM: return "Server returned error after sending MAIL FROM";
    case COMMAND_EHLO: return "Server returned error after sending EHLO";
    case COMMAND_AUTH_LOGIN: return "Server returned error after sending AUTH LOGIN";
    case COMMAND_DATA: return "Server returned error after sending DATA";
    case COMMAND_QUIT: return "Server returned error after sending QUIT";
    case COMMAND_RCPT_TO: return "Server returned error after sending RCPT TO";
    case MSG_BODY_ERROR: return "Error in message body";
    case CONNECTION_CLOSED: return "Server has closed the connection";
    case SERVER_NOT_READY: return "Server is not ready";
    case SERVER_NOT_RESPONDING: return "Server not responding";
    case FILE_NOT_EXIST: return "File not exist";
    case MSG_TOO_BIG: return "Message is too big";
    case BAD_LOGIN_PASS: return "Bad login or password";
    case UNDEF_XYZ_RESPONSE: return "Undefined xyz SMTP response";
    case LACK_OF_MEMORY: return "Lack of memory";
    case TIME_ERROR: return "time() error";
    case RECVBUF_IS_EMPTY: return "RecvBuf is empty";
    case SENDBUF_IS_EMPTY: return "SendBuf is empty";
    case OUT_OF_MSG_RANGE: return "Specified line number is out of message size";
    case COMMAND_STARTTLS: return "Server returned error after sending STARTTLS";
    case STARTTLS_NOT_OFFERED: return "Server does not offer STARTTLS, nothing was sent";
    case TLS_FAILED: return "TLS handshake failed";
    default: return "Undefined error id";  // 109 and 403 have no text of their own
  }
}

CSmtp::CSmtp() = default;

CSmtp::~CSmtp() { CloseSocket(); }

// This only stores the values. They take effect at the next Transmit, when OpenServerConnection
// prepares the TLS session.
void CSmtp::SetTls(bool on, const std::string& ca_file) {
  m_tls = on;
  m_ca_file = ca_file;
}

// A port of 0 makes OpenServerConnection look the port up. `authenticate` decides whether Transmit
// sends AUTH LOGIN.
void CSmtp::SetServer(const char* host, int port, bool authenticate) {
  m_server_host = text_or_empty(host);
  m_server_port = static_cast<uint16_t>(port);
  m_authenticate = authenticate;
}

void CSmtp::SetAccountName(const char* login) { m_login = text_or_empty(login); }
void CSmtp::SetAccountPassword(const char* password) { m_password = text_or_empty(password); }
void CSmtp::SetFromName(const char* name) { m_from_name = text_or_empty(name); }
void CSmtp::SetFromAddress(const char* address) { m_from_address = text_or_empty(address); }
void CSmtp::SetReplyAddress(const char* address) { m_reply_address = text_or_empty(address); }
void CSmtp::SetSubjectLine(const char* subject) { m_subject = text_or_empty(subject); }

void CSmtp::AddToAddress(const char* address, const char* name) {
  // A null or empty address throws right away rather than when the mail is sent.
  if (address == nullptr || address[0] == '\0') throw ECSmtp(ECSmtp::UNDEF_RECIPIENT_MAIL);
  Recipient r{text_or_empty(name), address};
  // Addresses are checked for line breaks here, while recipient names are checked later by
  // CheckFields.
  if (has_line_break(r.address)) throw ECSmtp(ECSmtp::UNDEF_RECIPIENT_MAIL);
  m_to.push_back(std::move(r));
}

// Lines are stored as given. Splitting at line ends and dot-stuffing happen in SendBody.
void CSmtp::AppendBodyLine(const char* line) { m_body.push_back(text_or_empty(line)); }

// An attachment given by path is opened only in SendAttachments, and if it cannot be opened then
// it is left out without an error.
void CSmtp::AddAttachment(const char* path) { m_attachments.push_back({text_or_empty(path), nullptr}); }

void CSmtp::AddAttachment(std::shared_ptr<const MailFile> file) {
  // A null file is ignored. The path is kept only to give the part its file name.
  if (file) m_attachments.push_back({file->Path(), std::move(file)});
}

void CSmtp::CloseSocket() {
  m_session.reset();  // the session first: it writes through the socket
  if (m_sock > 0) ::close(m_sock);
  m_sock = -1;
}

// The step's deadline is capped by the end of the whole dialogue. For example, a 30 s step that
// starts 10 s before the dialogue ends gets a 10 s deadline.
int64_t CSmtp::StepDeadline(int step_ms) const {
  const int64_t end = get_mono_ms() + step_ms;
  return end < m_dialogue_end ? end : m_dialogue_end;
}

std::string CSmtp::Shown(const std::string& line) const { return smtp_shown_line(line, m_password); }

// This always throws. The detail is the last reply line, and the reply code travels with it only
// when ReceiveReply set a positive one, so a malformed reply (-1) carries 0.
void CSmtp::Refused(int error) const {
  if (m_reply.empty()) throw ECSmtp(error);
  throw ECSmtp(error, "server said: " + Shown(m_reply.back()), m_reply_code > 0 ? m_reply_code : 0);
}

bool CSmtp::ReplyOffers(const char* keyword) const {
  const std::size_t n = std::strlen(keyword);
  for (const std::string& line : m_reply) {
    // "250-STARTTLS" or "250 STARTTLS", perhaps with parameters after a blank.
    if (line.size() < 4 + n || strncasecmp(line.c_str() + 4, keyword, n) != 0) continue;
    if (line.size() == 4 + n || line[4 + n] == ' ') return true;
  }
  return false;
}

void CSmtp::StartTls() {
  // Bytes that came in plain after the server's last reply would be read
  // as if they had come through TLS: a server (or somebody on the way)
  // that sends them is not trusted.
  if (!m_recv.empty()) throw ECSmtp(ECSmtp::TLS_FAILED, "server sent data ahead of the handshake");
  // The prepared session is consumed here, so there is one handshake for each
  // OpenServerConnection, which prepares a new session each time.
  std::unique_ptr<SmtpTls> session = std::move(m_prepared);
  std::string reason;
  const SmtpTls::Result r = session->Start(m_sock, StepDeadline(m_wait_ms), reason);
  if (r == SmtpTls::Result::kTimeout) throw ECSmtp(ECSmtp::SERVER_NOT_RESPONDING);
  if (r != SmtpTls::Result::kOk) throw ECSmtp(ECSmtp::TLS_FAILED, reason);
  // The session is kept only on success. A failed one is destroyed on leaving, and m_session stays
  // null.
  m_session = std::move(session);
}

// Transmit calls this before it connects, so a bad field fails without opening any connection.
void CSmtp::CheckFields() const {
  // The texts that go into commands and header lines as they are.
  if (has_line_break(m_from_address)) throw ECSmtp(ECSmtp::UNDEF_MAIL_FROM);
  bool header_ok = !has_line_break(m_from_name) && !has_line_break(m_subject) && !has_line_break(m_reply_address);
  for (const Recipient& r : m_to) header_ok = header_ok && !has_line_break(r.name);
  if (!header_ok) throw ECSmtp(ECSmtp::UNDEF_MSG_HEADER);
}

void CSmtp::OpenServerConnection() {
  int port = m_server_port;
  // A port of 0 takes the "mail" service's port from the services database, or 25 when that lookup
  // fails.
  if (port == 0) {
    servent entry{};
    servent* found = nullptr;
    char buffer[1024];
    if (getservbyname_r("mail", "tcp", &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
      port = ntohs(static_cast<uint16_t>(found->s_port));
    } else {
      port = 25;
    }
  }
  sockaddr_in to{};
  // The host is first parsed as a dotted IPv4 address, and name resolution is the fallback.
  if (!qv::net_address(m_server_host.c_str(), port, to) || m_server_host.empty()) {
    // Not a dotted address: a host name. Nothing configured connects nowhere.
    if (m_server_host.empty()) throw ECSmtp(ECSmtp::WSA_GETHOSTBY_NAME_ADDR);
    addrinfo hints{};
    // Only IPv4 stream addresses are asked for, and only the first result is used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(m_server_host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
      throw ECSmtp(ECSmtp::WSA_GETHOSTBY_NAME_ADDR);
    }
    std::memcpy(&to, list->ai_addr, sizeof to);
    to.sin_port = htons(static_cast<uint16_t>(port));
    freeaddrinfo(list);
  }
  // The trusted certificates load before the dialogue and its waits begin:
  // the system's store takes seconds on a slow board, and they are not the
  // server's.
  if (m_tls) {
    m_prepared = std::make_unique<SmtpTls>();
    std::string reason;
    if (m_prepared->Prepare(m_server_host, m_ca_file, reason) != SmtpTls::Result::kOk)
      throw ECSmtp(ECSmtp::TLS_FAILED, reason);
  }
  // The dialogue clock starts here, after the certificates have loaded. It covers the connect and
  // every later read and write, and each step is also limited to m_wait_ms.
  m_dialogue_end = get_mono_ms() + m_dialogue_ms;
  qv::NetError err;
  const int64_t left = StepDeadline(m_wait_ms) - get_mono_ms();
  // The timeout is at least 1 ms, so the connect never gets a zero or negative wait.
  const int fd = qv::net_tcp_connect(nullptr, to, left > 0 ? static_cast<int>(left) : 1, nullptr, &err);
  if (fd >= 0) {
    m_sock = fd;
    // On port 465 the handshake starts right after the connect. With TLS on any other port,
    // Transmit upgrades through STARTTLS after EHLO.
    if (m_tls && port == kImplicitTlsPort) StartTls();
    return;
  }
  // The failing system call chosen by net_tcp_connect selects the error code, and a timeout is
  // told apart only through ETIMEDOUT.
  const std::string call = err.call;
  if (call == "socket") throw ECSmtp(ECSmtp::WSA_INVALID_SOCKET);
  if (call == "fcntl") throw ECSmtp(ECSmtp::WSA_IOCTLSOCKET);
  if (call == "poll") throw ECSmtp(ECSmtp::WSA_SELECT);
  if (err.code == ETIMEDOUT) throw ECSmtp(ECSmtp::SELECT_TIMEOUT);
  throw ECSmtp(ECSmtp::WSA_CONNECT);
}

int CSmtp::ReceiveReply() {
  int code = -1;
  bool well_formed = true;
  m_reply.clear();
  m_reply_code = -1;
  // One deadline for the whole reply, however many lines it has.
  const int64_t deadline = StepDeadline(m_wait_ms);
  for (int lines = 0;; ++lines) {
    std::size_t line_len = 0;
    std::size_t used = 0;
    for (;;) {
      const auto* data = reinterpret_cast<const uint8_t*>(m_recv.data());
      // Bytes after the line stay in m_recv for the next line or reply. More is read only when no
      // complete line is buffered.
      const SmtpTakeResult r = smtp_take_line(data, m_recv.size(), line_len, used);
      if (r == SmtpTakeResult::kLine) break;
      // A line that grows too long for smtp_take_line throws LACK_OF_MEMORY instead of reading on.
      if (r == SmtpTakeResult::kTooLong) throw ECSmtp(ECSmtp::LACK_OF_MEMORY);
      char buffer[4096];
      std::size_t got = 0;
      if (m_session) {
        const SmtpTls::Result t = m_session->Read(buffer, sizeof buffer, got, deadline);
        if (t == SmtpTls::Result::kTimeout) throw ECSmtp(ECSmtp::SERVER_NOT_RESPONDING);
        if (t == SmtpTls::Result::kClosed) throw ECSmtp(ECSmtp::CONNECTION_CLOSED);
        if (t != SmtpTls::Result::kOk) throw ECSmtp(ECSmtp::WSA_RECV);
      } else {
        const int64_t left = deadline - get_mono_ms();
        if (left <= 0) throw ECSmtp(ECSmtp::SERVER_NOT_RESPONDING);
        const int ready = qv::net_wait_readable(m_sock, static_cast<int>(left));
        if (ready < 0) throw ECSmtp(ECSmtp::WSA_SELECT);
        // When nothing is readable yet, the loop goes round again, and the deadline check above
        // throws once the deadline has passed.
        if (ready == 0) continue;
        const ssize_t n = ::recv(m_sock, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) throw ECSmtp(ECSmtp::CONNECTION_CLOSED);
        if (n < 0) {
          // An interrupted or not-yet-ready recv is retried within the same deadline.
          if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
          throw ECSmtp(ECSmtp::WSA_RECV);
        }
        got = static_cast<std::size_t>(n);
      }
      m_recv.append(buffer, got);
    }
    m_reply.push_back(m_recv.substr(0, line_len));
    // This removes the line together with its line end (`used` bytes), and the reply keeps only
    // the text.
    m_recv.erase(0, used);
    const std::string& line = m_reply.back();
    // The server's text goes into the log as a line of ours, stamped and
    // tagged, never as a line of its own.
    log_printf("SMTP::server said: %s\n", Shown(line).c_str());

    SmtpReplyLine parsed;
    if (parse_smtp_reply_line(reinterpret_cast<const uint8_t*>(line.data()), line.size(), parsed) !=
        SmtpLineResult::kOk) {
      return -1;  // nothing after a line that is not a reply line can be trusted
    }
    // A multi-line reply whose lines carry different codes is read to its end but returns -1. For
    // example, "250-a" followed by "251 b" gives -1.
    if (code >= 0 && parsed.code != code) well_formed = false;
    code = parsed.code;
    if (parsed.last) {
      m_reply_code = well_formed ? code : -1;
      return m_reply_code;
    }
    // A reply that still has no final line after 100 lines returns -1, and the lines still
    // buffered are left unread.
    if (lines + 1 >= kMaxReplyLines) return -1;
  }
}

void CSmtp::SendData(const std::string& text) {
  // One deadline covers the whole text, however long it is.
  const int64_t deadline = StepDeadline(m_wait_ms);
  if (m_session) {
    const SmtpTls::Result t = m_session->Write(text.data(), text.size(), deadline);
    if (t == SmtpTls::Result::kOk) return;
    throw ECSmtp(t == SmtpTls::Result::kTimeout ? ECSmtp::SERVER_NOT_RESPONDING : ECSmtp::WSA_SEND);
  }
  const int64_t left = deadline - get_mono_ms();
  // When the deadline has already passed, nothing is sent and the code goes straight to
  // classifying the failure.
  if (left > 0 && qv::net_send_all(m_sock, text.data(), text.size(), static_cast<int>(left))) return;
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(m_sock, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
  pollfd p{m_sock, POLLOUT, 0};
  // A pending socket error, or POLLERR or POLLHUP, counts as a broken connection (WSA_SEND).
  // Otherwise the failure is taken as a server too slow to take the data.
  const bool broken = so_error != 0 || (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0);
  throw ECSmtp(broken ? ECSmtp::WSA_SEND : ECSmtp::SERVER_NOT_RESPONDING);
}

void CSmtp::SendExpect(const std::string& text, int code, int error) {
  SendData(text);
  // Any other code refuses, including -1 for a malformed or overlong reply.
  if (ReceiveReply() != code) Refused(error);
}

std::string CSmtp::GetOwnHostName() const {
  char name[256];
  if (::gethostname(name, sizeof name) != 0) throw ECSmtp(ECSmtp::WSA_HOSTNAME);
  // gethostname need not end a truncated name with NUL, so the last byte is set to NUL here.
  name[sizeof name - 1] = '\0';
  return name;
}

std::string CSmtp::ComposeHeader() const {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The same checks run again in Transmit before MAIL FROM and RCPT TO.
  if (m_to.empty()) throw ECSmtp(ECSmtp::UNDEF_RCPTS);
  if (m_from_address.empty()) throw ECSmtp(ECSmtp::UNDEF_MAIL_FROM);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &tm) == nullptr) throw ECSmtp(ECSmtp::TIME_ERROR);

  std::string h;
  char date[96];
  std::snprintf(date, sizeof date, "Date: %d %s %d %d:%d:%d\r\n", tm.tm_mday, kMonths[tm.tm_mon % 12],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  h += date;
  h += "From: " + m_from_name + " <" + m_from_address + ">\r\n";
  if (!m_reply_address.empty()) h += "Reply-To: " + m_reply_address + "\r\n";
  h += "X-Priority: 3 (Normal)\r\n";
  h += "To: ";
  for (std::size_t i = 0; i < m_to.size(); ++i) {
    if (i > 0) h += ",";
    h += m_to[i].name + "<" + m_to[i].address + ">";
  }
  h += "\r\n";
  h += m_subject.empty() ? std::string("Subject:  \r\n") : "Subject: " + m_subject + "\r\n";
  h += "MIME-Version: 1.0\r\n";
  // With attachments, the first boundary opens the text part. SendAttachments adds the later parts
  // and the closing boundary.
  if (!m_attachments.empty()) {
    h += std::string("Content-Type: multipart/mixed; boundary=\"") + kBoundary + "\"\r\n";
    h += "\r\n";
    h += std::string("--") + kBoundary + "\r\n";
  }
  h += "Content-type: text/plain; charset=US-ASCII\r\n";
  h += "Content-Transfer-Encoding: 7bit\r\n";
  h += "\r\n";
  return h;
}

void CSmtp::SendBody() {
  std::string text;
  // An empty body still sends one line, a single blank.
  if (m_body.empty()) {
    text = " \r\n";
  } else {
    for (const std::string& line : m_body) append_body_line(line, text);
  }
  SendData(text);
}

void CSmtp::SendAttachments() {
  long long total = 0;
  for (const Attachment& a : m_attachments) {
    // A MailFile's descriptor is used as it is and is not closed here. A path is opened now and
    // closed by `opened` when this iteration ends.
    int fd = a.file ? a.file->Fd() : -1;
    OwnFd opened;
    if (!a.file) {
      // Not through a link, and never waiting on a FIFO.
      opened.fd = ::open(a.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      fd = opened.fd;
      if (fd < 0) continue;  // a file that cannot be opened gives no part
    }
    struct stat st {};
    // Anything that is not a plain file is left out, and no part header is sent for it.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string name = file_name_of(a.path);
    // The part header goes out before the size check below, so a part that is too big has already
    // been announced when MSG_TOO_BIG is thrown.
    SendData(std::string("--") + kBoundary + "\r\n" + "Content-Type: application/x-msdownload; name=\"" + name +
             "\"\r\n" + "Content-Transfer-Encoding: base64\r\n" + "Content-Disposition: attachment; filename=\"" +
             name + "\"\r\n" + "\r\n");
    const long long size = static_cast<long long>(st.st_size);
    total += size;
    // The total counts every part sent so far. Throwing here leaves the DATA phase unfinished, and
    // Transmit's catch closes the connection.
    if (total > kMaxAttachmentBytes) throw ECSmtp(ECSmtp::MSG_TOO_BIG);

    // From the file's start whatever an earlier try read: pread keeps no
    // position in the shared descriptor.
    std::string batch;
    uint8_t chunk[kChunk];
    off_t offset = 0;
    // For example, a 100-byte file gives 100/54 + 1 = 2 reads, of 54 and 46 bytes.
    const long long lines = size / static_cast<long long>(kChunk) + 1;
    for (long long i = 0; i < lines; ++i) {
      const ssize_t got = ::pread(fd, chunk, kChunk, offset);
      // A failed read, or a read at the end of the file, gives an empty line rather than an error.
      const std::size_t n = got > 0 ? static_cast<std::size_t>(got) : 0;
      offset += static_cast<off_t>(n);
      batch += base64_encode(chunk, n);
      batch += "\r\n";
      // Each full line is 74 bytes with its CR LF. The 70th line makes 5180 > 5119, so full lines
      // go out in batches of 70.
      if (batch.size() > kBatchBytes) {
        SendData(batch);
        batch.clear();
      }
    }
    if (!batch.empty()) SendData(batch);
  }
  // The closing boundary is sent once, after the last part, even when every attachment was left
  // out.
  SendData(std::string("\r\n--") + kBoundary + "--\r\n");
}

void CSmtp::Transmit() {
  // A throw anywhere before the server accepts the data leaves this false.
  m_mail_accepted = false;
  // CheckFields runs outside the try because there is no socket yet to close.
  CheckFields();
  try {
    OpenServerConnection();
    if (ReceiveReply() != 220) Refused(ECSmtp::SERVER_NOT_READY);

    m_local_host = GetOwnHostName();
    SendExpect("EHLO " + m_local_host + "\r\n", 250, ECSmtp::COMMAND_EHLO);
    // With implicit TLS on port 465 the session already exists, so STARTTLS is sent only on a
    // plain connection.
    if (m_tls && !m_session) {
      // Nothing, AUTH least of all, goes out in plain to a server that
      // does not offer TLS (or to somebody on the way who strips it).
      if (!ReplyOffers("STARTTLS")) throw ECSmtp(ECSmtp::STARTTLS_NOT_OFFERED);
      SendExpect("STARTTLS\r\n", 220, ECSmtp::COMMAND_STARTTLS);
      StartTls();
      // What the server said before TLS counts no more.
      SendExpect("EHLO " + m_local_host + "\r\n", 250, ECSmtp::COMMAND_EHLO);
    }

    if (m_authenticate) {
      // Replies of 250 are skipped until the 334 prompt arrives, and any other code refuses with
      // COMMAND_AUTH_LOGIN.
      SendData("AUTH LOGIN\r\n");
      for (;;) {
        const int code = ReceiveReply();
        if (code == 334) break;
        if (code != 250) Refused(ECSmtp::COMMAND_AUTH_LOGIN);
      }
      const auto* login = reinterpret_cast<const uint8_t*>(m_login.data());
      SendExpect(base64_encode(login, m_login.size()) + "\r\n", 334, ECSmtp::UNDEF_XYZ_RESPONSE);
      const auto* password = reinterpret_cast<const uint8_t*>(m_password.data());
      // After the password, further 334 prompts are read past, 535 means a bad login and 235 means
      // success. Anything else refuses.
      SendData(base64_encode(password, m_password.size()) + "\r\n");
      for (;;) {
        const int code = ReceiveReply();
        if (code == 334) continue;
        if (code == 535) Refused(ECSmtp::BAD_LOGIN_PASS);
        if (code == 235) break;
        Refused(ECSmtp::UNDEF_XYZ_RESPONSE);
      }
    }

    // This is checked here too, because ComposeHeader runs only after MAIL FROM and RCPT TO.
    if (m_from_address.empty()) throw ECSmtp(ECSmtp::UNDEF_MAIL_FROM);
    SendExpect("MAIL FROM:<" + m_from_address + ">\r\n", 250, ECSmtp::COMMAND_MAIL_FROM);

    if (m_to.empty()) throw ECSmtp(ECSmtp::UNDEF_RCPTS);
    int accepted = 0;
    for (const Recipient& r : m_to) {
      SendData("RCPT TO:<" + r.address + ">\r\n");
      // A refused recipient does not stop the mail. With two recipients and one refused, the mail
      // still goes to the other one.
      if (ReceiveReply() == 250) ++accepted;
    }
    // Only when every recipient was refused does this fail, and the detail then comes from the
    // last recipient's reply.
    if (accepted == 0) Refused(ECSmtp::COMMAND_RCPT_TO);

    SendData("DATA\r\n");
    for (;;) {
      const int code = ReceiveReply();
      if (code == 354) break;
      if (code != 250) Refused(ECSmtp::COMMAND_DATA);
    }
    SendData(ComposeHeader());
    SendBody();
    if (!m_attachments.empty()) SendAttachments();
    // The lone dot ends the data, and the server's 250 is the point where it has taken the mail.
    SendExpect("\r\n.\r\n", 250, ECSmtp::MSG_BODY_ERROR);
    // This is set before QUIT, so a failed QUIT still throws, but m_mail_accepted stays true and
    // m_on_accepted has already run.
    m_mail_accepted = true;
    if (m_on_accepted) m_on_accepted();
    SendExpect("QUIT\r\n", 221, ECSmtp::COMMAND_QUIT);
    CloseSocket();
    m_sock = 0;
  } catch (...) {
    // On any failure the session and socket are closed, in that order, before the error goes on to
    // the caller.
    CloseSocket();
    throw;
  }
}
