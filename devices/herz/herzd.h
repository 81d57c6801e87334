// The boiler status reader: reads the status output of a biomass boiler on
// a serial line, in the HERZ or the FROELING format (herz_lines.h), and
// publishes the values to up to 64 configured units as write telegrams.
// HERZ lines publish every piece whose unit has a type on every line;
// FROELING lines publish a key's unit when its encoded value changed, or
// for the first line after the start and after each minute's refresh.
// Nothing is sent to the boiler.
//
// Silence keeps the port open (the next step reads again). A port that
// cannot be opened, at the start or after the line went away, is tried
// again every 10 s.
#pragma once

#include <memory>

#include "devices/common/line_assembler.h"
#include "devices/common/serial_device.h"
#include "devices/herz/herz_lines.h"
#include "settings/device_files.h"

class CQuorvan_HERZD : public CSerialDeviceDaemon {
 public:
  explicit CQuorvan_HERZD(CDaemonHost& host);
  ~CQuorvan_HERZD() override;
  int start() override;

 private:
  bool Open_Line() override;
  Reading Read_Reading() override;
  void Publish(bool refresh) override;
  void publish_herz(std::string_view line);
  void publish_froeling(std::string_view line, bool refresh);
  void send(const TelegramRecord& t);

  // The settings of this run, taken at start; the unit copies are the
  // worker's own.
  std::shared_ptr<const HerzConfig> m_config = std::make_shared<const HerzConfig>();
  EibUnit m_units[kHerzUnitCount] = {};

  LineAssembler m_line{herz_line_options(HerzFormat::kHerz)};
};
