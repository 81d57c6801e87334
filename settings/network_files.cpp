// Keys of "quorvan_network.ini", "quorvan_api.ini" and "quorvan_webapp.ini".
// Tables are in the order the writers set the keys.
#include "settings/network_files.h"

#include <string>

#include "foundation/atomic_file.h"
#include "settings/module_file_names.h"
#include "settings/settings.h"

namespace ini = qv::ini;

bool Password_Is_None(const std::string& password) {
  const std::size_t first = password.find_first_not_of(" \t");
  if (first == std::string::npos) return true;
  const std::string core = password.substr(first, password.find_last_not_of(" \t") + 1 - first);
  return core == "\"\"" || core == "''";
}

namespace {

constexpr ini::Key<NetworkConfig> kNetworkKeys[] = {
    ini::Text<&NetworkConfig::LocalIpAdress>("Network", "LocalIpAdress", ""),
    ini::Text<&NetworkConfig::LocalIpAdress_Mask>("Network", "LocalIpAdress_Mask", ""),
    ini::Text<&NetworkConfig::Gateway>("Network", "Gateway", ""),
    ini::Text<&NetworkConfig::DNS1>("Network", "DNS1", ""),
    ini::Text<&NetworkConfig::BroadcastIpAdress>("Network", "BroadcastIpAdress", ""),
    ini::Port<&NetworkConfig::PortBroadcast>("Network", "PortBroadcast", 16001),
    ini::Int<&NetworkConfig::BroadcastSend>("Network", "BroadcastSend", 0),
    ini::Int<&NetworkConfig::BroadcastReceive>("Network", "BroadcastReceive", 0),
    ini::Int<&NetworkConfig::Broadcast_Block_255_255_255>("Network", "Broadcast_Block_255_255_255", 0),
    ini::Text<&NetworkConfig::PW_Server>("Network", "PW_Server", ""),
    ini::Int<&NetworkConfig::CryptoMode>("Network", "CryptoMode", 0),
    ini::Int<&NetworkConfig::EncryptPassword>("Network", "EncryptPassword", 1),
};
constexpr ini::Record<NetworkConfig> kNetwork{kNetworkKeys};
// Keys that are read but never written back (Write_Network uses kNetwork).
constexpr ini::Key<NetworkConfig> kNetworkReadOnlyKeys[] = {
    ini::Text<&NetworkConfig::ServiceCode>("Network", "ServiceCode", kDefaultServiceCode),
};
constexpr ini::Record<NetworkConfig> kNetworkReadOnly{kNetworkReadOnlyKeys};

constexpr ini::Key<ApiConfig> kApiKeys[] = {
    ini::Int<&ApiConfig::m_use_it>("Global", "m_use_it", 0),
    ini::Port<&ApiConfig::m_port>("Global", "m_port", 18001),
    ini::Int<&ApiConfig::m_protokoll_net>("Global", "m_protokoll_net", 0),
    ini::Int<&ApiConfig::m_protokoll_api>("Global", "m_protokoll_api", 0),
};
constexpr ini::Record<ApiConfig> kApi{kApiKeys};
// Read but never written back (Write_Api uses kApi).
constexpr ini::Key<ApiConfig> kApiReadOnlyKeys[] = {
    ini::Text<&ApiConfig::m_peers>("Global", "m_peers", ""),
};
constexpr ini::Record<ApiConfig> kApiReadOnly{kApiReadOnlyKeys};

constexpr ini::Key<WebappUser> kWebappUserKeys[] = {
    ini::Text<&WebappUser::m_str_username>(nullptr, "m_str_username", ""),
    ini::Text<&WebappUser::m_str_passwd>(nullptr, "m_str_passwd", ""),
    ini::Text<&WebappUser::m_str_pages>(nullptr, "m_str_pages", ""),
};
constexpr ini::Key<WebappConfig> kWebappKeys[] = {
    ini::Int<&WebappConfig::m_use_it>("Global", "m_use_it", 0),
    ini::Port<&WebappConfig::m_port>("Global", "m_port", 17001),
    ini::Int<&WebappConfig::m_show_user_tab>("Global", "m_show_user_tab", 0),
    ini::Text<&WebappConfig::m_str_passwd>("Global", "m_str_passwd", ""),
};
// "use_it" only marks the user: 0 and above keep it, and it is not stored.
constexpr ini::List<WebappConfig> kWebappLists[] = {
    ini::ListOf<&WebappConfig::users>("unit_%d", 0, 1023, ini::Marker<WebappUser>("use_it", -1), 0,
                                      kWebappUserKeys),
};
constexpr ini::Record<WebappConfig> kWebapp{kWebappKeys, kWebappLists};

// Reads a record and the keys of it that the server reads but never writes.
template <class R>
R read_with_kept_keys(const CSettings& s, const char* file, const ini::Record<R>& keys, const ini::Record<R>& kept) {
  const auto main_config = s.m_main_config.Get();
  CMyIniFileMem ini(main_config->m_base_dir, main_config->m_path_config, file);
  ini::KeySource src(ini);
  const ini::ReadContext ctx{&s.m_eib_units, &s, nullptr, -1};
  R fresh{};
  ini::Read(src, fresh, keys, ctx);
  ini::Read(src, fresh, kept, ctx);
  ini::Report_Unread_Keys(ini, keys, kept);
  return fresh;
}

// Rewrites a file from a record; a key that only the installer writes
// (the service code, the API's peers) stays as the file had it, so a
// rewrite never opens what the installer closed.
template <class R>
int write_keeping(const CSettings& s, const char* file, const R& in, const ini::Record<R>& keys, const char* section,
                  const char* kept_key, int mode) {
  const auto main_config = s.m_main_config.Get();
  CMyIniFileMem ini(main_config->m_base_dir, main_config->m_path_config, file);
  ini.SetFileMode(mode);
  std::string kept;
  bool has_kept = false;
  if (const auto* sec = ini.FindSection(section)) {
    if (const std::string* v = sec->Find(kept_key)) {
      kept = *v;
      has_kept = true;
    }
  }
  ini.Clear();
  qv::ini::Write(ini, in, keys);
  if (has_kept) ini.SetString(section, kept_key, kept.c_str());
  return ini.Save();
}

}  // namespace

void CSettings::Read_Network() {
  m_network_config.Set(read_with_kept_keys(*this, kNetworkFileName, kNetwork, kNetworkReadOnly));
}
ModuleKeys CSettings::Network_Keys() const { return Keys_Of(m_network_config, kNetwork, kNetworkReadOnly); }
// The file holds the server password. The configuration tool does not know
// the service code, so a rewrite from it must not drop the one the
// installer put in the file.
int CSettings::Write_Network() {
  return write_keeping(*this, kNetworkFileName, *m_network_config.Get(), kNetwork, "Network", "ServiceCode",
                       kSecretFileMode);
}

void CSettings::Read_Api() { m_api_config.Set(read_with_kept_keys(*this, kApiFileName, kApi, kApiReadOnly)); }
ModuleKeys CSettings::Api_Keys() const { return Keys_Of(m_api_config, kApi, kApiReadOnly); }
int CSettings::Write_Api() {
  return write_keeping(*this, kApiFileName, *m_api_config.Get(), kApi, "Global", "m_peers", qv::kKeepMode);
}

// The server never writes the web-app file.
void CSettings::Read_Webapp() { Read_Config(kWebappFileName, m_webapp_config, kWebapp); }
ModuleKeys CSettings::Webapp_Keys() const { return Keys_Of(m_webapp_config, kWebapp); }
