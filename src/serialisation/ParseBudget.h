// The memory a request body may take once parsed. The JSON and SOAP endpoints build their
// documents (element trees, JSON values) under a budget derived from the body's length, which
// its kind's post limit already bounds, capped by one per-request ceiling: every element, member,
// list item, attribute and string byte is charged as it is built (at its estimated size in
// memory, container growth included), and the parse stops at the first charge past the budget.
// A few bytes of markup can otherwise cost hundreds of bytes each (an empty XML element, a
// one-character JSON string), and one post could take the machine's memory before any session
// was checked.
#pragma once

#include <cstddef>
#include <string>

// The budget is cParseBytesPerBodyByte times the body, at least cMinParseBudget, at most
// cMaxParseBudget. Ordinary documents need 1.5 to 5.2 bytes per body byte (JSON lists of
// identifiers about 3.5, SOAP lists of identifiers one per line 4.6 to 5.2); documents of nothing
// but tiny elements or values need 15 to 60. With the body itself (held twice while it is parsed)
// a refused request peaks below 8 times its body.
inline constexpr double cParseBytesPerBodyByte = 5.5;
inline constexpr size_t cMinParseBudget = size_t{1} << 20;
inline constexpr size_t cMaxParseBudget = size_t{512} << 20;

inline size_t ParseBudgetForBody(size_t ABodyLength) {
  const double scaled = static_cast<double>(ABodyLength) * cParseBytesPerBodyByte;
  if (scaled >= static_cast<double>(cMaxParseBudget)) return cMaxParseBudget;
  const size_t budget = static_cast<size_t>(scaled);
  return budget < cMinParseBudget ? cMinParseBudget : budget;
}

// The running charge of one parse; a limit of 0 means unlimited (documents the service builds
// itself, replies of services it calls).
class TParseBudget {
 public:
  explicit TParseBudget(size_t ALimit = 0) : fLimit(ALimit) {}
  // Adds ABytes; false once the total is past the limit (and from then on).
  bool Charge(size_t ABytes) {
    fUsed += ABytes;
    return fLimit == 0 || fUsed <= fLimit;
  }
  bool Exceeded() const { return fLimit != 0 && fUsed > fLimit; }
  size_t Limit() const { return fLimit; }

 private:
  size_t fLimit;
  size_t fUsed = 0;
};

// Heap bytes a std::string of ALength characters takes beyond its own object (none while the text
// fits the object itself; otherwise the buffer with the allocator's overhead).
inline size_t StringHeapBytes(size_t ALength) { return ALength < 16 ? 0 : ALength + 1 + 16; }

// "the parsed request would need more than <n> bytes of memory" (the detail of the refusal).
inline std::string ParseBudgetExceededText(size_t ALimit) {
  return "the parsed request would need more than " + std::to_string(ALimit) + " bytes of memory";
}
