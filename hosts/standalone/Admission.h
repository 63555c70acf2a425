// What tessarind lets in at once: connections in all and per client address, and the memory of
// request bodies in flight. Each admission is a move-only ticket that gives its share back when
// it goes, so no path can forget to. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

class TConnectionLimits {
 public:
  // Held by one open connection.
  class TTicket {
   public:
    TTicket() = default;
    TTicket(TTicket&& AOther) noexcept;
    TTicket& operator=(TTicket&& AOther) noexcept;
    ~TTicket();
    explicit operator bool() const { return fLimits != nullptr; }

   private:
    friend class TConnectionLimits;
    TTicket(TConnectionLimits& ALimits, std::string AKey) : fLimits(&ALimits), fKey(std::move(AKey)) {}
    TConnectionLimits* fLimits = nullptr;
    std::string fKey;
  };

  TConnectionLimits(unsigned AMaxTotal, unsigned AMaxPerAddress) : fMaxTotal(AMaxTotal), fMaxPerAddress(AMaxPerAddress) {}
  TConnectionLimits(const TConnectionLimits&) = delete;
  TConnectionLimits& operator=(const TConnectionLimits&) = delete;

  // A ticket for one more connection from that address; an empty one when a cap is reached.
  // AAddressKey groups the addresses one client controls (see AddressKey).
  TTicket TryAdmit(const std::string& AAddressKey);
  unsigned Open() const;
  unsigned OpenFrom(const std::string& AAddressKey) const;

 private:
  void Release(const std::string& AKey);

  const unsigned fMaxTotal, fMaxPerAddress;
  mutable std::mutex fLock;
  unsigned fOpen = 0;
  std::unordered_map<std::string, unsigned> fPerAddress;  // no entry at zero: bounded by fMaxTotal
};

// The key of a client address for the per-address cap: an IPv4 address as it is, an IPv6
// address by its /64 network (one client usually holds a whole /64). The text form of the
// address; an unparsable text is its own key.
std::string AddressKey(const std::string& AAddress);

// A budget of bytes shared by the requests in flight.
class TByteBudget {
 public:
  // Holds a share of the budget; it can grow while the request reads.
  class TReservation {
   public:
    TReservation() = default;
    explicit TReservation(TByteBudget& ABudget) : fBudget(&ABudget) {}
    TReservation(TReservation&& AOther) noexcept;
    TReservation& operator=(TReservation&& AOther) noexcept;
    ~TReservation();
    // Takes ABytes more; false (holding what it held) when the budget has not that much left.
    bool Grow(uint64_t ABytes);
    uint64_t Bytes() const { return fBytes; }

   private:
    void Reset();
    TByteBudget* fBudget = nullptr;
    uint64_t fBytes = 0;
  };

  explicit TByteBudget(uint64_t ACapacity) : fCapacity(ACapacity) {}
  TByteBudget(const TByteBudget&) = delete;
  TByteBudget& operator=(const TByteBudget&) = delete;

  uint64_t Capacity() const { return fCapacity; }
  uint64_t InUse() const;

 private:
  bool Take(uint64_t ABytes);
  void Give(uint64_t ABytes);

  const uint64_t fCapacity;
  mutable std::mutex fLock;
  uint64_t fInUse = 0;
};
