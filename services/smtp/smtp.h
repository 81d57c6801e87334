// The SMTP client: one mail with a plain-text body and any number of file
// attachments (base64 MIME parts), sent with AUTH LOGIN. The mail daemon's
// sender thread, which sends the alarm mails and the scripts' mails alike,
// builds a fresh object for every try, fills it through the setters, calls
// Transmit and catches ECSmtp, which it logs as text. The client itself
// logs only the server's reply lines, each as a line of its own log
// ("SMTP::server said: ..."), never as a line the server's text begins: a
// password the server echoes is masked there and control characters are
// replaced, as in every text it gives.
//
// Every wait for the server is bounded: the connect and each send by
// kWaitMs, each whole reply (all its lines) by kWaitMs, and the whole
// dialogue by kDialogueMs, so a server that answers slowly or drips a
// reply line by line holds its caller no longer than that. Replies are
// read whole and a reply whose lines do not begin with a three-digit code
// counts as unknown. Nothing a caller passes can inject SMTP commands or
// header lines: CR and LF are refused in addresses, names and the subject,
// body lines are split at every line end and sent with CR LF, and body
// lines that begin with "." are dot-stuffed.
//
// With TLS on (SetTls), the dialogue is encrypted before AUTH: through
// STARTTLS, or from the first byte on port 465. The server's certificate
// must chain to the system's store (or the CA file given) and name the
// configured host. The trusted certificates load before the connection:
// the seconds the system's store takes on a slow board are not the
// server's, and count in none of its waits. A server that does not offer STARTTLS gets no AUTH and
// no mail: the client ends the dialogue with STARTTLS_NOT_OFFERED.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/mail_outbox.h"

class ECSmtp {
 public:
  enum CSmtpError {
    CSMTP_NO_ERROR = 0,
    WSA_STARTUP = 100,
    WSA_VER,
    WSA_SEND,
    WSA_RECV,
    WSA_CONNECT,
    WSA_GETHOSTBY_NAME_ADDR,
    WSA_INVALID_SOCKET,
    WSA_HOSTNAME,
    WSA_IOCTLSOCKET,
    WSA_SELECT,
    BAD_IPV4_ADDR,
    UNDEF_MSG_HEADER = 200,
    UNDEF_MAIL_FROM,
    UNDEF_SUBJECT,
    UNDEF_RCPTS,
    UNDEF_LOGIN,
    UNDEF_PASSWORD,
    UNDEF_RECIPIENT_MAIL,
    COMMAND_MAIL_FROM = 300,
    COMMAND_EHLO,
    COMMAND_AUTH_LOGIN,
    COMMAND_DATA,
    COMMAND_QUIT,
    COMMAND_RCPT_TO,
    MSG_BODY_ERROR,
    COMMAND_STARTTLS,
    CONNECTION_CLOSED = 400,
    SERVER_NOT_READY,
    SERVER_NOT_RESPONDING,
    SELECT_TIMEOUT,
    FILE_NOT_EXIST,
    MSG_TOO_BIG,
    BAD_LOGIN_PASS,
    UNDEF_XYZ_RESPONSE,
    LACK_OF_MEMORY,
    TIME_ERROR,
    RECVBUF_IS_EMPTY,
    SENDBUF_IS_EMPTY,
    OUT_OF_MSG_RANGE,
    STARTTLS_NOT_OFFERED,
    TLS_FAILED,
  };

  explicit ECSmtp(int code, std::string detail = std::string(), int reply = 0)
      : m_code(code), m_detail(std::move(detail)), m_reply(reply) {}
  int GetErrorNum() const { return m_code; }
  // The code of the server's reply that the failure answers (0: none).
  int GetReplyCode() const { return m_reply; }
  // The text of a code; "Undefined error id" for a code without one.
  static const char* ErrorText(int code);
  const char* GetErrorText() const { return ErrorText(m_code); }
  // What the failure comes with: the server's reply line to a refusal
  // ("server said: 535 ..."), the reason of a failed TLS handshake; empty
  // for the rest. Never holds a credential.
  const std::string& GetDetail() const { return m_detail; }
  // The text and, in brackets, the detail.
  std::string Describe() const;
  // True when the server was reached and refused this mail itself for good
  // (a 5xx reply to MAIL FROM, RCPT TO, DATA or the end of the data), or
  // the mail cannot be composed: sending it again cannot help.
  bool MailRefusedForGood() const;
  // True when the server refused the account itself for good: a 5xx reply
  // to the greeting, EHLO, STARTTLS, AUTH or the log-in (535). Every mail
  // through the account would be refused alike, and every try more is one
  // more failed log-in at the provider.
  bool AccountRefusedForGood() const;

 private:
  int m_code;
  std::string m_detail;
  int m_reply;
};

