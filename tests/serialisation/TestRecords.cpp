/*
 * std::call_once lets any number of tests, on any thread, call this while the registration happens
 * a single time.
 */
#include "TestRecords.h"

#include <mutex>

void RegisterTestSerializables() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterSerializable("special", ClassOf<TS_TestSpecialObject>()); });
}
