// The event-dispatching service's client: its address and a process-wide manager. The service
// announces no events; the address is configured and kept for a later client.
#pragma once

#include <string>
#include <string_view>

class TEDSManager {};

// "http://eds.$domain/?cls=soap" until configured.
const std::string& EDSUrl();
// Creates the manager and applies the URL, unless a manager exists already.
void InitializeEDSManager(std::string_view AUrl);
// Replaces the URL; an empty one keeps the current value.
void SetEDSServiceURL(std::string_view AUrl);
// Frees the manager; raises "EDSManager is not initialized" when there is none.
void FinalizeEDSManager();
TEDSManager* EDSManager();
// Unit start and stop: the manager exists from library load; at unload it is freed and the
// URL cleared.
void InitializeEDSUnit();
void FinalizeEDSUnit();
