// The inter-server link's threads together, under ThreadSanitizer: a small
// peer on loopback answers the log-in and floods values, while the link's
// reader runs the log-in and mirrors them, the worker forwards local
// telegrams, a tick thread runs the supervision, and the daemon restarts.
#include "services/inter_svr/inter_svr.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/client_messages.h"
#include "foundation/network_framing.h"
#include "foundation/sockets.h"
#include "settings/settings.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/wait_for.h"

namespace {

// A peer server that answers every log-in step and sends its values.
class FakePeer {
 public:
  FakePeer() : listen_(qv::net_tcp_listen(nullptr, "127.0.0.1", 0, 8)), port_(qv::net_local_port(listen_)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~FakePeer() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }
  std::atomic<int> netvars{0};

 private:
  void Send(int fd, int32_t typ, const std::vector<uint8_t>& payload = {}) {
    std::vector<uint8_t> wire;
    net_msg_build(static_cast<uint32_t>(typ), payload.empty() ? nullptr : payload.data(), payload.size(),
                  NetCryptoMode::Plain, wire);
    qv::net_send_all(fd, wire.data(), wire.size(), 2000);
  }
  void Serve(int fd) {
    std::vector<uint8_t> buf;
    uint8_t chunk[4096];
    while (!stop_) {
      if (qv::net_wait_readable(fd, 50) != 1) continue;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.insert(buf.end(), chunk, chunk + n);
      for (;;) {
        Network_Msg_Item item;
        std::size_t used = 0;
        if (net_msg_parse(buf.data(), buf.size(), NetCryptoMode::Plain, item, used) != NetFrameStatus::Ok) break;
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
        switch (item.typ) {
          case netmsg::CheckPassword:
            Send(fd, netmsg::CheckPassword_Ok);
            break;
          case netmsg::ReqVersion:
            Send(fd, netmsg::ReqVersion_Ok, std::vector<uint8_t>(128));
            break;
          case netmsg::ReqConfigName:
            Send(fd, netmsg::ReqConfigName_Ok);
            break;
          case netmsg::ReqEibUpdate:
            for (int i = 0; i < 50; ++i) {
              TelegramRecord t{};
              Netvar_Init(t, CMD_RESPONSE);
              Netvar_Set_Address3(t, 1, 0, i);
              t.from = FROM_UPDATE_INTERN;
              uint8_t w[kTelegramSize];
              telegram_to_wire(t, w);
              Send(fd, netmsg::NetVar, std::vector<uint8_t>(w, w + sizeof w));
            }
            Send(fd, netmsg::ReqEibUpdate_Ok);
            break;
          case netmsg::NetVar:
            ++netvars;
            break;
          default:
            break;
        }
      }
    }
    ::close(fd);
  }
  void Run() {
    std::vector<std::thread> conns;
    while (!stop_) {
      if (qv::net_wait_readable(listen_, 50) != 1) continue;
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      conns.emplace_back([this, fd] { Serve(fd); });
    }
    for (auto& t : conns) t.join();
  }

  int listen_;
  int port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(InterSvrThreads, ReadersWorkerTicksAndRestarts) {
  RecordingHost host;
  FakePeer peer;
  SettingsDir dir;
  dir.write_config(
      "quorvan_inter_svr.ini",
      "[Global]\nm_use_it=1\n[svr_0]\nm_use_it=1\nm_str_addr=127.0.0.1\nm_port=" + std::to_string(peer.port()) +
          "\nm_filter_addr_hg_pass=0\nm_str_passwd=peer\n"
          "[svr_1]\nm_use_it=1\nm_str_addr=127.0.0.1:" +
          std::to_string(peer.port()) + "\nm_offs_addr_hg=3\nm_filter_addr_hg_pass=0\nm_str_passwd=peer\n");
  host.settings.Read_Main_In(dir.base());
  host.settings.Read_Inter_Svr();

  host.count_only = true;
  CQuorvan_Inter_Svr daemon(host);
  NETWORK_CLIENT::Times times;
  times.retry_ms = 50;
  times.close_wait_ms = 2000;
  daemon.Set_Client_Times(times);

  std::atomic<bool> stop{false};
  std::thread ticks([&] {
    int n = 0;
    while (!stop.load()) {
      daemon.Thread_OnTimer_1s();
      if (++n % 3 == 0) daemon.Thread_OnTimer_10s();
      if (n % 7 == 0) daemon.Thread_OnTimer_60s();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(daemon.start(), 1);
    // Both links logged in: a link whose log-in is still pending counts
    // our telegrams as dropped instead of sending them.
    const auto up = [](const CQuorvan_Inter_Svr::LinkState& l) {
      return l.subscriptions == 50 &&
             (l.state == CQuorvan_Inter_Svr::kStateValuesAsked || l.state == CQuorvan_Inter_Svr::kStateRunning);
    };
    ASSERT_TRUE(WaitFor([&] {
      const auto s = daemon.Link_States();
      return s.size() == 2 && up(s[0]) && up(s[1]);
    }));
    const int before = peer.netvars.load();
    for (int i = 0; i < 100; ++i) {
      TelegramRecord t{};
      Netvar_Init(t, CMD_WRITE);
      Netvar_Set_Address3(t, i % 2 ? 4 : 1, 0, i % 50);  // one link's address each
      t.from = FROM_QVN;
      daemon.OnNetvar(t);
    }
    ASSERT_TRUE(WaitFor([&] { return peer.netvars.load() >= before + 100; }));
  }
  stop = true;
  ticks.join();
  daemon.close();
  EXPECT_GE(host.routed_total.load(), 300u);
}

}  // namespace
