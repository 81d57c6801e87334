// Lines about peers, per peer across connections; see peer_lines.h.
#include "foundation/peer_lines.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <random>

#include "foundation/clock.h"
#include "foundation/log.h"

namespace qv {

PeerLines::PeerLines(int kinds, std::size_t max_peers, int64_t interval_ms, DropLog::NowMs now_ms, const char* repeats,
                     int in_all)
    : m_kinds(static_cast<std::size_t>(kinds > 0 ? kinds : 1)),
      m_max_peers(max_peers > 0 ? max_peers : 1),
      m_interval_ms(interval_ms),
      m_now_ms(now_ms != nullptr ? now_ms : &get_mono_ms),
      m_repeats(repeats != nullptr ? repeats : "not logged"),
      m_in_all(in_all > 0 ? in_all : 0),
      m_strangers(kinds, interval_ms, now_ms, repeats),
      m_in_all_kinds(m_kinds),
      m_salt((static_cast<uint64_t>(std::random_device{}()) << 32) | std::random_device{}()) {}

bool PeerLines::take_in_all_locked(std::size_t k, int64_t now_ms, uint64_t& unlogged) {
  if (m_in_all == 0) return true;
  InAll& all = m_in_all_kinds[k];
  if (all.since_ms == kNever || now_ms - all.since_ms >= m_interval_ms) {
    all.since_ms = now_ms;
    all.logged = 0;
  }
  if (all.logged >= m_in_all) {
    ++all.held;
    return false;
  }
  ++all.logged;
  unlogged += all.held;
  all.held = 0;
  return true;
}

std::size_t PeerLines::index_of(int kind) const {
  if (kind < 0 || static_cast<std::size_t>(kind) >= m_kinds) return m_kinds - 1;
  return static_cast<std::size_t>(kind);
}

PeerLines::Left& PeerLines::Left_Of(const std::string& peer) {
  if (m_left.empty()) m_left.resize(kLeftSlots);
  // Salted, so that nobody can pick keys that share a panel's slot.
  uint64_t h = 1469598103934665603ull ^ m_salt;
  for (unsigned char c : peer) h = (h ^ c) * 1099511628211ull;
  h ^= h >> 29;
  return m_left[h % kLeftSlots];
}

PeerLines::Peer& PeerLines::Get_Locked(const std::string& peer, int64_t now_ms) {
  auto it = m_peers.find(peer);
  if (it != m_peers.end()) {
    m_order.splice(m_order.end(), m_order, it->second);
    return it->second->second;
  }
  if (m_peers.size() >= m_max_peers) {
    // The key whose last line is oldest goes; its slot keeps when its lines
    // are due and what it counted, so coming back buys it nothing.
    const auto& [gone_key, gone] = m_order.front();
    Left& left = Left_Of(gone_key);
    for (std::size_t k = 0; k < m_kinds; ++k) {
      if (gone.logged_ms[k] != kNever) left.due_ms = std::max(left.due_ms, gone.logged_ms[k] + m_interval_ms);
      left.unlogged += gone.unlogged[k];
    }
    left.unlogged += gone.carried;
    m_peers.erase(gone_key);
    m_order.pop_front();
  }
  Peer p;
  p.logged_ms.assign(m_kinds, kNever);
  p.unlogged.assign(m_kinds, 0);
  if (!m_left.empty()) {
    Left& left = Left_Of(peer);
    // The slot may be another key's: it starts as if each kind had had its
    // line when the slot's last one had, which a minute ends.
    if (left.due_ms != kNever && now_ms < left.due_ms) p.logged_ms.assign(m_kinds, left.due_ms - m_interval_ms);
    p.carried = left.unlogged;
    left.unlogged = 0;
  }
  m_order.emplace_back(peer, std::move(p));
  m_peers[peer] = std::prev(m_order.end());
  return m_order.back().second;
}

bool PeerLines::VLine(const std::string& peer, int kind, const char* fmt, va_list ap) {
  return vline(nullptr, peer, kind, fmt, ap);
}

bool PeerLines::VLineAt(LogPriority priority, const std::string& peer, int kind, const char* fmt, va_list ap) {
  return vline(&priority, peer, kind, fmt, ap);
}

bool PeerLines::vline(const LogPriority* priority, const std::string& peer, int kind, const char* fmt, va_list ap) {
  if (peer.empty()) {
    return priority != nullptr ? m_strangers.VDropAt(*priority, kind, fmt, ap) : m_strangers.VDrop(kind, fmt, ap);
  }
  uint64_t unlogged = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    const int64_t now = m_now_ms();
    Peer& p = Get_Locked(peer, now);
    const std::size_t k = index_of(kind);
    if (p.logged_ms[k] != kNever && now - p.logged_ms[k] < m_interval_ms) {
      ++p.unlogged[k];
      return false;
    }
    // Due for its key, and held back when the kind has had its lines of
    // the interval from all keys together: the key stays due.
    if (!take_in_all_locked(k, now, unlogged)) return false;
    p.logged_ms[k] = now;
    unlogged += p.unlogged[k] + p.carried;
    p.unlogged[k] = 0;
    p.carried = 0;
  }
  // Only a line that is said is written out and read for its priority.
  char text[kLogMessageSize];
  std::vsnprintf(text, sizeof text, fmt, ap);
  log_counted_line(priority != nullptr ? *priority : log_priority_of_format(fmt), text, unlogged, m_repeats);
  return true;
}

bool PeerLines::Line(const std::string& peer, int kind, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const bool logged = VLine(peer, kind, fmt, ap);
  va_end(ap);
  return logged;
}

bool PeerLines::LineAt(LogPriority priority, const std::string& peer, int kind, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const bool logged = VLineAt(priority, peer, kind, fmt, ap);
  va_end(ap);
  return logged;
}

bool PeerLines::DropAt(LogPriority priority, int kind, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const bool logged = VLineAt(priority, std::string(), kind, fmt, ap);
  va_end(ap);
  return logged;
}

bool PeerLines::Drop(int kind, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const bool logged = VLine(std::string(), kind, fmt, ap);
  va_end(ap);
  return logged;
}

bool PeerLines::Knows(const std::string& peer) const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_peers.count(peer) != 0;
}

std::size_t PeerLines::Peers() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_peers.size();
}

}  // namespace qv
