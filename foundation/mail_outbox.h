// A mail on its way out, and the outbox that takes it: the script functions
// and the alarm mail hand their mails to the mail daemon, which sends them
// on a thread of its own and tries again while the server cannot take
// them. Whoever hands a mail over returns at once: no caller waits for a
// mail server, least of all while it holds the logic's lock.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

// An attachment, opened once when the mail is made (without following a
// link) and sent from that descriptor, from its start, at every try.
class MailFile {
 public:
  MailFile(std::string name, std::string path, int fd) : m_name(std::move(name)), m_path(std::move(path)), m_fd(fd) {}
  ~MailFile();
  MailFile(const MailFile&) = delete;
  MailFile& operator=(const MailFile&) = delete;

  // The name in the configuration directory, as the mail named it.
  const std::string& Name() const { return m_name; }
  // The full path, for the log.
  const std::string& Path() const { return m_path; }
  int Fd() const { return m_fd; }

 private:
  std::string m_name;
  std::string m_path;
  int m_fd;
};

struct OutgoingMail {
  // Who made the mail: its log lines and its sender's display name follow.
  enum class From { Alarm, ScriptBlock, ScriptDaemon };
  From from = From::Alarm;
  std::string sender;  // the sender address for the configured account
  std::string subject;
  std::vector<std::string> to;
  std::vector<std::string> body;  // lines
  std::vector<std::shared_ptr<const MailFile>> attachments;
};

class CMailOutbox {
 public:
  virtual ~CMailOutbox() = default;
  // Takes the mail for sending and returns at once, from any thread. A
  // full queue gives its oldest waiting mail up for the new one (logged).
  virtual void Queue_Mail(OutgoingMail mail) = 0;
};
