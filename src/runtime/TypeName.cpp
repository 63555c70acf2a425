/*
 * Demangles a type's name with the Itanium ABI's __cxa_demangle, freeing its buffer with
 * std::free, and falls back to the raw name when demangling fails.
 */
#include "runtime/TypeName.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

std::string DemangledTypeName(const std::type_info& AType) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(AType.name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(AType.name());
}
