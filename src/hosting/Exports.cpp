#include "hosting/Exports.h"

#include <cstring>

#include "diagnostics/SystemExceptions.h"
#include "diagnostics/SystemLog.h"
#include "hosting/HostContext.h"
#include "hosting/LibraryContext.h"
#include "hosting/SystemInternet.h"
#include "hosting/SystemServer.h"
#include "runtime/Application.h"

namespace {

// The started application, or null when the library could not start.
TQuapp* StartedApplication() {
  THostContext* context = LibraryContext();
  return context && !LibraryStartFailed() ? &context->Application() : nullptr;
}

}  // namespace

extern "C" {

int GetExtensionVersion(TExtensionVersionInfo* AInfo) {
  try {
    if (!AInfo || !StartedApplication()) return 0;
    AInfo->Version = 0;
    std::memset(AInfo->Description, 0, sizeof AInfo->Description);
    std::strncpy(AInfo->Description, GetApplicationName().c_str(), sizeof AInfo->Description - 1);
    return 1;
  } catch (...) {
    return 0;
  }
}

uint32_t HttpExtensionProc(TExtensionControlBlock* AECB) { return EntryProc(AECB); }

// A library that did not start answers nothing: without a loaded catalog it cannot even tell how
// to read the host's request, so the request is left to the host untouched.
uint32_t EntryProc(void* Context) {
  try {
    THostContext* context = LibraryContext();
    if (!context || LibraryStartFailed()) return 0;
    TQuapp& application = context->Application();
    std::unique_ptr<THttpServerImplementation> adapter = application.CreateServerImplementation(Context);
    // The request's calls to other services end once its caller is gone.
    TOutboundCallGuard callerGuard([&adapter] { return adapter->CallerGone(); },
                                   "the caller is gone or the server no longer serves the request");
    TRequestResult result = application.ProcessHttpRequest(*context, *adapter);
    return adapter->NativeRequestResult(result);
  } catch (...) {
    return 0;
  }
}

int TerminateExtension(uint32_t /*Flags*/) {
  try {
    StopOutboundCalls();
    if (THostContext* context = BuiltLibraryContext()) context->Application().OnTerminate();
  } catch (...) {
  }
  return 1;
}

int StartupProc(void) {
  try {
    return StartedApplication() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int ShutdownProc(void) {
  try {
    THostContext* context = BuiltLibraryContext();
    if (!context) return 0;
    // Calls to other services still in flight (readiness checks, a request the host gave up on)
    // end now, so that the stop waits for none of them.
    StopOutboundCalls();
    context->Application().OnTerminate();
    return 1;
  } catch (const std::exception& E) {
    try {
      Logger().Error("Shutdown failed: [" + ExceptionClassName(E) + "] " + E.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return 0;
}

uint32_t PluginConfProc(char* Buffer, uint32_t BufferSize) {
  try {
    THostContext* context = LibraryContext();
    if (!context || LibraryStartFailed()) return 0;
    std::string block = context->Application().GetHttpConfPluginBlock();
    uint32_t needed = static_cast<uint32_t>(block.size() + 1);
    if (Buffer && BufferSize >= needed) std::memcpy(Buffer, block.c_str(), needed);
    return needed;
  } catch (...) {
    return 0;
  }
}

int SetHostMetricsProc(THostMetricsProc AProc, void* AUserData) {
  try {
    THostContext* context = LibraryContext();
    if (!context) return 0;
    if (!AProc) {
      context->SetHostMetricsWriter(nullptr);
      return 1;
    }
    context->SetHostMetricsWriter([AProc, AUserData](std::string& AOut) {
      AProc(
          AUserData,
          [](void* ASink, const char* AText, size_t ASize) {
            if (AText && ASize) static_cast<std::string*>(ASink)->append(AText, ASize);
          },
          &AOut);
    });
    return 1;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
