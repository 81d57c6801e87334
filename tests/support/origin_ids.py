"""The origin ids of the telegram record's `from` byte (FROM_EIBD, ...):
read from the server's list (foundation/telegram.h), so the names and
numbers are the server's."""
import cpp_lists

globals().update(cpp_lists.read_list("foundation/telegram.h", "QV_ORIGIN_IDS"))
