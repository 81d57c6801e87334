// TLS for the SMTP client, on the system's OpenSSL: the trusted
// certificates loaded before the dialogue, the handshake on a connected
// socket (after STARTTLS, or from the first byte), with the server's
// certificate checked against the system's store or a CA file and its name
// against the host the mail settings give, then reads and writes that each
// end at a deadline on the monotonic clock.
//
// The socket stays the caller's: the session never closes it. Reads and
// writes never raise SIGPIPE and never block past their deadline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct ssl_ctx_st;
struct ssl_st;

class SmtpTls {
 public:
  enum class Result { kOk, kTimeout, kFailed, kClosed };

  SmtpTls() = default;
  ~SmtpTls();
  SmtpTls(const SmtpTls&) = delete;
  SmtpTls& operator=(const SmtpTls&) = delete;

  // What a handshake needs before it begins: the trusted certificates
  // (`ca_file`, or the system's store when it is empty) and the name the
  // server's certificate must be made out to (`host`: a name or a dotted
  // address). It reads files and waits on nobody; the system's store takes
  // seconds on a slow board, which must not count as the server's wait.
  // kFailed leaves the reason in `reason`.
  Result Prepare(const std::string& host, const std::string& ca_file, std::string& reason);
  // The handshake on `fd`, once prepared. kFailed leaves the reason (the
  // certificate check's or the TLS library's) in `reason`.
  Result Start(int fd, int64_t deadline_ms, std::string& reason);
  // Up to `size` bytes into `out` (count in `got`): kOk with at least one
  // byte, kClosed when the server ended the session.
  Result Read(char* out, std::size_t size, std::size_t& got, int64_t deadline_ms);
  Result Write(const char* data, std::size_t size, int64_t deadline_ms);

 private:
  // Waits for what the last call wants (read or write) until the deadline.
  Result WaitFor(int ssl_result, int64_t deadline_ms);
  void Free();

  ssl_ctx_st* m_ctx = nullptr;
  ssl_st* m_ssl = nullptr;
  int m_fd = -1;
};
