// TLS for the SMTP client; see smtp_tls.h.
#include "services/smtp/smtp_tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "foundation/clock.h"

namespace {

// A socket BIO of our own: send with MSG_NOSIGNAL (a server that hangs up
// must not end the process through SIGPIPE) and never a blocking call.
int bio_fd(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

// Retry flags are cleared first so a stale retry from an earlier call cannot mask this one.
// EAGAIN, EWOULDBLOCK or EINTR set retry-write, which the library reports as SSL_ERROR_WANT_WRITE
// and WaitFor turns into a poll; any other failure stays a plain -1.
int bio_write(BIO* b, const char* data, int size) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(bio_fd(b), data, static_cast<std::size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
  return -1;
}

int bio_read(BIO* b, char* out, int size) {
  BIO_clear_retry_flags(b);
  // MSG_DONTWAIT keeps the call from blocking whatever mode the socket is in; a 0 from recv is the
  // server's hang-up and goes up as 0.
  const ssize_t n = ::recv(bio_fd(b), out, static_cast<std::size_t>(size), MSG_DONTWAIT);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
  return -1;
}

// Only a flush is answered with success, since nothing is buffered here; every other control
// command gets 0.
long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* socket_method() {
  // Built once for the process; a null method, when BIO_meth_new fails, makes Start fail with the
  // library's reason.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qv smtp socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
    }
    return m;
  }();
  return method;
}

// The oldest error of the TLS library's queue as text (the queue is emptied).
std::string library_reason() {
  const unsigned long e = ERR_get_error();
  // Only the oldest error is kept; clearing the rest keeps stale entries out of the next call's
  // reason.
  ERR_clear_error();
  if (e == 0) return "connection ended during the handshake";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

bool is_dotted_address(const std::string& host) {
  in_addr a{};
  // Only a dotted IPv4 address gives 1 here; any other text takes the host-name path.
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1;
}

}  // namespace

SmtpTls::~SmtpTls() { Free(); }

void SmtpTls::Free() {
  if (m_ssl != nullptr) SSL_free(m_ssl);  // frees the BIO too
  if (m_ctx != nullptr) SSL_CTX_free(m_ctx);
  m_ssl = nullptr;
  m_ctx = nullptr;
  // The socket itself stays open, only its number is forgotten; Prepare calls this first, so a
  // second Prepare starts from nothing.
  m_fd = -1;
}

SmtpTls::Result SmtpTls::WaitFor(int ssl_result, int64_t deadline_ms) {
  const int err = SSL_get_error(m_ssl, ssl_result);
  short events = 0;
  if (err == SSL_ERROR_WANT_READ) {
    events = POLLIN;
  } else if (err == SSL_ERROR_WANT_WRITE) {
    events = POLLOUT;
  } else if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
    return Result::kClosed;  // the server ended the session, or hung up
  } else {
    return Result::kFailed;
  }
  for (;;) {
    // The time left is taken anew on each pass, so a poll cut short by EINTR resumes with what
    // remains and the deadline never moves.
    const int64_t left = deadline_ms - get_mono_ms();
    if (left <= 0) return Result::kTimeout;
    pollfd p{m_fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return Result::kOk;  // an error or hang-up shows in the next call
    if (r < 0 && errno != EINTR) return Result::kFailed;
  }
}

SmtpTls::Result SmtpTls::Prepare(const std::string& host, const std::string& ca_file, std::string& reason) {
  Free();
  ERR_clear_error();
  m_ctx = SSL_CTX_new(TLS_client_method());
  if (m_ctx == nullptr) {
    reason = library_reason();
    return Result::kFailed;
  }
  SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
  // A hang-up without close_notify reads as the end: SMTP's replies carry
  // their own ends, so nothing can be cut off unseen.
  SSL_CTX_set_options(m_ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // With no callback, a chain that does not verify ends the handshake with an error, and Start
  // then reports the verify result's text.
  SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
  const int trusted = ca_file.empty() ? SSL_CTX_set_default_verify_paths(m_ctx)
                                      : SSL_CTX_load_verify_locations(m_ctx, ca_file.c_str(), nullptr);
  m_ssl = trusted == 1 ? SSL_new(m_ctx) : nullptr;
  if (m_ssl == nullptr) {
    reason = trusted == 1 ? library_reason() : "cannot load the trusted certificates: " + library_reason();
    return Result::kFailed;
  }
  // The certificate must name the server the settings name: its address
  // when that is an address, else its host name (also sent as SNI).
  X509_VERIFY_PARAM* param = SSL_get0_param(m_ssl);
  // A wildcard must be a whole label, so a certificate for "mail*.example.com" matches no host.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool named = is_dotted_address(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                             : SSL_set1_host(m_ssl, host.c_str()) == 1 &&
                                                   SSL_set_tlsext_host_name(m_ssl, host.c_str()) == 1;
  // The empty host is refused here even when the calls above accepted it.
  if (!named || host.empty()) {
    reason = "no server name to check the certificate against";
    return Result::kFailed;
  }
  return Result::kOk;
}

SmtpTls::Result SmtpTls::Start(int fd, int64_t deadline_ms, std::string& reason) {
  ERR_clear_error();
  BIO* bio = socket_method() != nullptr ? BIO_new(socket_method()) : nullptr;
  if (bio == nullptr) {
    reason = library_reason();
    return Result::kFailed;
  }
  m_fd = fd;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  BIO_set_init(bio, 1);
  // The same BIO serves reading and writing; the session owns it, and SSL_free in Free releases
  // it.
  SSL_set_bio(m_ssl, bio, bio);
  for (;;) {
    const int r = SSL_connect(m_ssl);
    if (r == 1) return Result::kOk;
    const Result w = WaitFor(r, deadline_ms);
    if (w == Result::kOk) continue;
    // A timeout returns with reason left untouched.
    if (w == Result::kTimeout) return w;
    // The certificate check is read first, so a refused certificate is named as such rather than
    // as the library's generic handshake error.
    const long verify = SSL_get_verify_result(m_ssl);
    if (verify != X509_V_OK) {
      reason = std::string("certificate not accepted: ") + X509_verify_cert_error_string(verify);
    } else if (w == Result::kClosed) {
      reason = "connection ended during the handshake";
    } else {
      reason = library_reason();
    }
    ERR_clear_error();
    return Result::kFailed;
  }
}

SmtpTls::Result SmtpTls::Read(char* out, std::size_t size, std::size_t& got, int64_t deadline_ms) {
  got = 0;
  for (;;) {
    // A read may need a write and the reverse; WaitFor polls for whichever the library asks.
    const int r = SSL_read_ex(m_ssl, out, size, &got);
    if (r == 1) return Result::kOk;
    const Result w = WaitFor(r, deadline_ms);
    if (w != Result::kOk) {
      ERR_clear_error();
      return w;
    }
  }
}

SmtpTls::Result SmtpTls::Write(const char* data, std::size_t size, int64_t deadline_ms) {
  while (size > 0) {
    std::size_t sent = 0;
    const int r = SSL_write_ex(m_ssl, data, size, &sent);
    if (r == 1) {
      data += sent;
      size -= sent;
      continue;
    }
    // The one deadline bounds the whole text, however many partial writes and waits it takes.
    const Result w = WaitFor(r, deadline_ms);
    if (w != Result::kOk) {
      ERR_clear_error();
      return w;
    }
  }
  return Result::kOk;
}
