// Inside the HTTP server: the cap on client connections and who gives way
// at it. Per client address it counts the connections held and keeps the
// idle ones in the order they fell idle, so that at the cap a newcomer takes
// the slot of the longest idle connection of the address holding the most,
// instead of being turned away while one client sits on every slot.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>

namespace http {

// Thread-safe; every operation takes one short lock. Choosing who gives way
// costs a lookup in a tree of the addresses that have an idle connection,
// however many connections are open. The idle order is the order of the
// calls that made connections idle: no clock is read here.
class ConnectionCap {
 public:
  using Address = boost::asio::ip::address;

 private:
  struct Client;

 public:
  // One connection's place in the bookkeeping, all of it under the cap's
  // lock; a connection embeds it (small: every connection pays for it).
  class Entry {
   public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    friend class ConnectionCap;
    boost::intrusive::list_member_hook<> idleHook_;  // in its client's idle order while idle
    Client* client_ = nullptr;  // the address it counts against; null while it holds no slot
  };

  explicit ConnectionCap(std::size_t limit);
  ~ConnectionCap();
  ConnectionCap(const ConnectionCap&) = delete;
  ConnectionCap& operator=(const ConnectionCap&) = delete;

  struct Admission {
    bool admitted = false;
    // The connection whose slot the newcomer took (null when there was room,
    // or when the one chosen was already on its way out): the caller closes
    // it. Its address, and how many connections that held, for the log.
    Entry* gaveWay = nullptr;
    Address gaveWayAddress;
    std::size_t gaveWayHeld = 0;
    // The first refusal, or the first connection to give way, since the
    // count was last below the limit: worth one log line each.
    bool firstRefusal = false;
    bool firstGiveWay = false;
    // Connections counted, the newcomer included.
    std::size_t open = 0;
  };

  // Counts a new connection from `peer`, idle from now (it has sent nothing
  // yet). At the limit, the longest idle connection of the address
  // that holds the most among those with an idle one gives way, provided
  // that address holds at least as many as `peer` does (so no client takes
  // the slots of one that holds fewer); otherwise the newcomer is refused.
  // `take` runs under the lock on the connection chosen to give way, so the
  // caller can hold on to it; it returns false when that connection is
  // already going away, whose slot is then taken all the same.
  Admission admit(Entry& entry, const Address& peer, const std::function<bool(Entry&)>& take);

  // The connection is idle from now (between requests, or a tunnel), or busy
  // (in a request or a reply) and not to be closed for a newcomer.
  void setIdle(Entry& entry, bool idle);
  // An idle tunnel's bytes moved: it is idle only from now, and goes to the
  // back of its address's order. A busy connection stays as it is.
  void moved(Entry& entry);
  // The connection has ended: the connections still counted, or nothing if
  // it held no slot (it gave way, or was refused).
  std::optional<std::size_t> release(Entry& entry);

  std::size_t open() const;
  std::size_t held(const Address& address) const;

 private:
  using IdleOrder = boost::intrusive::list<
      Entry, boost::intrusive::member_hook<Entry, boost::intrusive::list_member_hook<>, &Entry::idleHook_>,
      boost::intrusive::constant_time_size<false>>;
  struct Client {
    explicit Client(const Address& a) : address(a) {}
    Address address;
    std::size_t held = 0;
    IdleOrder idle;  // longest idle first
    boost::intrusive::set_member_hook<> withIdleHook;  // in withIdle_ while `idle` is not empty
  };
  struct ByHeld {
    bool operator()(const Client& a, const Client& b) const { return a.held < b.held; }
  };
  using ByHeldTree = boost::intrusive::multiset<
      Client, boost::intrusive::member_hook<Client, boost::intrusive::set_member_hook<>, &Client::withIdleHook>,
      boost::intrusive::compare<ByHeld>>;

  // Puts the entry at the back of its client's idle order.
  void linkIdle(Entry& entry);
  void unlinkIdle(Entry& entry);
  // Counts the entry out: its slot and its place in the idle order.
  void drop(Entry& entry);
  // A client's count changes: its place in the tree goes with it.
  void changeHeld(Client& client, std::ptrdiff_t by);

  const std::size_t limit_;
  mutable std::mutex mutex_;  // guards what follows
  std::size_t open_ = 0;
  bool saidRefusal_ = false;
  bool saidGiveWay_ = false;
  std::unordered_map<Address, Client> clients_;  // nodes stay put: entries point at them
  ByHeldTree withIdle_;  // clients with an idle connection, by connections held
};

}  // namespace http
