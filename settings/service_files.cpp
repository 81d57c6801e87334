// Keys of the service files. Each file is one table of key descriptors read
// by the key engine; the tables are in the order the writers set the keys.
// The logging file also has an older layout, which is imported once and
// then written back in the current layout.
#include "settings/service_files.h"

#include <cstring>
#include <string>

#include "foundation/inifile.h"
#include "foundation/log.h"
#include "foundation/release.h"
#include "settings/module_file_names.h"
#include "settings/settings.h"

namespace ini = qv::ini;

namespace {

// ------------------------------------------------ svr_cmd

// The widest command text of release 5.308, terminator included.
constexpr uint16_t kSvrCmdTextSize5308 = 256;

// Keys of one cmd_<n> section; their null section is taken from the list's section name. The
// command's width is 256 at release 5.308 and kSvrCmdTextSize (1024) otherwise, so at most 255 or
// 1023 characters of the command are kept.
constexpr ini::Key<SvrCmdEntry> kSvrCmdEntryKeys[] = {
    ini::Int<&SvrCmdEntry::m_flanke>(nullptr, "m_flanke", 0),
    ini::Int<&SvrCmdEntry::m_als_befehl>(nullptr, "m_als_befehl", 0),
    ini::Int<&SvrCmdEntry::m_befehl_aus_datei>(nullptr, "m_befehl_aus_datei", 0),
    ini::Int<&SvrCmdEntry::m_udp>(nullptr, "m_udp", 0),
    ini::Text<&SvrCmdEntry::m_str_name>(nullptr, "m_str_name", ""),
    ini::Text<&SvrCmdEntry::m_str_ip>(nullptr, "m_str_ip", ""),
    ini::Text<&SvrCmdEntry::m_str_cmd>(nullptr, "m_str_cmd", "")
        .width(qv::kRelease5308 ? kSvrCmdTextSize5308 : kSvrCmdTextSize),
    ini::Unit<&SvrCmdEntry::eib_unit>(nullptr, "eib_unit"),
};
// The file-wide switch, apart from each entry's own m_use_it.
constexpr ini::Key<SvrCmdConfig> kSvrCmdKeys[] = {
    ini::Int<&SvrCmdConfig::m_use_it>("Global", "m_use_it", 0),
};
// Sections cmd_0 to cmd_254, so at most 255 entries. m_use_it is each section's marker; a section
// without it reads -1.
constexpr ini::List<SvrCmdConfig> kSvrCmdLists[] = {
    ini::ListOf<&SvrCmdConfig::entries>("cmd_%d", 0, 254, ini::Int<&SvrCmdEntry::m_use_it>(nullptr, "m_use_it", -1),
                                        0, kSvrCmdEntryKeys),
};
// The one table that Read_Svr_Cmd, Svr_Cmd_Keys and Write_Svr_Cmd all share, so what is written is
// what the next read expects.
constexpr ini::Record<SvrCmdConfig> kSvrCmd{kSvrCmdKeys, kSvrCmdLists};

// ------------------------------------------------ inter_svr

constexpr ini::Key<InterSvrEntry> kInterSvrEntryKeys[] = {
    ini::Text<&InterSvrEntry::m_str_name>(nullptr, "m_str_name", ""),
    ini::Text<&InterSvrEntry::m_str_addr>(nullptr, "m_str_addr", ""),
    ini::Text<&InterSvrEntry::m_str_sn>(nullptr, "m_str_sn", ""),
    // 0: the port that the address text names after a ":".
    ini::Port<&InterSvrEntry::m_port>(nullptr, "m_port", 19001).ports(0, 65535),
    ini::Int<&InterSvrEntry::m_offs_addr_hg>(nullptr, "m_offs_addr_hg", 0),
    ini::Int<&InterSvrEntry::m_filter_addr_hg_pass>(nullptr, "m_filter_addr_hg_pass", -1),
    ini::Text<&InterSvrEntry::m_str_passwd>(nullptr, "m_str_passwd", ""),
};
// Like the server commands, one [Global] switch sits above the list of links.
constexpr ini::Key<InterSvrConfig> kInterSvrKeys[] = {
    ini::Int<&InterSvrConfig::m_use_it>("Global", "m_use_it", 0),
};
// Sections svr_0 to svr_254, with m_use_it as the marker; a missing key reads -1.
constexpr ini::List<InterSvrConfig> kInterSvrLists[] = {
    ini::ListOf<&InterSvrConfig::entries>("svr_%d", 0, 254,
                                          ini::Int<&InterSvrEntry::m_use_it>(nullptr, "m_use_it", -1), 0,
                                          kInterSvrEntryKeys),
};
// Shared by Read_Inter_Svr, Inter_Svr_Keys and Write_Inter_Svr.
constexpr ini::Record<InterSvrConfig> kInterSvr{kInterSvrKeys, kInterSvrLists};

// ------------------------------------------------ aw_sim

// A recorded unit is named in [Global] under "Unit_<n>" and marked by
// "UseIt" of its own section [Unit_<n>]; a 0 there ends the list.
constexpr ini::Key<EibUnit> kAwSimUnitKeys[] = {ini::UnitSelf("Global", "Unit_%d")};
// The two units named here are single keys of [Global], apart from the recorded units of the list.
constexpr ini::Key<AwSimConfig> kAwSimKeys[] = {
    ini::Int<&AwSimConfig::m_enable>("Global", "m_enable", 0),
    ini::Int<&AwSimConfig::m_record_days>("Global", "m_record_days", 1).only(ini::Release::Only5308),
    ini::Int<&AwSimConfig::m_record_test>("Global", "m_record_test", 0),
    ini::Unit<&AwSimConfig::EibUnitRecord>("Global", "EibUnitRecord"),
    ini::Unit<&AwSimConfig::EibUnitPlay>("Global", "EibUnitPlay"),
};
// The marker's default is 0, so a [Unit_<n>] section without UseIt ends the list just as an
// explicit 0 does. Units after that gap are not read.
constexpr ini::List<AwSimConfig> kAwSimLists[] = {
    ini::ListOf<&AwSimConfig::units>("Unit_%d", 0, 254, ini::Marker<EibUnit>("UseIt", 0), 0, kAwSimUnitKeys)
        .ends_at_zero(),
};
// Shared by Read_Aw_Sim, Aw_Sim_Keys and Write_Aw_Sim.
constexpr ini::Record<AwSimConfig> kAwSim{kAwSimKeys, kAwSimLists};

// ------------------------------------------------ fias

constexpr ini::Key<FiasRoom> kFiasRoomKeys[] = {
    ini::Unit<&FiasRoom::EIB_Unit>(nullptr, "EIB_Unit"),
    ini::Text<&FiasRoom::Name>(nullptr, "Name", ""),
    ini::Text<&FiasRoom::RoomNr>(nullptr, "RoomNr", ""),
};
// The room list below follows these [Global] keys.
constexpr ini::Key<FiasConfig> kFiasKeys[] = {
    ini::Int<&FiasConfig::m_enable>("Global", "m_enable", 0),
    ini::Port<&FiasConfig::m_port>("Global", "m_port", 5000),
    ini::Int<&FiasConfig::m_protokol>("Global", "m_protokol", 0),
    ini::Text<&FiasConfig::m_str_ip_addr>("Global", "m_str_ip_addr", "127.0.0.1"),
};
// A fixed list with no marker: Room_0 to Room_63 always give kFiasRooms rooms, whether or not
// their sections exist.
constexpr ini::List<FiasConfig> kFiasLists[] = {
    ini::FixedListOf<&FiasConfig::rooms>("Room_%d", 0, kFiasRooms - 1, kFiasRoomKeys),
};
// Shared by Read_Fias, Fias_Keys and Write_Fias.
constexpr ini::Record<FiasConfig> kFias{kFiasKeys, kFiasLists};

// ------------------------------------------------ mail

// An entry without a sender of its own sends as the maker's account.
std::string mail_sender_default(const ini::ReadContext& ctx, int) {
  // The parent is the MailConfig whose alarm list is being read. Without a parent, for example in
  // a read with no enclosing record, the default is the empty text.
  const auto* m = static_cast<const MailConfig*>(ctx.parent);
  return m != nullptr ? m->Builtin_AddrSender : "";
}

// Keys of one Mail_<n> section; only AddrSender takes its default from the parent record rather
// than from a constant.
constexpr ini::Key<MailAlarm> kMailAlarmKeys[] = {
    ini::Int<&MailAlarm::Sleeptime>(nullptr, "Sleeptime", 60),
    ini::Text<&MailAlarm::AddrSender>(nullptr, "AddrSender", "").default_from(mail_sender_default),
    ini::Text<&MailAlarm::AddrTo>(nullptr, "AddrTo", ""),
    ini::Text<&MailAlarm::Subject>(nullptr, "Subject", ""),
    ini::Text<&MailAlarm::Body>(nullptr, "Body", ""),
    ini::Text<&MailAlarm::Filename>(nullptr, "Filename", ""),
    ini::Unit<&MailAlarm::EIBUnit>(nullptr, "EIBUnit"),
};
// Keys of [Global]: first the installer's own account, then the Builtin_ account that entries fall
// back to.
constexpr ini::Key<MailConfig> kMailKeys[] = {
    ini::Int<&MailConfig::UseIte>("Global", "UseIte", 0),
    ini::Int<&MailConfig::UseWestnet>("Global", "UseWestnet", 1),
    // 0, for either account: the mail service's own port.
    ini::Port<&MailConfig::MailserverPort>("Global", "MailserverPort", 25).ports(0, 65535),
    ini::Int<&MailConfig::MailserverSecurity>("Global", "MailserverSecurity", 0),
    ini::Text<&MailConfig::MailSmtpSvr>("Global", "MailSmtpSvr", ""),
    ini::Text<&MailConfig::User>("Global", "User", ""),
    ini::Text<&MailConfig::Password>("Global", "Password", ""),
    ini::Text<&MailConfig::MailserverCAFile>("Global", "MailserverCAFile", ""),
    ini::Text<&MailConfig::Builtin_MailSmtpSvr>("Global", "Builtin_MailSmtpSvr", ""),
    ini::Port<&MailConfig::Builtin_MailserverPort>("Global", "Builtin_MailserverPort", qv::kRelease5308 ? 0 : 587)
        .ports(0, 65535),
    ini::Text<&MailConfig::Builtin_User>("Global", "Builtin_User", ""),
    ini::Text<&MailConfig::Builtin_Password>("Global", "Builtin_Password", ""),
    ini::Text<&MailConfig::Builtin_AddrSender>("Global", "Builtin_AddrSender", ""),
};
// Sections Mail_0 to Mail_254, with Typ as the marker; a section without Typ reads -1.
constexpr ini::List<MailConfig> kMailLists[] = {
    ini::ListOf<&MailConfig::alarms>("Mail_%d", 0, 254, ini::Int<&MailAlarm::Typ>(nullptr, "Typ", -1), 0,
                                     kMailAlarmKeys),
};
// Shared by Read_Mail, Mail_Keys and Write_Mail.
constexpr ini::Record<MailConfig> kMail{kMailKeys, kMailLists};

// ------------------------------------------------ logging, current layout

constexpr int kLogChannelLimit = qv::kRelease5308 ? 1024 : 65535;

// One entry per channel slot of a view (kLogViewChannels, eight). The current and the old layout
// both take their default colours from it.
constexpr uint32_t kLogColours[kLogViewChannels] = {0x0000FF, 0x00FF00, 0xFF0000, 0xFFC814,
                                                    0x00FFFF, 0x64C0C0, 0xA0A0A4, 0x000000};

// Channels without a colour take the table's entries in turn; the list is
// read without gaps from 0, so channel n takes entry n mod 8.
std::string channel_colour_default(const ini::ReadContext& ctx, int) {
  // Outside a list the list number is negative and is taken as 0, which keeps the index in range.
  const int n = ctx.list_number < 0 ? 0 : ctx.list_number;
  // The default is returned as decimal text for the ULong key to parse. Example: channel 10 takes
  // entry 10 % 8 = 2.
  return std::to_string(kLogColours[n % kLogViewChannels]);
}

// Keys of one LogChannel_<n> section. Only the stored settings are listed, so the logger's
// run-time fields stay zero after a read.
constexpr ini::Key<LogChannelConfig> kChannelKeys[] = {
    ini::Text<&LogChannelConfig::m_str_name>(nullptr, "m_str_name", ""),
    ini::Unit<&LogChannelConfig::m_eib_unit>(nullptr, "m_eib_unit"),
    ini::Int<&LogChannelConfig::m_aktiv>(nullptr, "m_aktiv", 0),
    ini::Int<&LogChannelConfig::m_changes_only>(nullptr, "m_changes_only", 1),
    ini::Int<&LogChannelConfig::m_rect>(nullptr, "m_rect", 0),
    ini::Int<&LogChannelConfig::m_invert>(nullptr, "m_invert", 0),
    ini::Int<&LogChannelConfig::m_filter_timer>(nullptr, "m_filter_timer", 0),
    ini::Int<&LogChannelConfig::m_filter_timer_day>(nullptr, "m_filter_timer_day", 0),
    ini::Double<&LogChannelConfig::m_factor>(nullptr, "m_factor", 0.0),
    ini::Double<&LogChannelConfig::m_offset>(nullptr, "m_offset", 0.0),
    ini::Double<&LogChannelConfig::m_min>(nullptr, "m_min", 0.0),
    ini::Double<&LogChannelConfig::m_max>(nullptr, "m_max", 0.0),
    ini::Double<&LogChannelConfig::m_max_diff>(nullptr, "m_max_diff", 0.0),
    ini::ULong<&LogChannelConfig::m_color>(nullptr, "m_color", 0).default_from(channel_colour_default),
};
// Channel_%d is read once per slot of the Channel array; a missing slot reads -1, meaning no
// channel.
constexpr ini::Key<LogViewConfig> kViewKeys[] = {
    ini::Text<&LogViewConfig::m_str_name>(nullptr, "m_str_name", "Name"),
    ini::Int<&LogViewConfig::m_decimals_y>(nullptr, "m_decimals_y", 1).above(8, 1),
    ini::ULong<&LogViewConfig::m_color_raster_bg>(nullptr, "m_color_raster_bg", 0xFFFFFF),
    ini::ULong<&LogViewConfig::m_color_raster_fg>(nullptr, "m_color_raster_fg", 0xC0C0C0),
    ini::Int<&LogViewConfig::Channel>(nullptr, "Channel_%d", -1),
};
// The defaults of the current layout; the old layout reads the same keys with other defaults (1,
// 1).
constexpr ini::Key<LoggingConfig> kLoggingKeys[] = {
    ini::Int<&LoggingConfig::MaxInternalLog>("Global", "MaxInternalLog", 52),
    ini::Int<&LoggingConfig::MaxInternalLogSuffix>("Global", "MaxInternalLogSuffix", 2),
    ini::ULong<&LoggingConfig::MaxRecords>("Global", "MaxRecords", 1000000),
};
// "UseIt" of 0 or below ends each list; LogView_0 is read all the same.
constexpr ini::List<LoggingConfig> kLoggingLists[] = {
    ini::ListOf<&LoggingConfig::channels>("LogChannel_%d", 0, kLogChannelLimit - 1,
                                          ini::Marker<LogChannelConfig>("UseIt", -1), 1, kChannelKeys),
    ini::ListOf<&LoggingConfig::views>("LogView_%d", 0, kLogViewLimit - 1, ini::Marker<LogViewConfig>("UseIt", -1),
                                       1, kViewKeys)
        .keep_first(1),
};
// The table for the current layout, used by Read_Logging, Logging_Keys and Write_Logging.
constexpr ini::Record<LoggingConfig> kLogging{kLoggingKeys, kLoggingLists};
// The layout mark, read and written outside the tables.
constexpr ini::Key<LoggingConfig> kLoggingMarkKeys[] = {ini::Known<LoggingConfig>("Global", "Import_OK")};
// Handed to Report_Unread_Keys only, so that Import_OK is not reported as an unknown key.
constexpr ini::Record<LoggingConfig> kLoggingMarks{kLoggingMarkKeys};

// ------------------------------------------------ logging, old layout

// The old file had one window per panel tab with eight channels each.
struct OldLogging {
  int32_t MaxInternalLog;
  int32_t MaxInternalLogSuffix;
  uint32_t MaxRecords;
  int32_t ChangesOnly;
  int32_t MaxTabs;
};
// MaxTabs is clamped to 1 .. kLogViewLimit. Example: 0 reads as 1 and 300 as 255. This bounds both
// the window loop of Import_Logging and the number of views it produces.
constexpr ini::Key<OldLogging> kOldLoggingKeys[] = {
    ini::Int<&OldLogging::MaxInternalLog>("Global", "MaxInternalLog", 1),
    ini::Int<&OldLogging::MaxInternalLogSuffix>("Global", "MaxInternalLogSuffix", 1),
    ini::ULong<&OldLogging::MaxRecords>("Global", "MaxRecords", 1000000),
    ini::Int<&OldLogging::ChangesOnly>("Global", "ChangesOnly", 1),
    // The current layout holds at most kLogViewLimit views.
    ini::Int<&OldLogging::MaxTabs>("Global", "MaxTabs", 4).below(1, 1).above(kLogViewLimit, kLogViewLimit),
};
constexpr ini::Record<OldLogging> kOldLogging{kOldLoggingKeys};

// Each array holds one value per channel slot of the window. The matching "_%d" key is read once
// per slot.
struct OldWindow {
  char NameView[128];
  char EibUnitName[kLogViewChannels][kEibUnitNameSize];
  char Caption[kLogViewChannels][128];
  int32_t Invert[kLogViewChannels];
  int32_t Rect[kLogViewChannels];
  int32_t Activ[kLogViewChannels];
  double Factor[kLogViewChannels];
  double Offset[kLogViewChannels];
  int32_t Filter[kLogViewChannels];
  double Max[kLogViewChannels];
  double Min[kLogViewChannels];
  uint32_t Color[kLogViewChannels];
};

std::string slot_colour_default(const ini::ReadContext&, int index) { return std::to_string(kLogColours[index]); }

constexpr ini::Key<OldWindow> kOldWindowKeys[] = {
    ini::Text<&OldWindow::NameView>(nullptr, "NameView", ""),
    ini::Text<&OldWindow::EibUnitName>(nullptr, "EibUnitName_%d", ""),
    ini::Text<&OldWindow::Caption>(nullptr, "Caption_%d", ""),
    ini::Int<&OldWindow::Invert>(nullptr, "Invert_%d", 0),
    ini::Int<&OldWindow::Rect>(nullptr, "Rect_%d", 0),
    ini::Int<&OldWindow::Activ>(nullptr, "Activ_%d", 1),
    ini::Double<&OldWindow::Factor>(nullptr, "Factor_%d", 1.0),
    ini::Double<&OldWindow::Offset>(nullptr, "Offset_%d", 0.0),
    ini::Int<&OldWindow::Filter>(nullptr, "Filter_%d", 0),
    ini::Double<&OldWindow::Max>(nullptr, "Max_%d", 999999.0),
    ini::Double<&OldWindow::Min>(nullptr, "Min_%d", -999999.0),
    ini::ULong<&OldWindow::Color>(nullptr, "Color_%d", 0).default_from(slot_colour_default),
};

}  // namespace

