// The client message table: one numbering for every message of the client
// protocol, whichever side sends it and whichever module handles it. The
// ids are fixed by the peers (panels, configuration tools, other servers);
// the names are used in log lines and in code that builds or reads them.
//
// QV_CLIENT_MESSAGES is the one list of names and ids: the enum, Name and
// the ids of the Python tests (tests/support/msgids.py reads this file) all
// come from it. A message is added here and nowhere else.
#pragma once

#include <cstdint>

// X(name, id), in the order of the ids.
#define QV_CLIENT_MESSAGES(X)           \
  X(NetVar, 1)                          \
  X(ReqEibUpdate, 2)                    \
  X(ReqEibUpdate_Ok, 3)                 \
  X(Check_Ini_Changes, 4)               \
  X(Logic_Gui_Dbg_Enable, 10)           \
  X(Logic_Gui_Dbg_Disable, 11)          \
  X(Logic_Gui_Block_State, 12)          \
  X(Check_Ini_Changes2, 13)             \
  X(Check_Ini_Changes3, 14)             \
  X(Logic_Gui_Block_Update, 15)         \
  X(Logic_Script_Dbg_Text, 20)          \
  X(Trace_Svr_Enable, 22)               \
  X(Trace_Svr_Disable, 23)              \
  X(Trace_Svr_Text, 25)                 \
  X(Logic_Script_Dbg_Enable, 26)        \
  X(Logic_Script_Dbg_Disable, 27)       \
  X(Logic_Gui_Dbg_Timeout, 28)          \
  X(Logic_Script_Dbg_Timeout, 29)       \
  X(ReqLogInfo, 30)                     \
  X(ReqLogInfo_Ok, 31)                  \
  X(Log_Clear, 32)                      \
  X(Log_Transver_Start, 34)             \
  X(Log_Transver_Finished, 36)          \
  X(Log_Transver, 38)                   \
  X(Log_Transver_Data, 39)              \
  X(Req_Daemon_State, 40)               \
  X(Eib_Bus_State, 42)                  \
  X(Kostal_State, 58)                   \
  X(Transver_File_To_Server, 60)        \
  X(Transver_File_To_Server_Ok, 61)     \
  X(Transver_File_To_Client, 62)        \
  X(Transver_File_Not_Found, 64)        \
  X(Select_Config, 65)                  \
  X(Set_Network_Config, 68)             \
  X(Set_Network_Config_Ok, 69)          \
  X(Transver_Config_To_Client, 70)      \
  X(Transver_Config_To_Client_Ok, 71)   \
  X(Transver_Controls_To_Client, 72)    \
  X(Transver_Controls_To_Client_Ok, 73) \
  X(Req_File_List, 74)                  \
  X(File_List_Entry, 75)                \
  X(Delete_File, 76)                    \
  X(LogOff, 102)                        \
  X(ReqConfigName, 104)                 \
  X(ReqConfigName_Ok, 105)              \
  X(ReqVersion, 106)                    \
  X(ReqVersion_Ok, 107)                 \
  X(CheckPassword, 108)                 \
  X(CheckPassword_Ok, 109)              \
  X(CheckPassword_Error, 110)           \
  X(OnConnectClient, 115)               \
  X(OnDisConnectClient, 116)            \
  X(Error_Max_Clients, 117)             \
  X(ReqTime, 120)                       \
  X(ReqTime_Ok, 121)                    \
  X(SetTime, 122)                       \
  X(SetTime_Ok, 123)                    \
  X(Req_Timer, 124)                     \
  X(Req_Timer_Ok, 125)                  \
  X(Set_Timer_Channel, 126)             \
  X(AW_Sim_Clear, 150)                  \
  X(AW_Sim_Clear_Ok, 151)               \
  X(Mbus_Rx_Trace, 201)                 \
  X(Mbus_Tx_Trace, 202)                 \
  X(Mbus_Request_Data, 210)             \
  X(Mbus_Init_Baudrate, 211)            \
  X(Mbus_Set_Node_Addr, 212)            \
  X(Mbus_Init_Node, 213)                \
  X(Mbus_Ini_Changed, 214)              \
  X(Mbus_Init_Node_Ok, 215)             \
  X(PlcBus_Cmd, 220)                    \
  X(VPN_Announce, 250)                  \
  X(VPN_Send_Serial_Ok, 252)            \
  X(VPN_Send_Serial_Error, 253)         \
  X(VPN_Send_Serial, 254)               \
  X(Log_Sql_Row, 340)                   \
  X(Log_Sql_Text, 341)                  \
  X(Log_Sql, 390)                       \
  X(Req_Reinit, 500)                    \
  X(Reboot, 501)                        \
  X(Sync_Fs, 502)                       \
  X(Config_Changed, 503)                \
  X(Reload_Controls, 504)               \
  X(Save_State, 505)                    \
  X(SVR_CMD, 506)                       \
  X(No_Read_Requests, 600)              \
  X(Set_Timer, 612)                     \
  X(Select_Config_Ok, 700)              \
  X(Select_Config_Error, 701)           \
  X(Delete_Controls, 711)               \
  X(Delete_Controls_Ok, 712)            \
  X(Transver_Dialogs_To_Client, 770)    \
  X(Transver_Dialogs_To_Client_Ok, 771) \
  X(Can_Sdo_Segmented, 800)             \
  X(Can_Sdo_Segmented_Progress, 801)    \
  X(Can_Sdo_Segmented_Timeout, 803)     \
  X(Can_Sdo_Write, 810)                 \
  X(Can_Sdo_Write_Ok, 811)              \
  X(Can_Sdo_Write_Error, 812)           \
  X(Can_Sdo_Read, 813)                  \
  X(Can_Sdo_Read_Ok, 814)               \
  X(Can_Sdo_Read_Error, 815)            \
  X(Trace_Svr_Timeout, 830)             \
  X(Daemon_State, 850)                  \
  X(DummyTGM, 1000)                     \
  X(Unknown_Msg_Typ, 2000)

// Ids that the protocol uses but whose messages have no name: the names
// here are ours, and Name gives none for them. Release 5.308 frames the
// control summaries it sends as 600 with these two.
#define QV_UNNAMED_CLIENT_MESSAGES(X) \
  X(ControlSummariesBegin, 601)       \
  X(ControlSummariesEnd, 602)

namespace netmsg {

enum Typ : int32_t {
#define QV_CLIENT_MESSAGE_ID(name, value) name = value,
  QV_CLIENT_MESSAGES(QV_CLIENT_MESSAGE_ID) QV_UNNAMED_CLIENT_MESSAGES(QV_CLIENT_MESSAGE_ID)
#undef QV_CLIENT_MESSAGE_ID
  // One of kIdsWithoutName that a module names in its code (the time
  // switches take it and do nothing); Name gives none for it either.
  Timer_Ignored = 611,
};

// Ids of the table without a name and without a sender: nothing sends them
// and no module acts on them; the server takes them without answering.
inline constexpr int32_t kIdsWithoutName[] = {21, 100, 101, 251, Timer_Ignored, 802, 804};

// The name of a message id ("ReqVersion"), or nullptr for an id without one.
const char* Name(int32_t typ);

}  // namespace netmsg
