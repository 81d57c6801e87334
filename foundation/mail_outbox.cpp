// An attachment's descriptor; see mail_outbox.h.
#include "foundation/mail_outbox.h"

#include <unistd.h>

MailFile::~MailFile() {
  if (m_fd >= 0) ::close(m_fd);
}
