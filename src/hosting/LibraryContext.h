// The composition root: the one place that builds the process's host context, starts its
// application and hands it to the exports. The context is built once, at the first export call
// (a host calls GetExtensionVersion or StartupProc first; callers racing that first call wait for
// it), published through one pointer before any request is served, and only read afterwards.
//
// What goes into the context is decided by BuildLibraryContext, which this folder only declares:
// libtessarin.so defines it in its start-up entry (service/LibraryStart.cpp), the one unit that
// joins the framework and the service; an in-process test program defines its own.
#pragma once

#include <exception>
#include <memory>

class THostContext;

// Builds the process's context: starts the process-wide units it needs, makes the application
// object and fills the tables and registries. A failure raises (the library then does not start).
std::unique_ptr<THostContext> BuildLibraryContext();

// The context, built and started at the first call; null when building or starting it failed
// (the failure is logged once, and written once to standard error). Lock-free once started.
THostContext* LibraryContext();
// The context as built, also after its start failed (null when building it failed): for the
// shutdown of what did start. Takes the lock.
THostContext* BuiltLibraryContext();
// Destroys the context; the next call of LibraryContext builds a new one. Only while no request
// runs and no export is called (tests; a host that unloads the library simply ends the process).
void ReleaseLibraryContext();
// True when the application's start (its Run and start event) failed: the failure is logged,
// StartupProc and GetExtensionVersion report it, and no request reaches the application (the
// host answers them: Apache with 503).
bool LibraryStartFailed();

// The framework's process-wide units that a context uses, in dependency order: the logger with
// its default appenders, the context stack, the catalog's log directory, the outbound HTTP
// library. Called by builders only, once per process; StopFrameworkUnits undoes it.
void StartFrameworkUnits();
void StopFrameworkUnits();
// The framework's part of a new context: the 413 filter, the web-method endpoints and their own
// unit, the forwarders; the log asks AContext's application whether it has started.
void RegisterFrameworkServers(THostContext& AContext);

// Logs a start-up failure as the exports report it: "Start-up failed: [class] message".
void LogStartupFailure(const std::exception& E);
