// The level of every error, log event and threshold.
#pragma once

#include <cstdint>

enum TLogLevel : uint8_t { llAll = 0, llTrace, llDebug, llInfo, llWarn, llError, llFatal, llOff };