void CSettings::Read_Svr_Cmd() { Read_Config(kSvrCmdFileName, m_svr_cmd_config, kSvrCmd); }
ModuleKeys CSettings::Svr_Cmd_Keys() const { return Keys_Of(m_svr_cmd_config, kSvrCmd); }
int CSettings::Write_Svr_Cmd() { return Write_Config(kSvrCmdFileName, m_svr_cmd_config, kSvrCmd, true); }

void CSettings::Read_Inter_Svr() { Read_Config(kInterSvrFileName, m_inter_svr_config, kInterSvr); }
ModuleKeys CSettings::Inter_Svr_Keys() const { return Keys_Of(m_inter_svr_config, kInterSvr); }
int CSettings::Write_Inter_Svr() {
  return Write_Config(kInterSvrFileName, m_inter_svr_config, kInterSvr, true, kSecretFileMode);
}

void CSettings::Read_Aw_Sim() { Read_Config(kAwSimFileName, m_aw_sim_config, kAwSim); }
ModuleKeys CSettings::Aw_Sim_Keys() const { return Keys_Of(m_aw_sim_config, kAwSim); }
int CSettings::Write_Aw_Sim() { return Write_Config(kAwSimFileName, m_aw_sim_config, kAwSim, false); }

void CSettings::Read_Fias() { Read_Config(kFiasFileName, m_fias_config, kFias); }
ModuleKeys CSettings::Fias_Keys() const { return Keys_Of(m_fias_config, kFias); }
int CSettings::Write_Fias() { return Write_Config(kFiasFileName, m_fias_config, kFias, false); }

