// The readable (demangled) name of a C++ type, as shown in log and error texts.
#pragma once

#include <string>
#include <typeinfo>

std::string DemangledTypeName(const std::type_info& AType);
