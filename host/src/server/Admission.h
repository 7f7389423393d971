// Connection admission: the cap on open connections, in all and per client, and the budget of
// request body bytes the host holds at once, of which one client may hold a share. A client is an
// IPv4 address (one mapped into IPv6 included) or an IPv6 prefix, since one IPv6 host commonly
// holds a whole /64. One `TAdmission` per server, shared by the acceptor and every session; any
// thread may call any member.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace QuarnelHost {

// The most connections a process with `ALimit` open descriptors serves at once: each may hold
// its socket and one file, and a reserve stays for the listener, the modules and the log.
std::size_t ConnectionCapForDescriptors(std::uint64_t ALimit);

class TAdmission {
 public:
  // At most `AMaxConnections` open at once, `AMaxPerAddress` of them from one client (0: no
  // cap per client), an IPv6 client being the first `AIPv6Prefix` bits of its address (1 to
  // 128), and `ABodyBudget` bytes of request bodies held at once, at most `ABodyShare` percent
  // of them (1 to 100) by one client.
  TAdmission(std::size_t AMaxConnections, std::size_t AMaxPerAddress, unsigned AIPv6Prefix,
             std::uint64_t ABodyBudget, unsigned ABodyShare);
  TAdmission(const TAdmission&) = delete;
  TAdmission& operator=(const TAdmission&) = delete;

  // Why a connection from `AAddress` is not taken now, as a text for the log ("2 connections
  // from 2001:db8::/64 are open"), or nullopt.
  std::optional<std::string> Refusal(const boost::asio::ip::address& AAddress) const;
  // Counts a connection from `AAddress` as open, whether or not `Refusal` was asked.
  void Admit(const boost::asio::ip::address& AAddress);
  // A connection counted by `Admit` has closed.
  void Release(const boost::asio::ip::address& AAddress);

  // The most of the body budget one client may hold: its share.
  std::uint64_t MostPerClient() const { return FMostPerClient; }
  // Takes `ABytes` more of the body budget for a body from `AAddress`; false (and nothing
  // taken) when they do not fit in what is left of the budget or of its client's share.
  bool TakeBudget(const boost::asio::ip::address& AAddress, std::uint64_t ABytes);
  // Gives back `ABytes` taken with `TakeBudget` for `AAddress`.
  void ReturnBudget(const boost::asio::ip::address& AAddress, std::uint64_t ABytes);

 private:
  // The client `AAddress` belongs to: an IPv4 address, or an IPv6 one cut to the prefix.
  boost::asio::ip::address ClientOf(const boost::asio::ip::address& AAddress) const;

  const std::size_t FMaxConnections;
  const std::size_t FMaxPerAddress;
  const unsigned FIPv6Prefix;
  const std::uint64_t FBodyBudget;
  const std::uint64_t FMostPerClient;
  // What one client holds; its entry goes once it holds nothing.
  struct THeld {
    std::size_t Connections = 0;
    std::uint64_t BodyBytes = 0;
  };
  mutable std::mutex FLock;
  std::size_t FOpen = 0;
  std::uint64_t FBodiesHeld = 0;
  // Per client (an ordered map: its cost does not depend on which addresses clients choose).
  std::map<boost::asio::ip::address, THeld> FPerAddress;
};

}  // namespace QuarnelHost
