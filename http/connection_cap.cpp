// The cap on client connections: counts per client address, the idle order
// of each, and the choice of the connection that gives way to a newcomer.
#include "http/connection_cap.h"

#include <utility>

namespace http {

ConnectionCap::ConnectionCap(std::size_t limit) : limit_(limit) {}

ConnectionCap::~ConnectionCap() {
  // Entries outlive the cap only if their owner never released them; they
  // must not be left pointing into it.
  withIdle_.clear();
  for (auto& [address, client] : clients_) {
    client.idle.clear_and_dispose([](Entry* e) { e->client_ = nullptr; });
  }
}

void ConnectionCap::changeHeld(Client& client, std::ptrdiff_t by) {
  bool inTree = client.withIdleHook.is_linked();
  if (inTree) withIdle_.erase(withIdle_.iterator_to(client));
  client.held = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(client.held) + by);
  if (inTree) withIdle_.insert(client);
}

void ConnectionCap::linkIdle(Entry& entry) {
  Client& client = *entry.client_;
  if (entry.idleHook_.is_linked()) client.idle.erase(client.idle.iterator_to(entry));
  client.idle.push_back(entry);
  if (!client.withIdleHook.is_linked()) withIdle_.insert(client);
}

void ConnectionCap::unlinkIdle(Entry& entry) {
  if (!entry.idleHook_.is_linked()) return;
  Client& client = *entry.client_;
  client.idle.erase(client.idle.iterator_to(entry));
  if (client.idle.empty()) withIdle_.erase(withIdle_.iterator_to(client));
}

void ConnectionCap::drop(Entry& entry) {
  unlinkIdle(entry);
  Client& client = *entry.client_;
  entry.client_ = nullptr;
  --open_;
  changeHeld(client, -1);
  if (client.held == 0) {
    Address address = client.address;  // not a reference into the node that goes
    clients_.erase(address);
  }
}

ConnectionCap::Admission ConnectionCap::admit(Entry& entry, const Address& peer,
                                              const std::function<bool(Entry&)>& take) {
  Admission result;
  std::lock_guard lock(mutex_);
  if (open_ >= limit_) {
    auto own = clients_.find(peer);
    std::size_t ownHeld = own == clients_.end() ? 0 : own->second.held;
    // The tree's last client holds the most of those with an idle connection.
    if (!withIdle_.empty() && withIdle_.rbegin()->held >= ownHeld) {
      Client& top = *withIdle_.rbegin();
      Entry& victim = top.idle.front();
      result.gaveWayAddress = top.address;
      result.gaveWayHeld = top.held;
      if (take(victim)) result.gaveWay = &victim;
      drop(victim);
      result.firstGiveWay = !std::exchange(saidGiveWay_, true);
    }
    if (open_ >= limit_) {
      result.firstRefusal = !std::exchange(saidRefusal_, true);
      return result;
    }
  }
  auto [it, added] = clients_.try_emplace(peer, peer);
  entry.client_ = &it->second;
  ++open_;
  changeHeld(it->second, +1);
  linkIdle(entry);
  result.admitted = true;
  result.open = open_;
  return result;
}

void ConnectionCap::setIdle(Entry& entry, bool idle) {
  std::lock_guard lock(mutex_);
  if (entry.client_ == nullptr) return;
  if (idle) {
    linkIdle(entry);
  } else {
    unlinkIdle(entry);
  }
}

void ConnectionCap::moved(Entry& entry) {
  std::lock_guard lock(mutex_);
  if (entry.client_ == nullptr || !entry.idleHook_.is_linked()) return;
  linkIdle(entry);
}

std::optional<std::size_t> ConnectionCap::release(Entry& entry) {
  std::lock_guard lock(mutex_);
  if (entry.client_ == nullptr) return std::nullopt;
  drop(entry);
  if (open_ < limit_) saidRefusal_ = saidGiveWay_ = false;
  return open_;
}

std::size_t ConnectionCap::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ConnectionCap::held(const Address& address) const {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(address);
  return it == clients_.end() ? 0 : it->second.held;
}

}  // namespace http
