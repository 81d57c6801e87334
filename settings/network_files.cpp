// Keys of "quorvan_network.ini", "quorvan_api.ini" and "quorvan_webapp.ini".
// Tables are in the order the writers set the keys.
#include "settings/network_files.h"

#include "settings/settings.h"

namespace ini = qv::ini;

namespace {

constexpr ini::Key<NetworkConfig> kNetworkKeys[] = {
    ini::Text<&NetworkConfig::LocalIpAdress>("Network", "LocalIpAdress", ""),
    ini::Text<&NetworkConfig::LocalIpAdress_Mask>("Network", "LocalIpAdress_Mask", ""),
    ini::Text<&NetworkConfig::Gateway>("Network", "Gateway", ""),
    ini::Text<&NetworkConfig::DNS1>("Network", "DNS1", ""),
    ini::Text<&NetworkConfig::BroadcastIpAdress>("Network", "BroadcastIpAdress", ""),
    ini::Int<&NetworkConfig::PortBroadcast>("Network", "PortBroadcast", 16001),
    ini::Int<&NetworkConfig::BroadcastSend>("Network", "BroadcastSend", 0),
    ini::Int<&NetworkConfig::BroadcastReceive>("Network", "BroadcastReceive", 0),
    ini::Int<&NetworkConfig::Broadcast_Block_255_255_255>("Network", "Broadcast_Block_255_255_255", 0),
    ini::Text<&NetworkConfig::PW_Server>("Network", "PW_Server", ""),
    ini::Int<&NetworkConfig::CryptoMode>("Network", "CryptoMode", 0),
    ini::Int<&NetworkConfig::EncryptPassword>("Network", "EncryptPassword", 1),
};
constexpr ini::Record<NetworkConfig> kNetwork{kNetworkKeys};

constexpr ini::Key<ApiConfig> kApiKeys[] = {
    ini::Int<&ApiConfig::m_use_it>("Global", "m_use_it", 0),
    ini::Int<&ApiConfig::m_port>("Global", "m_port", 18001),
    ini::Int<&ApiConfig::m_protokoll_net>("Global", "m_protokoll_net", 0),
    ini::Int<&ApiConfig::m_protokoll_api>("Global", "m_protokoll_api", 0),
};
constexpr ini::Record<ApiConfig> kApi{kApiKeys};

constexpr ini::Key<WebappUser> kWebappUserKeys[] = {
    ini::Text<&WebappUser::m_str_username>(nullptr, "m_str_username", ""),
    ini::Text<&WebappUser::m_str_passwd>(nullptr, "m_str_passwd", ""),
    ini::Text<&WebappUser::m_str_pages>(nullptr, "m_str_pages", ""),
};
constexpr ini::Key<WebappConfig> kWebappKeys[] = {
    ini::Int<&WebappConfig::m_use_it>("Global", "m_use_it", 0),
    ini::Int<&WebappConfig::m_port>("Global", "m_port", 17001),
    ini::Int<&WebappConfig::m_show_user_tab>("Global", "m_show_user_tab", 0),
    ini::Text<&WebappConfig::m_str_passwd>("Global", "m_str_passwd", ""),
};
// "use_it" only marks the user: 0 and above keep it, and it is not stored.
constexpr ini::List<WebappConfig> kWebappLists[] = {
    ini::ListOf<&WebappConfig::users>("unit_%d", 0, 1023, ini::Marker<WebappUser>("use_it", -1), 0,
                                      kWebappUserKeys),
};
constexpr ini::Record<WebappConfig> kWebapp{kWebappKeys, kWebappLists};

}  // namespace

void CSettings::Read_Network() { Read_Config("quorvan_network.ini", m_network_config, kNetwork); }
// The file holds the server password.
int CSettings::Write_Network() {
  return Write_Config("quorvan_network.ini", m_network_config, kNetwork, true, kSecretFileMode);
}

void CSettings::Read_Api() { Read_Config("quorvan_api.ini", m_api_config, kApi); }
int CSettings::Write_Api() { return Write_Config("quorvan_api.ini", m_api_config, kApi, true); }

// The server never writes the web-app file.
void CSettings::Read_Webapp() { Read_Config("quorvan_webapp.ini", m_webapp_config, kWebapp); }
