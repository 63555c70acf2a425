#include "hosting/Exports.h"

#include <cstring>
#include <mutex>

#include "diagnostics/SystemExceptions.h"
#include "diagnostics/SystemLog.h"
#include "hosting/SystemServer.h"
#include "runtime/Application.h"

namespace {

std::mutex gStartupLock;
bool gStartupFailed = false;
TLibraryStartHook gLibraryStartHook = nullptr;
std::once_flag gLibraryStarted;

void EnsureLibraryStarted() {
  if (gLibraryStartHook) std::call_once(gLibraryStarted, gLibraryStartHook);
}

void LogStartupFailure(const std::exception& E) {
  std::string text = "Start-up failed: [" + ExceptionClassName(E) + "] " + E.what();
  if (auto* vld = dynamic_cast<const EVLDException*>(&E)) text += "\r\n" + vld->Context;
  Logger().Fatal(text);
}

bool StartupFailed() {
  std::lock_guard<std::mutex> lock(gStartupLock);
  return gStartupFailed;
}

}  // namespace

void SetLibraryStartHook(TLibraryStartHook AHook) { gLibraryStartHook = AHook; }

void FailStartup(const std::exception& E) {
  std::lock_guard<std::mutex> lock(gStartupLock);
  gStartupFailed = true;
  try {
    LogStartupFailure(E);
  } catch (...) {
  }
}

extern "C" {

int GetExtensionVersion(TExtensionVersionInfo* AInfo) {
  try {
    EnsureLibraryStarted();
    if (!AInfo || StartupFailed()) return 0;
    AInfo->Version = 0;
    std::memset(AInfo->Description, 0, sizeof AInfo->Description);
    std::strncpy(AInfo->Description, GetApplicationName().c_str(), sizeof AInfo->Description - 1);
    return 1;
  } catch (...) {
    return 0;
  }
}

uint32_t HttpExtensionProc(TExtensionControlBlock* AECB) { return EntryProc(AECB); }

uint32_t EntryProc(void* Context) {
  try {
    EnsureLibraryStarted();
    TQuapp& quapp = Quapp();
    std::unique_ptr<THttpServerImplementation> adapter = quapp.CreateServerImplementation(Context);
    TRequestResult result = quapp.ProcessHttpRequest(*adapter);
    return adapter->NativeRequestResult(result);
  } catch (...) {
    return 0;
  }
}

int TerminateExtension(uint32_t /*Flags*/) {
  try {
    EnsureLibraryStarted();
    Quapp().OnTerminate();
  } catch (...) {
  }
  return 1;
}

int StartupProc(void) {
  try {
    EnsureLibraryStarted();
  } catch (...) {
  }
  return StartService();
}

}  // extern "C"

int StartService() {
  std::lock_guard<std::mutex> lock(gStartupLock);
  if (gStartupFailed) return 0;
  try {
    WriteToQuappLog("Loading " + GetApplicationName() + " [version " + GetApplicationVersion() + "]...");
    if (!Quapp().Started) {
      InstallQuapp(CreateApplication());
      Quapp().SetEventHandler("OnStart", "QuappStart");
      Quapp().SetEventHandler("OnShutdown", "QuappShutdown");
      Quapp().Run();
    }
    WriteToQuappLog("Startup Completed");
    return 1;
  } catch (const std::exception& E) {
    gStartupFailed = true;
    try {
      LogStartupFailure(E);
    } catch (...) {
    }
  } catch (...) {
    gStartupFailed = true;
  }
  return 0;
}

extern "C" {

int ShutdownProc(void) {
  try {
    EnsureLibraryStarted();
    Quapp().OnTerminate();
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
    EnsureLibraryStarted();
    std::string block = Quapp().GetHttpConfPluginBlock();
    uint32_t needed = static_cast<uint32_t>(block.size() + 1);
    if (Buffer && BufferSize >= needed) std::memcpy(Buffer, block.c_str(), needed);
    return needed;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
