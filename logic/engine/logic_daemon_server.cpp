// The logic daemon wired to the server: the engine's server side queues
// block telegrams for routing with origin FROM_LOGIC, sends block states to
// every client while the panels' logic debug mode runs, and takes the
// server's own KNX address and the local time; the factory gets every block
// class of the program.
#include <ctime>

#include "foundation/countdowns.h"
#include "logic/blocks/generic_blocks.h"
#include "logic/engine/logic_daemon.h"
#include "logic/engine/logic_host.h"
#include "server/clients.h"
#include "server/main_loop.h"
#include "server/routing.h"
#include "settings/settings.h"

namespace {

class CLogicServerHost : public CLogicHost {
 public:
  void SendTelegram(const TelegramRecord& t) override { SendNetvar_Intern(t, FROM_LOGIC); }
  bool BlockStateWanted() const override { return Logic_Gui_Dbg_Countdown.load() != 0; }
  void SendClientMessage(int typ, const uint8_t* payload, uint32_t size) override {
    Clients().send_msg(typ, static_cast<int32_t>(size), payload, 0);
  }
  void SenderAddress(uint8_t (&out)[3]) const override { Get_Sender_Address(out); }
  void LocalTime(std::tm& out) const override {
    const std::time_t now = std::time(nullptr);
    localtime_r(&now, &out);
  }
};

CLogicHost& server_host() {
  // Stateless and never destroyed before the daemons, which live to the end.
  static CLogicServerHost* host = new CLogicServerHost();
  return *host;
}

void register_program_blocks(CLogicBlockFactory& factory) { LogicBlocks_Register(factory); }

}  // namespace

CQuorvan_LOGIC::CQuorvan_LOGIC() : CQuorvan_LOGIC(server_host(), g_settings, &register_program_blocks) {}
