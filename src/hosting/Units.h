// Start and stop of the library's units, in dependency order: the logger with its default
// appenders, the context stack, the catalog's log directory, the server table and the filters.
#pragma once

void InitializeUnits();  // idempotent
void FinalizeUnits();
