// The second base of the Modbus master and slave, the AVR-NET-IO driver and
// the DMX driver: an empty class without members or virtual operations.
#pragma once

class CQuorvan_MODBUS {};
