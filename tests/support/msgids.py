"""The client protocol's message ids, one numbering for every message
whichever side sends it: read from the server's message table
(foundation/client_messages.h), so the names and numbers are the server's."""
import cpp_lists

_HEADER = "foundation/client_messages.h"
globals().update(cpp_lists.read_list(_HEADER, "QV_CLIENT_MESSAGES"))
globals().update(cpp_lists.read_list(_HEADER, "QV_UNNAMED_CLIENT_MESSAGES"))
