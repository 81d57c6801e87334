// A few CAN I/O nodes for the CAN daemon's tests, on their own endpoint of
// the loopback bus, and the frame and message helpers of those tests.
#pragma once

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "bus/can/can_frames.h"
#include "foundation/bytes.h"
#include "foundation/can_link.h"

namespace cantest {

inline CanFrame Frame(uint32_t id, std::vector<uint8_t> bytes) {
  CanFrame f;
  f.id = id;
  f.dlc = 8;
  if (!bytes.empty()) std::memcpy(f.data, bytes.data(), bytes.size() < 8 ? bytes.size() : 8);
  return f;
}

inline std::vector<uint8_t> Data(const CanFrame& f) { return std::vector<uint8_t>(f.data, f.data + 8); }

// Little-endian words, then more bytes: a client message of the CAN daemon.
inline std::vector<uint8_t> Words(std::initializer_list<uint32_t> words, std::vector<uint8_t> tail = {}) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) {
    uint8_t b[4];
    qv::put_u32le(b, w);
    out.insert(out.end(), b, b + 4);
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Nodes on the bus. SDO reads of a known object are answered on 0x600 + n;
// with auto_ack every step of a segmented download is acknowledged on
// 0x580 + n. Every frame seen is recorded.
class NodeSim {
 public:
  explicit NodeSim(CCanLoopbackBus& bus) : m_link(bus.Endpoint()) {
    m_link->Open("can0");
    m_thread = std::thread([this] { Run(); });
  }
  ~NodeSim() {
    m_stop = true;
    m_thread.join();
  }
  void Send(const CanFrame& f) { m_link->Send(f); }
  void SetObject(int node, uint16_t index, uint8_t sub, uint32_t value) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_objects[{node, index, sub}] = value;
  }
  std::vector<CanFrame> Frames(uint32_t id) const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<CanFrame> out;
    for (const CanFrame& f : m_frames)
      if (f.id == id) out.push_back(f);
    return out;
  }
  std::size_t Count(uint32_t id) const { return Frames(id).size(); }
  std::vector<CanFrame> All() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_frames;
  }
  std::size_t Total() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_frames.size();
  }

  std::atomic<bool> auto_ack{true};

 private:
  void Run() {
    while (!m_stop) {
      CanFrame f;
      if (m_link->Receive(f, 10) != 1) continue;
      {
        std::lock_guard<std::mutex> lock(m_lock);
        m_frames.push_back(f);
      }
      Answer(f);
    }
  }
  void Answer(const CanFrame& f) {
    const CanFrameClass c = can_classify_frame(f.id, 127);
    if (c.kind != CanFrameKind::kSdoData) return;
    const uint8_t command = f.data[0];
    const uint16_t index = qv::get_u16le(f.data + 1);
    if (command == kSdoReadRequest) {
      uint32_t value;
      {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_objects.find({c.node, index, f.data[3]});
        if (it == m_objects.end()) return;
        value = it->second;
      }
      CanFrame reply = Frame(kCanIdSdo + c.node, {0x43, f.data[1], f.data[2], f.data[3]});
      qv::put_u32le(reply.data + 4, value);
      Send(reply);
      return;
    }
    if (!auto_ack) return;
    if (command == kSdoInitiateSegmented) {
      Send(Frame(kCanIdSdoAck + c.node, {0x60, f.data[1], f.data[2], f.data[3]}));
    } else if ((command >> 5) == 0) {  // a segment
      Send(Frame(kCanIdSdoAck + c.node, {static_cast<uint8_t>(0x20 | (command & kSdoToggle))}));
    }
  }

  std::unique_ptr<CCanLink> m_link;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_lock;
  std::vector<CanFrame> m_frames;
  std::map<std::tuple<int, uint16_t, uint8_t>, uint32_t> m_objects;
  std::thread m_thread;
};

}  // namespace cantest
