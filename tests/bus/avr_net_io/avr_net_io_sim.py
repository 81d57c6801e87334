"""An AVR-NET-IO board for the tests: a TCP server speaking the board's
ASCII commands ("GETPORT n", "GETADC n", "SETPORT n.v", each ended by CR
LF). The test sets the inputs and reads the outputs; an input can be made
to answer "NAK"."""
import socket
import threading


class AvrNetIoSim:
    def __init__(self):
        self.inputs = [0, 0, 0, 0]
        self.adc = [0, 0, 0, 0]
        self.outputs = [0] * 8
        self.nak_inputs = set()
        self.commands = []
        self._lock = threading.Lock()
        self._listen = socket.socket()
        self._listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listen.bind(("127.0.0.1", 0))
        self._listen.listen(4)
        self.port = self._listen.getsockname()[1]
        self._stop = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self._stop:
            try:
                conn, _ = self._listen.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            while not self._stop:
                try:
                    data = conn.recv(64)
                except OSError:
                    return
                if not data:
                    return
                for line in data.decode("ascii", "replace").split("\r\n"):
                    if line:
                        conn.sendall(self._answer(line).encode("ascii"))

    def _answer(self, line):
        with self._lock:
            self.commands.append(line)
            word, _, arg = line.partition(" ")
            try:
                if word == "GETPORT":
                    n = int(arg)
                    return "NAK\r\n" if n in self.nak_inputs else "%d\r\n" % self.inputs[n - 1]
                if word == "GETADC":
                    return "%d\r\n" % self.adc[int(arg) - 1]
                if word == "SETPORT":
                    n, v = arg.split(".")
                    self.outputs[int(n) - 1] = int(v)
                    return "ACK\r\n"
            except (ValueError, IndexError):
                pass
            return "NAK\r\n"

    def set(self, inputs=None, adc=None):
        with self._lock:
            if inputs is not None:
                self.inputs = list(inputs)
            if adc is not None:
                self.adc = list(adc)

    def close(self):
        self._stop = True
        self._listen.close()