class SmtpTls;

class CSmtp {
 public:
  // Attachments of one mail together may hold at most this many bytes.
  static constexpr long long kMaxAttachmentBytes = 5243903;
  // Each wait for the server: the connect, one whole reply, one send.
  static constexpr int kWaitMs = 10000;
  // The whole dialogue, from the connect to the reply to QUIT.
  static constexpr int kDialogueMs = 60000;

  CSmtp();
  virtual ~CSmtp();
  CSmtp(const CSmtp&) = delete;
  CSmtp& operator=(const CSmtp&) = delete;

  // port 0: the port of the service "mail", or 25 when the system has none.
  void SetServer(const char* host, int port, bool authenticate);
  // TLS before anything else is sent: STARTTLS, or TLS from the first byte
  // when the port is 465. `ca_file` empty: the system's store.
  void SetTls(bool on, const std::string& ca_file = std::string());
  void SetAccountName(const char* login);
  void SetAccountPassword(const char* password);
  void SetFromName(const char* name);
  void SetFromAddress(const char* address);
  void SetReplyAddress(const char* address);
  void SetSubjectLine(const char* subject);
  // Throws 206 without an address, or for one that holds CR or LF.
  void AddToAddress(const char* address, const char* name = nullptr);
  void AppendBodyLine(const char* line);
  // A file the client opens when it sends the mail (a link is not
  // followed); a file that cannot be opened gives no part.
  void AddAttachment(const char* path);
  // A file opened already: sent from its descriptor, from its start.
  void AddAttachment(std::shared_ptr<const MailFile> file);

  // The whole dialogue; throws ECSmtp on any failure, after closing the
  // connection.
  void Transmit();
  // The server took the mail (its 250 to the data) in the last Transmit,
  // whatever came after: a failure at QUIT leaves it delivered.
  bool MailAccepted() const { return m_mail_accepted; }
  // Called the moment the server has taken the mail, before the dialogue's
  // end: a caller that keeps the mail for another try lets it go there.
  void SetOnAccepted(std::function<void()> on_accepted) { m_on_accepted = std::move(on_accepted); }

  // Tests shorten the waits; the program keeps kWaitMs and kDialogueMs.
  void SetWaitMs(int ms) { m_wait_ms = ms; }
  void SetDialogueMs(int ms) { m_dialogue_ms = ms; }

 private:
  struct Recipient {
    std::string name;
    std::string address;
  };
  struct Attachment {
    std::string path;                      // opened at the send, or
    std::shared_ptr<const MailFile> file;  // opened by the caller
  };

  void OpenServerConnection();
  void StartTls();
  // One whole reply (all its lines); the code of its last line, or -1 when
  // it is not a well-formed reply. Its lines stay in m_reply, its code in
  // m_reply_code.
  int ReceiveReply();
  // Whether the last reply (to EHLO) names the extension.
  bool ReplyOffers(const char* keyword) const;
  // Throws `error` with the last reply line as its detail.
  [[noreturn]] void Refused(int error) const;
  // A reply line as it may be shown (smtp_shown_line with the password).
  std::string Shown(const std::string& line) const;
  // The end of a wait of `step_ms` that starts now, never past the end of
  // the dialogue.
  int64_t StepDeadline(int step_ms) const;
  void SendData(const std::string& text);
  void SendExpect(const std::string& text, int code, int error);
  std::string ComposeHeader() const;
  void SendBody();
  void SendAttachments();
  std::string GetOwnHostName() const;
  void CheckFields() const;
  void CloseSocket();

  std::string m_local_host;
  std::string m_from_address;
  std::string m_from_name;
  std::string m_subject;
  std::string m_reply_address;
  std::string m_login;
  std::string m_password;
  std::string m_server_host;
  uint16_t m_server_port = 0;
  bool m_authenticate = true;
  bool m_tls = false;
  std::string m_ca_file;
  int m_sock = -1;
  bool m_mail_accepted = false;
  std::function<void()> m_on_accepted;
  std::unique_ptr<SmtpTls> m_prepared;  // its trusted certificates loaded, before the handshake
  std::unique_ptr<SmtpTls> m_session;   // once the TLS handshake is done
  std::string m_recv;                  // bytes received and not yet taken as a reply line
  std::vector<std::string> m_reply;    // the lines of the last reply
  int m_reply_code = -1;
  std::vector<Recipient> m_to;
  std::vector<Attachment> m_attachments;
  std::vector<std::string> m_body;
  int m_wait_ms = kWaitMs;
  int m_dialogue_ms = kDialogueMs;
  int64_t m_dialogue_end = 0;  // monotonic ms
};

// The fixed Reply-To of every mail the server sends.
inline constexpr char kMailNoReplyAddress[] = "no-reply@quorvan.invalid";
