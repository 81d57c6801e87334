// A UDP device daemon as a rig of the receiving cases
// (tests/support/kept_receiver.h): its files in a settings directory of its
// own, the device named as its allowed sender on 127.0.0.1, and a start
// that returns once its reader runs. A device's test gives the unit file,
// the keys that route its datagrams to a unit, the reading of its file,
// its datagrams and what was routed of them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/devices/udp_sender.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/kept_receiver.h"
#include "tests/support/wait_for.h"

template <class Device>
class UdpDeviceRig : public ReceiverRig {
 public:
  // tag: the daemon's log tag; file: its settings file; units: the unit
  // file; keys: the lines of its file, after [Global]'s port and sender,
  // that give the datagrams a unit.
  UdpDeviceRig(const char* tag, const char* file, const std::string& units, std::string keys)
      : m_tag(tag), m_file(file), m_keys(std::move(keys)) {
    m_dir.write_config("quorvan_eib_units.ini", units);
  }
  CQuorvan_DAEMOND& Daemon() override { return m_daemon; }
  uint16_t Free_Port() override { return FreeUdpPort(); }
  void Listen(uint16_t port) override {
    Read("m_use_it=1\nm_port=" + std::to_string(port) + "\nm_allowed_sender=127.0.0.1\n" + m_keys);
    const std::string enter = m_tag + "::thread_sock_reader - enter";
    const int readers = log.Count(enter);
    ASSERT_EQ(m_daemon.start(), 1);
    ASSERT_TRUE(WaitFor([&] { return log.Count(enter) > readers; }));
  }
  int Switch_Off() override {
    Read("m_use_it=0\n");
    return m_daemon.start();
  }

 protected:
  // host.settings.Read_<Device>().
  virtual void Read_File() = 0;

  Device m_daemon{host};

 private:
  void Read(const std::string& global) {
    m_dir.write_config(m_file, "[Global]\n" + global);
    host.settings.Read_Main_In(m_dir.base());
    host.settings.Read_Eib_Units();
    Read_File();
  }

  std::string m_tag;
  std::string m_file;
  std::string m_keys;
  SettingsDir m_dir;
};