void CSettings::Read_Mail() { Read_Config(kMailFileName, m_mail_config, kMail); }
ModuleKeys CSettings::Mail_Keys() const { return Keys_Of(m_mail_config, kMail); }
// The file holds the account passwords.
int CSettings::Write_Mail() { return Write_Config(kMailFileName, m_mail_config, kMail, true, kSecretFileMode); }

// Unlike the other service files, this one is read by hand so that the old layout can be
// recognised first.
void CSettings::Read_Logging() {
  CMyIniFileMem file;
  const auto main_config = m_main_config.Get();
  // Load returns 1 on success. A file that fails to load is never imported; the read below then
  // yields the defaults of the current layout.
  const bool loaded = file.Load(main_config->m_base_dir, main_config->m_path_config, kLoggingFileName) == 1;
  // A file without "Import_OK" is taken as the old layout, unless it
  // already has channels of the current one: importing those would write
  // them away.
  if (loaded && file.GetInt("Global", "Import_OK", 0) == 0 && file.FindSection("LogChannel_0") == nullptr) {
    // Import_Logging stores the record itself and rewrites the file, so nothing more is read here.
    Import_Logging();
    return;
  }
  ini::KeySource src(file);
  const ini::ReadContext ctx{&m_eib_units, this, nullptr, -1};
  // The file is read into a fresh record, and Set then replaces the shared record whole. Readers
  // never see a half-read list.
  LoggingConfig fresh{};
  ini::Read(src, fresh, kLogging, ctx);
  // kLoggingMarks is included so that the layout mark is not reported as an unread key.
  ini::Report_Unread_Keys(file, kLogging, kLoggingMarks);
  m_logging_config.Set(std::move(fresh));
}

