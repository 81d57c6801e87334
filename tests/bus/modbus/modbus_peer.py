"""A Modbus slave for the tests: Debian's pymodbus serving a fixed register
map over TCP or RTU. Prints "READY" once it serves and every write as
"SET <table> <address> <values...>" on standard output. Given DELAY_MS, it
takes that long over each request, as a slow device does.

    modbus_peer.py tcp PORT [DELAY_MS]
    modbus_peer.py rtu DEVICE
"""
import asyncio
import sys
import time

DELAY_S = 0.0

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer


class Block(ModbusSequentialDataBlock):
    def __init__(self, name, values):
        super().__init__(0, values)
        self.name = name

    def validate(self, address, count=1):
        # Once for every request; the sleep holds the server's one loop, so
        # the reply comes that much later.
        time.sleep(DELAY_S)
        return super().validate(address, count)

    def setValues(self, address, values):  # pylint: disable=invalid-name
        super().setValues(address, values)
        print("SET %s %d %s" % (self.name, address, " ".join(str(int(v)) for v in values)), flush=True)


def context():
    hr = [0] * 100
    hr[0:2] = [0x1122, 0x3344]
    ir = [0] * 100
    ir[10:12] = [0x41AC, 0x0000]  # 21.5 as an IEEE single
    co = [0] * 100
    co[0:3] = [1, 0, 1]
    di = [0] * 100
    di[0] = 1
    store = ModbusSlaveContext(hr=Block("hr", hr), ir=Block("ir", ir), co=Block("co", co), di=Block("di", di),
                               zero_mode=True)
    return ModbusServerContext(slaves=store, single=True)


async def main(kind, where):
    if kind == "tcp":
        server = ModbusTcpServer(context(), ModbusSocketFramer, None, ("127.0.0.1", int(where)))
        task = asyncio.create_task(server.serve_forever())
        while server.server is None:
            await asyncio.sleep(0.01)
    else:
        server = ModbusSerialServer(context(), ModbusRtuFramer, port=where, baudrate=38400, bytesize=8, parity="N",
                                    stopbits=1, timeout=0.005)
        await server.start()
        task = asyncio.create_task(server.serve_forever())
    print("READY", flush=True)
    await task


if __name__ == "__main__":
    if len(sys.argv) > 3:
        DELAY_S = int(sys.argv[3]) / 1000.0
    asyncio.run(main(sys.argv[1], sys.argv[2]))
