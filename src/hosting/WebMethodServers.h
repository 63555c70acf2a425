// Start and stop of the web-method endpoints: the JSON and SOAP servers in the server table, the
// framework's own web-method unit, and the handler registries.
#pragma once

// Registers TJSONServer for rkJSON, TSoapServer for rkSoap and the framework's web methods.
void RegisterWebMethodServers();
// Empties both handler registries (the server table is cleared with the other units).
void UnregisterWebMethodServers();
