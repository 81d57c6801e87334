// The main file "quorvan.ini" in the base directory: locale, configuration
// directory, program log switches and the client-protocol port. Fields in
// the order of the record; text fields keep at most their width - 1 characters.
#pragma once

#include <cstdint>

struct MainConfig {
  char Locale[255];
  char m_base_dir[255];     // the working directory followed by "/"; no key
  char m_path_config[255];  // `PathConfig`, or the "-config" directory
  char Language_Sys[255];
  char Language_Usr[255];
  int32_t BoardType;
  int32_t EditMode;
  int32_t ShowStartDlg;
  int32_t LogToFileEnable;
  int32_t LogToFileSize;
  int32_t LogToFileMaxLogrotate;
  int32_t User;
  char Fake_Version[255];   // empty: the server reports its own version
  char IpAdressVPNServer[64];  // the remote-access relay's address inside the VPN; empty: none
  // The relay's other ways in, tried in this order after IpAdressVPNServer:
  // its fixed address inside the VPN, its host name (which also marks an
  // inter-server link through the relay) and its public address. Empty:
  // none.
  char VPN_Relay_Fallback[64];
  char VPN_Relay_Host[255];
  char VPN_Relay_Public[64];
  int32_t VPN_Use_VPN_From_App;
  char VPN_Serial[64];
  int32_t ServerPort;
  char IpAdressServer[64];
};
