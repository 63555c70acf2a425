// The C entry points the library exports to its hosts: the extension interface
// (GetExtensionVersion, HttpExtensionProc, TerminateExtension) and the plug-in host's
// (StartupProc, ShutdownProc, EntryProc, PluginConfProc), and SetHostMetricsProc, through which a
// host adds figures of its own to the metrics exposition. No exception crosses them. Every one
// reaches the process's context through the composition root (hosting/LibraryContext.h), which
// builds and starts it at the first call of any of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hosting/ExtensionControlBlock.h"

#define TESSARIN_EXPORT __attribute__((visibility("default")))

extern "C" {

// Fills the version record; returns 1, or 0 when that fails or the service failed to start.
TESSARIN_EXPORT int GetExtensionVersion(TExtensionVersionInfo* AInfo);
// One request; returns cStatusSuccess, cStatusError or the host's own code, 0 on failure.
TESSARIN_EXPORT uint32_t HttpExtensionProc(TExtensionControlBlock* AECB);
TESSARIN_EXPORT int TerminateExtension(uint32_t AFlags);
// Starts the service once; returns 1 when it runs, 0 when start-up failed (it is logged).
TESSARIN_EXPORT int StartupProc(void);
TESSARIN_EXPORT int ShutdownProc(void);
// One request from the plug-in host; the context is the host's request (a control block).
TESSARIN_EXPORT uint32_t EntryProc(void* Context);
// Copies the plug-in configuration block, zero-terminated, into Buffer when it fits in
// BufferSize bytes; returns the size the block needs (terminating zero included), 0 on failure.
TESSARIN_EXPORT uint32_t PluginConfProc(char* Buffer, uint32_t BufferSize);

// Appends ASize bytes of exposition text to the library's exposition ASink.
typedef void (*TMetricsAppendProc)(void* ASink, const char* AText, size_t ASize);
// A host's metric families: called with AUserData while the library writes the exposition
// ("cls=metrics"), on the thread of that request; appends whole families (Prometheus text format
// 0.0.4, names not starting with "tessarin_") through AAppend(ASink, ...). Throws nothing.
typedef void (*THostMetricsProc)(void* AUserData, TMetricsAppendProc AAppend, void* ASink);
// Sets the host's writer (null: none); a call replaces the one before and returns after any
// exposition that runs the one before has ended. Returns 1, or 0 when the library has no context.
TESSARIN_EXPORT int SetHostMetricsProc(THostMetricsProc AProc, void* AUserData);

}  // extern "C"
