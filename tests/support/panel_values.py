"""A panel's value writes and the logic's writes it sees, for end-to-end
tests of logic blocks: float writes (EIS 9) of message 1, and a wait until
the logic has written each expected value to its address."""
import struct

MSG_NETVAR = 1
CMD_WRITE = 2
FROM_QVN = 10
FROM_LOGIC = 13


def write_float(panel, dst, value):
    """A panel's write of an IEEE float (EIS 9)."""
    data = struct.pack(">f", value) + bytes(10)
    panel.send(MSG_NETVAR, bytes([1, 1, 1, 9]) + bytes(dst) + bytes([FROM_QVN, CMD_WRITE, 5]) + data)


def logic_value(payload, dst):
    """The value of a logic write to dst in a message-1 payload, else None."""
    if len(payload) != 24 or tuple(payload[4:7]) != dst or payload[7] != FROM_LOGIC or payload[8] != CMD_WRITE:
        return None
    return struct.unpack(">f", payload[10:14])[0] if payload[3] == 9 else payload[10]


def wait_values(panel, expected, timeout=15):
    """Waits until the logic has written each {dst: value} once, in any order."""
    left = dict(expected)

    def match(typ, payload):
        for dst, value in list(left.items()):
            if typ == MSG_NETVAR and logic_value(payload, dst) == value:
                del left[dst]
        return not left
    return panel.wait_match(match, timeout)