ModuleKeys CSettings::Logging_Keys() const { return Keys_Of(m_logging_config, kLogging); }

// Writes the record currently held, so any caller that changes the logging record must Set it
// first.
int CSettings::Write_Logging() {
  const auto main_config = m_main_config.Get();
  CMyIniFileMem file(main_config->m_base_dir, main_config->m_path_config, kLoggingFileName);
  // The file is emptied first, so sections of channels or views dropped from the record are not
  // left behind.
  file.Clear();
  // The mark is written with every save, so Read_Logging never takes a current-layout file for the
  // old one.
  file.SetInt("Global", "Import_OK", 1);
  ini::Write(file, *m_logging_config.Get(), kLogging);
  // Returns Save's result; Import_Logging treats 1 as success.
  return file.Save();
}

// Builds the current record from the old layout: the [Global] limits are copied, and each
// LogWindow_<w> becomes one view. Each of the window's slots that names a unit becomes a new
// channel at the end of the list, and the view's slot points to it.
void CSettings::Import_Logging() {
  LoggingConfig fresh{};
  {
    const auto main_config = m_main_config.Get();
    CMyIniFileMem file(main_config->m_base_dir, main_config->m_path_config, kLoggingFileName);
    ini::KeySource src(file);
    const ini::ReadContext ctx{&m_eib_units, this, nullptr, -1};
    OldLogging old{};
    ini::Read(src, old, kOldLogging, ctx);
    fresh.MaxInternalLog = old.MaxInternalLog;
    fresh.MaxInternalLogSuffix = old.MaxInternalLogSuffix;
    fresh.MaxRecords = old.MaxRecords;

    // MaxTabs is already clamped to 1 .. 255. Example: MaxTabs 4 reads LogWindow_0 to LogWindow_3
    // and gives four views.
    for (int w = 0; w < old.MaxTabs; ++w) {
      const std::string section = ini::key_name("LogWindow_%d", w);
      OldWindow win{};
      // The window's keys have no section of their own, so each is read from the section
      // LogWindow_<w>.
      for (const auto& k : kOldWindowKeys) ini::detail::read_key(src, &win, k.core, ctx, section.c_str(), w);

      LogViewConfig view{};
      // Both fields are 128 bytes, and the text read keeps its terminator within them.
      std::memcpy(view.m_str_name, win.NameView, sizeof view.m_str_name);
      // These are the defaults of kViewKeys, so an imported view matches one read from a file
      // without these keys.
      view.m_decimals_y = 1;
      view.m_color_raster_bg = 0xFFFFFF;
      view.m_color_raster_fg = 0xC0C0C0;
      for (int k = 0; k < kLogViewChannels; ++k) {
        // The slot stays -1 when it is skipped below.
        view.Channel[k] = -1;
        // A full channel list keeps the rest of the window empty, so the
        // written file reads back the same.
        if (win.EibUnitName[k][0] == '\0' || fresh.channels.size() >= static_cast<std::size_t>(kLogChannelLimit)) {
          continue;
        }
        LogChannelConfig ch{};
        ch.m_changes_only = 1;
        m_eib_units.Get_Eib_Unit(win.EibUnitName[k], ch.m_eib_unit);
        std::memcpy(ch.m_str_name, win.Caption[k], sizeof ch.m_str_name);
        ch.m_invert = win.Invert[k];
        ch.m_rect = win.Rect[k];
        ch.m_aktiv = win.Activ[k];
        ch.m_factor = win.Factor[k] == 0.0 ? 1.0 : win.Factor[k];
        ch.m_offset = win.Offset[k];
        ch.m_filter_timer = win.Filter[k];
        ch.m_color = win.Color[k];
        // The index is taken before the push, so it is the new channel's position. Example: with
        // two channels listed, the third gets 2.
        view.Channel[k] = static_cast<int32_t>(fresh.channels.size());
        fresh.channels.push_back(ch);
      }
      // A window whose slots are all empty still becomes a view, so the view count always equals
      // the clamped MaxTabs.
      fresh.views.push_back(view);
    }
  }
  // The record is set before writing, because Write_Logging writes m_logging_config.
  m_logging_config.Set(std::move(fresh));
  // The next reading must find the same channels: the file is rewritten in
  // the current layout, which also sets "Import_OK".
  if (Write_Logging() == 1) {
    log_printf("CSettings::Import_Logging - %s converted\n", kLoggingFileName);
  } else {
    log_printf("CSettings::Import_Logging - %s could not be rewritten\n", kLoggingFileName);
  }
}
