// Start and stop of every unit of the service library, in dependency order: the framework's
// units, the identity caches and clients, the event-dispatching client, the configuration, the
// service's web methods and its application object.
#pragma once

void InitializeServiceUnits();  // idempotent; a failure is logged and fails StartupProc
void FinalizeServiceUnits();
