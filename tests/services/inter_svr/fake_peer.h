// A peer server on loopback for the link's tests: it answers every log-in
// step, sends a value dump of 1/0/0 to 1/0/49, and records the telegrams
// the link forwards to it. Away, it ends its connections and takes no new
// one, as a server that was switched off.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/client_messages.h"
#include "foundation/network_framing.h"
#include "foundation/sockets.h"
#include "foundation/telegram.h"

class FakePeer {
 public:
  FakePeer() : listen_(qv::net_tcp_listen(nullptr, "127.0.0.1", 0, 8)), port_(qv::net_local_port(listen_)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~FakePeer() {
    stop_ = true;
    Release_Values();
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  int port() const { return port_; }
  // The sub-groups of the telegrams forwarded to it, in order.
  std::vector<int> Received() const {
    std::lock_guard<std::mutex> lock(lock_);
    return received_;
  }

  // Holds the value dump that answers a link's request until Release_Values:
  // the link has logged in and waits for the peer's values.
  void Hold_Values() {
    std::lock_guard<std::mutex> lock(lock_);
    hold_values_ = true;
  }
  void Release_Values() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      hold_values_ = false;
    }
    values_released_.notify_all();
  }

  std::atomic<int> netvars{0};
  std::atomic<bool> away{false};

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
    while (!stop_ && !away) {
      if (qv::net_wait_readable(fd, 50) != 1) continue;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.insert(buf.end(), chunk, chunk + n);
      for (;;) {
        Network_Msg_Item item;
        std::size_t used = 0;
        if (net_msg_parse(buf.data(), buf.size(), NetCryptoMode::Plain, item, used) != NetFrameStatus::Ok) break;
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
        Answer(fd, item);
      }
    }
    ::close(fd);
  }
  void Answer(int fd, const Network_Msg_Item& item) {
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
      case netmsg::ReqEibUpdate: {
        std::unique_lock<std::mutex> lock(lock_);
        values_released_.wait(lock, [this] { return !hold_values_ || stop_; });
        lock.unlock();
        for (int i = 0; i < 50; ++i) {
          TelegramRecord t{};
          Netvar_Init(t, CMD_RESPONSE);
          Netvar_Set_Address3(t, 1, 0, static_cast<uint8_t>(i));
          t.from = FROM_UPDATE_INTERN;
          uint8_t w[kTelegramSize];
          telegram_to_wire(t, w);
          Send(fd, netmsg::NetVar, std::vector<uint8_t>(w, w + sizeof w));
        }
        Send(fd, netmsg::ReqEibUpdate_Ok);
        break;
      }
      case netmsg::NetVar:
        if (item.data.size() == kTelegramSize) {
          std::lock_guard<std::mutex> lock(lock_);
          received_.push_back(item.data[6]);
        }
        ++netvars;
        break;
      default:
        break;
    }
  }
  void Run() {
    std::vector<std::thread> conns;
    while (!stop_) {
      if (qv::net_wait_readable(listen_, 50) != 1) continue;
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      if (away) {
        ::close(fd);
        continue;
      }
      conns.emplace_back([this, fd] { Serve(fd); });
    }
    for (auto& t : conns) t.join();
  }

  int listen_;
  int port_;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::vector<int> received_;
  bool hold_values_ = false;  // guarded by lock_
  std::condition_variable values_released_;
  std::thread thread_;
};
