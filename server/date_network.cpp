// Date, time and network settings: the clock goes through the platform's
// date and hwclock commands (no shell, checked argument), the network
// fields only as dotted IPv4 addresses, and the two system files are
// written whole through the platform layer.
#include "server/date_network.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/client_messages.h"
#include "foundation/log.h"
#include "server/clients.h"
#include "foundation/platform.h"
#include "settings/settings.h"

namespace {

constexpr std::size_t kTimeTextSize = 64;
constexpr int32_t kNetworkPayloadSize = 192;
constexpr std::size_t kNetworkFieldSize = 32;
// "date " and the argument fit 254 characters.
constexpr std::size_t kDateTextLimit = 249;

void Send_Time_Text(int32_t typ, int32_t sock) {
  char text[kTimeTextSize] = {};
  const std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d", local.tm_mday, local.tm_mon + 1,
                local.tm_year + 1900, local.tm_hour, local.tm_min);
  Clients().send_msg(typ, static_cast<int32_t>(sizeof text), text, sock);
}

bool Printable(const std::string& text) {
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// Empty, or a dotted IPv4 address: anything else would put foreign lines
// into the system's network files.
bool Address_Or_Empty(const char* text) {
  if (text[0] == 0) return true;
  in_addr addr {};
  return inet_pton(AF_INET, text, &addr) == 1;
}

// 122: set the clock, then every hardware clock the board may have.
void On_Set_Time(int32_t len, const uint8_t* data, int32_t sock) {
  if (!data || len <= 0) return;
  const void* end = std::memchr(data, 0, static_cast<std::size_t>(len));
  const std::size_t n = end ? static_cast<std::size_t>(static_cast<const uint8_t*>(end) - data)
                            : static_cast<std::size_t>(len);
  const std::string text(reinterpret_cast<const char*>(data), n);
  if (text.empty() || text.size() > kDateTextLimit || !Printable(text) || text[0] == '-') {
    // Not a date argument; the reply carries the unchanged clock.
    log_printf("SVR::SetTime - refused date text\n");
  } else {
    log_printf("SVR::GOT DATE: %s\n", text.c_str());
    Platform().Set_Clock(text);
    Platform().Write_Hwclock();
  }
  Send_Time_Text(netmsg::SetTime_Ok, sock);
}

// 68: address, mask, gateway and name server.
void On_Set_Network_Config(int32_t len, const uint8_t* data, int32_t sock) {
  if (!data || len != kNetworkPayloadSize) return;
  log_printf("Network_Msg::Set_Network_Config\n");
  char field[6][kNetworkFieldSize];
  for (int i = 0; i < 6; ++i) {
    std::memcpy(field[i], data + i * kNetworkFieldSize, kNetworkFieldSize);
    if (!std::memchr(field[i], 0, kNetworkFieldSize)) {
      log_printf("Network_Msg::Set_Network_Config - field %d without end, refused\n", i);
      return;
    }
  }
  const char* ip = field[0];
  const char* mask = field[1];
  const char* gateway = field[3];
  const char* dns = field[4];
  for (const char* f : {ip, mask, gateway, dns}) {
    if (!Address_Or_Empty(f)) {
      log_printf("Network_Msg::Set_Network_Config - not an IPv4 address, refused\n");
      return;
    }
  }
  auto put = [](char (&dst)[64], const char* src) { std::snprintf(dst, sizeof dst, "%s", src); };
  g_settings.m_network_config.Edit([&](NetworkConfig& net) {
    if (ip[0]) put(net.LocalIpAdress, ip);
    if (mask[0]) put(net.LocalIpAdress_Mask, mask);
    put(net.Gateway, gateway);
    put(net.DNS1, dns);
  });
  g_settings.Write_Main();
  Reinit_Network();
  Clients().send_msg_id(netmsg::Set_Network_Config_Ok, sock);
}

}  // namespace

void Reinit_Network() {
  log_printf("reinit network...\n");
  const auto net_snapshot = g_settings.m_network_config.Get();
  const NetworkConfig& net = *net_snapshot;
  CPlatform& platform = Platform();
  // The fields may also come from an uploaded network file: only addresses
  // reach the system files.
  if (net.DNS1[0]) {
    errno = 0;
    if (!Address_Or_Empty(net.DNS1)) {
      log_printf("reinit network - DNS1 is not an IPv4 address\n");
    } else if (platform.Write_System_File(platform.resolv_conf_path, std::string("nameserver ") + net.DNS1 + "\n")) {
      log_printf("write /etc/resolv.conf ok \n");
    } else {
      log_printf("error open resolv.conf: %s: %s\n", platform.resolv_conf_path.c_str(),
                 std::strerror(errno != 0 ? errno : EIO));
    }
  }
  if (net.LocalIpAdress[0] && net.LocalIpAdress_Mask[0]) {
    if (!Address_Or_Empty(net.LocalIpAdress) || !Address_Or_Empty(net.LocalIpAdress_Mask) ||
        !Address_Or_Empty(net.Gateway)) {
      log_printf("reinit network - address, mask or gateway is not an IPv4 address\n");
      return;
    }
    std::string text = "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\n";
    text += std::string("address ") + net.LocalIpAdress + "\n";
    text += std::string("netmask ") + net.LocalIpAdress_Mask + "\n";
    if (net.Gateway[0]) text += std::string("gateway ") + net.Gateway + "\n";
    errno = 0;
    if (platform.Write_System_File(platform.interfaces_path, text)) {
      log_printf("write /etc/network/interfaces ok \n");
    } else {
      log_printf("error open interfaces: %s: %s\n", platform.interfaces_path.c_str(),
                 std::strerror(errno != 0 ? errno : EIO));
    }
  }
}

int Date_Network_On_Message(int32_t typ, int32_t len, const uint8_t* data, int32_t sock) {
  switch (typ) {
    case netmsg::ReqTime: Send_Time_Text(netmsg::ReqTime_Ok, sock); return 1;
    case netmsg::SetTime: On_Set_Time(len, data, sock); return 1;
    case netmsg::Set_Network_Config: On_Set_Network_Config(len, data, sock); return 1;
    default: return 0;
  }
}
