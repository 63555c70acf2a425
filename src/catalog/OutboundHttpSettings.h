// The bounds of every outbound HTTP call (settings file, section "OutboundHttp"; a missing or
// non-positive value keeps the default):
//
//   [OutboundHttp]
//   ConnectTimeout=5000      ; ms for name resolution, connecting and the TLS handshake
//   ReadTimeout=120000       ; ms the exchange may stall (move less than one byte a second)
//   MaxReplySize=104857600   ; bytes of a reply, before and after decompression
#pragma once

#include <cstdint>

struct TOutboundHttpSettings {
  int32_t ConnectTimeout = 5000;
  int32_t ReadTimeout = 120000;
  int32_t MaxReplySize = 104857600;
};
