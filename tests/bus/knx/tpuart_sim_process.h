// Runs the TP-UART chip simulator (tests/support/tpuart_sim.py) as a child
// process: commands go to its standard input, its events ("frame <hex>",
// "reset", ...) are collected from its standard output.
#pragma once

#include <string>

#include "tests/support/sim_process.h"

class TpUartSimProcess : public SimProcess {
 public:
  // Starts the simulator with its terminal reachable under `link`; true
  // once it reported ready.
  bool Start(const std::string& link) { return SimProcess::Start("tpuart_sim.py", {"--link", link}); }
};
