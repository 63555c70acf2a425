/*
 * Counts open connections, in total and per address key, and bytes reserved by requests in flight,
 * each counter behind its own mutex. TryAdmit and TReservation::Grow hand out move-only holders
 * that keep a raw pointer to their owner. Destroying or overwriting a holder calls the private
 * Release or Give, so the counts fall back exactly as holders go away. A moved-from or default
 * holder has a null owner and gives nothing back. Each TConnectionLimits or TByteBudget must
 * outlive every holder it issued.
 */
#include "Admission.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <utility>

// ---- TConnectionLimits

TConnectionLimits::TTicket::TTicket(TTicket&& AOther) noexcept
    : fLimits(std::exchange(AOther.fLimits, nullptr)), fKey(std::move(AOther.fKey)) {}

// Moving into a ticket that still holds a slot releases that slot first, so no count is leaked.
TConnectionLimits::TTicket& TConnectionLimits::TTicket::operator=(TTicket&& AOther) noexcept {
  if (this != &AOther) {
    if (fLimits) fLimits->Release(fKey);
    fLimits = std::exchange(AOther.fLimits, nullptr);
    fKey = std::move(AOther.fKey);
  }
  return *this;
}

TConnectionLimits::TTicket::~TTicket() {
  if (fLimits) fLimits->Release(fKey);
}

TConnectionLimits::TTicket TConnectionLimits::TryAdmit(const std::string& AAddressKey) {
  std::lock_guard lock(fLock);
  // The total cap is checked before the per-address cap, and neither counter changes on refusal.
  if (fOpen >= fMaxTotal) return {};
  auto found = fPerAddress.find(AAddressKey);
  if (found != fPerAddress.end() && found->second >= fMaxPerAddress) return {};
  // An entry is created only on admission, so the map holds only keys with at least one open
  // connection.
  if (found == fPerAddress.end()) found = fPerAddress.emplace(AAddressKey, 0).first;
  ++found->second;
  ++fOpen;
  return TTicket(*this, AAddressKey);
}

unsigned TConnectionLimits::Open() const {
  std::lock_guard lock(fLock);
  return fOpen;
}

unsigned TConnectionLimits::OpenFrom(const std::string& AAddressKey) const {
  std::lock_guard lock(fLock);
  auto found = fPerAddress.find(AAddressKey);
  return found == fPerAddress.end() ? 0 : found->second;
}

void TConnectionLimits::Release(const std::string& AKey) {
  std::lock_guard lock(fLock);
  auto found = fPerAddress.find(AKey);
  if (found == fPerAddress.end()) return;
  // The entry is erased at zero, which keeps the map bounded by the open connections.
  if (--found->second == 0) fPerAddress.erase(found);
  // fOpen is decremented only for a known key, so a stray Release cannot make it wrap below zero.
  --fOpen;
}

// "2001:db8::1:2:3:4" becomes "2001:db8::/64". IPv4 text fails the IPv6 parse and is returned as
// is, as is any other unparsable text.
std::string AddressKey(const std::string& AAddress) {
  in6_addr address{};
  if (inet_pton(AF_INET6, AAddress.c_str(), &address) != 1) return AAddress;
  static const uint8_t cMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // An IPv4-mapped address keeps its full text, so its key is per address rather than per /64.
  if (std::memcmp(address.s6_addr, cMappedPrefix, sizeof cMappedPrefix) == 0) return AAddress;  // IPv4 inside
  // Bytes 8 to 15 are the interface half of the address; clearing them leaves the /64 network.
  std::fill(address.s6_addr + 8, address.s6_addr + 16, uint8_t{0});
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, &address, text, sizeof text) == nullptr) return AAddress;
  return std::string(text) + "/64";
}

// ---- TByteBudget

TByteBudget::TReservation::TReservation(TReservation&& AOther) noexcept
    : fBudget(std::exchange(AOther.fBudget, nullptr)), fBytes(std::exchange(AOther.fBytes, 0)) {}

TByteBudget::TReservation& TByteBudget::TReservation::operator=(TReservation&& AOther) noexcept {
  if (this != &AOther) {
    Reset();
    fBudget = std::exchange(AOther.fBudget, nullptr);
    fBytes = std::exchange(AOther.fBytes, 0);
  }
  return *this;
}

TByteBudget::TReservation::~TReservation() { Reset(); }

bool TByteBudget::TReservation::Grow(uint64_t ABytes) {
  // A default-constructed reservation has no budget, so it can never grow.
  if (fBudget == nullptr || !fBudget->Take(ABytes)) return false;
  fBytes += ABytes;
  return true;
}

void TByteBudget::TReservation::Reset() {
  if (fBudget != nullptr && fBytes > 0) fBudget->Give(fBytes);
  fBytes = 0;
}

uint64_t TByteBudget::InUse() const {
  std::lock_guard lock(fLock);
  return fInUse;
}

bool TByteBudget::Take(uint64_t ABytes) {
  std::lock_guard lock(fLock);
  // The check is written as a subtraction so it cannot overflow, and fInUse never exceeds
  // fCapacity. With capacity 100 and 70 in use, Take(30) succeeds and Take(31) fails.
  if (ABytes > fCapacity - fInUse) return false;
  fInUse += ABytes;
  return true;
}

void TByteBudget::Give(uint64_t ABytes) {
  std::lock_guard lock(fLock);
  // The amount given back is clamped to fInUse, so the counter never wraps.
  fInUse -= std::min(ABytes, fInUse);
}
