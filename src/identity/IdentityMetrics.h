// Process-wide counts and latency of the calls this process makes to the identity service (every
// operation of the SOAP proxy), by outcome: "ok" (a reply), "fault" (a SOAP fault), "failed" (no
// usable reply: connection, time-out, parse error). Written into the metrics exposition.
#pragma once

#include <chrono>
#include <string>

enum TIdentityCallOutcome { icoOk = 0, icoFault = 1, icoFailed = 2 };

void RecordIdentityCall(TIdentityCallOutcome AOutcome, std::chrono::nanoseconds ADuration);
// The families tessarin_identity_calls_total and tessarin_identity_call_duration_seconds.
void WriteIdentityMetrics(std::string& AOut);
