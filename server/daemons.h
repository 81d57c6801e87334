// Creates the server's 35 daemons, once, in the order of their ids, and
// puts them into Daemon_List (daemon_list.h), which keeps that order for
// the re-initialisation, the shutdown, the tick steps and the dispatcher;
// routing has an order of its own. They are never destroyed. Everything
// else the server asks of a daemon goes through the hooks of the daemon
// base (served messages, state report, supervised thread, unit time-outs),
// and the web app hears of every pass that reads the panel controls.
#pragma once

class CLogicBlockFactory;
// Every block class of the program: the generic and the building-services
// blocks.
void Register_Program_Blocks(CLogicBlockFactory& factory);

// Creates the 35 daemons with their constructors, fills Daemon_List and
// hooks the web app to the control pass. main calls it once.
void Create_Daemons();
