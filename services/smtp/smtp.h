// The SMTP client: one mail with a plain-text body and any number of file
// attachments (base64 MIME parts), sent with AUTH LOGIN. The alarm mail, the
// script block and the script daemon each build a fresh object per mail on
// their own thread, fill it through the setters, call Transmit and catch
// ECSmtp, whose code they log as text. The client itself logs nothing; it
// prints the server's reply lines to standard output.
//
// Every wait for the server is bounded (10 s: the connect, each reply line,
// each send), so a silent server costs its caller at most that per step.
// Replies are read whole (multi-line replies included) and a reply whose
// lines do not begin with a three-digit code counts as unknown. Nothing a
// caller passes can inject SMTP commands or header lines: CR and LF are
// refused in addresses, names and the subject, body lines are split at
// every line end and sent with CR LF, and body lines that begin with "."
// are dot-stuffed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
  };

  explicit ECSmtp(int code) : m_code(code) {}
  int GetErrorNum() const { return m_code; }
  // The text of a code; "Undefined error id" for a code without one.
  static const char* ErrorText(int code);
  const char* GetErrorText() const { return ErrorText(m_code); }

 private:
  int m_code;
};

class CSmtp {
 public:
  // Attachments of one mail together may hold at most this many bytes.
  static constexpr long long kMaxAttachmentBytes = 5243903;
  // Each wait for the server: the connect, one reply line, one send.
  static constexpr int kWaitMs = 10000;

  CSmtp();
  virtual ~CSmtp();
  CSmtp(const CSmtp&) = delete;
  CSmtp& operator=(const CSmtp&) = delete;

  // port 0: the port of the service "mail", or 25 when the system has none.
  void SetServer(const char* host, int port, bool authenticate);
  void SetAccountName(const char* login);
  void SetAccountPassword(const char* password);
  void SetFromName(const char* name);
  void SetFromAddress(const char* address);
  void SetReplyAddress(const char* address);
  void SetSubjectLine(const char* subject);
  // Throws 206 without an address, or for one that holds CR or LF.
  void AddToAddress(const char* address, const char* name = nullptr);
  void AppendBodyLine(const char* line);
  void AddAttachment(const char* path);

  // The whole dialogue; throws ECSmtp on any failure, after closing the
  // connection.
  void Transmit();

  // Tests shorten the waits; the program keeps kWaitMs.
  void SetWaitMs(int ms) { m_wait_ms = ms; }

 private:
  struct Recipient {
    std::string name;
    std::string address;
  };

  void OpenServerConnection();
  // One whole reply (all its lines); the code of its last line, or -1 when
  // it is not a well-formed reply.
  int ReceiveReply();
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
  int m_sock = -1;
  std::string m_recv;  // bytes received and not yet taken as a reply line
  std::vector<Recipient> m_to;
  std::vector<std::string> m_attachments;
  std::vector<std::string> m_body;
  int m_wait_ms = kWaitMs;
};

// The fixed Reply-To of every mail the server sends.
inline constexpr char kMailNoReplyAddress[] = "no-reply@quorvan.invalid";
