"""A sauna controller on a pseudo-terminal: it takes "get ..." and "set ..."
lines ended by CR LF and answers each with a reply line (CR LF), as the
controllers' line protocol does. On/off items answer "<item> on" or
"<item> off", numbers "<item> val <n>", "set" commands "OK" after they
changed the item.

Misbehaviour: `silent` answers nothing; commands in `unknown` get
"UNKNOWN"; hangup()/reopen() from serial_device.
"""
import threading

import serial_device


class SentiotecSim(serial_device.PtyDevice):
    def __init__(self, link):
        self.items = {"sauna": "on", "sauna val": "85", "steam": "off", "steam val": "40", "light": "on",
                      "light val": "60", "fan": "off", "fan val": "0", "i-switch": "off", "i-switch val": "0",
                      "temp-bench val": "82", "temp-heater val": "310", "temp-foil val": "90",
                      "humidity val": "12", "timer": "on", "timer val": "135", "heattimer": "off",
                      "heattimer val": "0", "user-prog": "off", "user-prog val": "1", "dryprog": "off",
                      "i-switch-mode": "temp", "i-switch-temp val": "75"}
        self.texts = {"info": "info;\r\nVersion 2.1 b\r\nSAUNA PRO\r\n", "status": "STATUS heating\r\n",
                      "config": "config\r\n90\r\nlight on\r\nmode norm\r\n"}
        self.silent = False
        self.unknown = set()
        self.commands = []
        self._partial = b""
        self._items_lock = threading.Lock()
        super().__init__(link)

    def set(self, item, text):
        with self._items_lock:
            self.items[item] = text

    def count(self, command):
        with self._items_lock:
            return self.commands.count(command)

    def received(self, data):
        self._partial += data
        while b"\r\n" in self._partial:
            line, self._partial = self._partial.split(b"\r\n", 1)
            reply = self._answer(line.decode("latin-1"))
            if reply is not None and not self.silent:
                self.send(reply.encode("latin-1"))

    def _answer(self, command):
        with self._items_lock:
            self.commands.append(command)
            if command in self.unknown:
                return "UNKNOWN\r\n"
            word, _, item = command.partition(" ")
            if word == "get" and item in self.texts:
                return self.texts[item]
            if word == "get" and item in self.items:
                return "%s %s\r\n" % (item, self.items[item])
            if word == "set":
                name, _, value = item.rpartition(" ")
                if name in self.items:
                    self.items[name] = value
                    return "OK\r\n"
            return "UNKNOWN\r\n"
