// mod_tessarin: the Apache httpd 2.4 module that serves Tessarin inside Apache. Every child
// process loads libtessarin.so once (child-init hook) and starts it (StartupProc), hands each
// request of the handler "tessarin" to EntryProc as its request record, and stops the service
// (ShutdownProc) when the child's pool is destroyed as the child ends. The parent process never
// loads the library, so each child holds exactly one copy of the service's state.
//
// Directives (main server configuration):
//   TessarinLibrary PATH          the library to load (required)
//   TessarinRootDirectory DIR     the service's root directory (the folder holding Tessarin.Vqr);
//                                 it becomes TESSARIN_ROOT_DIRECTORY in the process's environment.
//                                 Without it the library takes its root from /etc/Tessarin.ini,
//                                 then TESSARIN_ROOT_DIRECTORY, then its own folder.
// Usage:
//   <Location /tessarin>
//     SetHandler tessarin
//   </Location>
#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <httpd.h>  // first: the other headers use its types
#include <apr_strings.h>
#include <http_config.h>
#include <http_core.h>
#include <http_log.h>
#include <http_protocol.h>

extern "C" {
extern module AP_MODULE_DECLARE_DATA tessarin_module;
}
APLOG_USE_MODULE(tessarin);

namespace {

constexpr const char* cHandlerName = "tessarin";
constexpr const char* cRootVariable = "TESSARIN_ROOT_DIRECTORY";
constexpr const char* cNotStartedText =
    "Tessarin did not start in this server process; the reason is in the server's error log.\n";

// The directives' values, kept with the main server's configuration.
struct TModuleSettings {
  const char* LibraryPath = nullptr;
  const char* RootDirectory = nullptr;
};

// The library in this child process: loaded by child-init, before the child's threads start;
// only read afterwards.
struct TServiceLibrary {
  using TStartupProc = int (*)();
  using TShutdownProc = int (*)();
  using TEntryProc = uint32_t (*)(void*);

  TShutdownProc Shutdown = nullptr;
  TEntryProc Entry = nullptr;
  // StartupProc returned 0: the library is loaded but its service did not start, so no request
  // is handed to it (it could not read one) and each is answered 503.
  bool StartFailed = false;
};
TServiceLibrary gLibrary;

TModuleSettings& Settings(server_rec* AServer) {
  return *static_cast<TModuleSettings*>(ap_get_module_config(AServer->module_config, &tessarin_module));
}

void* CreateServerSettings(apr_pool_t* APool, server_rec* /*AServer*/) {
  return new (apr_pcalloc(APool, sizeof(TModuleSettings))) TModuleSettings();
}

const char* SetLibraryPath(cmd_parms* ACommand, void* /*AConfig*/, const char* APath) {
  if (const char* refused = ap_check_cmd_context(ACommand, GLOBAL_ONLY)) return refused;
  Settings(ACommand->server).LibraryPath = ap_server_root_relative(ACommand->pool, APath);
  return nullptr;
}

const char* SetRootDirectory(cmd_parms* ACommand, void* /*AConfig*/, const char* ADirectory) {
  if (const char* refused = ap_check_cmd_context(ACommand, GLOBAL_ONLY)) return refused;
  Settings(ACommand->server).RootDirectory = ap_server_root_relative(ACommand->pool, ADirectory);
  return nullptr;
}

// In the parent, before any child exists: the configuration must name the library, and the
// root directory goes into the environment the children inherit (setenv is safe here, where no
// other thread runs).
int CheckSettings(apr_pool_t* /*AConfigPool*/, apr_pool_t* /*ALogPool*/, apr_pool_t* /*ATempPool*/, server_rec* AServer) {
  const TModuleSettings& settings = Settings(AServer);
  if (settings.LibraryPath == nullptr) {
    ap_log_error(APLOG_MARK, APLOG_CRIT, 0, AServer, "TessarinLibrary is not set: the module cannot serve");
    return HTTP_INTERNAL_SERVER_ERROR;
  }
  if (settings.RootDirectory != nullptr && setenv(cRootVariable, settings.RootDirectory, 1) != 0) {
    ap_log_error(APLOG_MARK, APLOG_CRIT, errno, AServer, "cannot set %s", cRootVariable);
    return HTTP_INTERNAL_SERVER_ERROR;
  }
  return OK;
}

apr_status_t StopService(void* /*AData*/) {
  if (gLibrary.Shutdown != nullptr) gLibrary.Shutdown();
  gLibrary.Entry = nullptr;
  return APR_SUCCESS;
}

template <typename T>
T Export(void* AHandle, const char* AName) {
  return reinterpret_cast<T>(dlsym(AHandle, AName));
}

// The library stays loaded until the process ends: its threads may run until then.
void StartService(apr_pool_t* AChildPool, server_rec* AServer) {
  const TModuleSettings& settings = Settings(AServer);
  void* handle = dlopen(settings.LibraryPath, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    ap_log_error(APLOG_MARK, APLOG_ERR, 0, AServer, "cannot load %s: %s", settings.LibraryPath,
                 reason != nullptr ? reason : "unknown reason");
    return;
  }
  auto startup = Export<TServiceLibrary::TStartupProc>(handle, "StartupProc");
  auto shutdown = Export<TServiceLibrary::TShutdownProc>(handle, "ShutdownProc");
  auto entry = Export<TServiceLibrary::TEntryProc>(handle, "EntryProc");
  if (startup == nullptr || shutdown == nullptr || entry == nullptr) {
    ap_log_error(APLOG_MARK, APLOG_ERR, 0, AServer, "%s lacks StartupProc, ShutdownProc or EntryProc",
                 settings.LibraryPath);
    dlclose(handle);
    return;
  }
  // A failed start: the library wrote why to standard error (the line above in this log) and to
  // its own log; said here once per child, and every request is answered 503 without a word.
  gLibrary.Shutdown = shutdown;
  if (startup() != 1) {
    ap_log_error(APLOG_MARK, APLOG_ERR, 0, AServer,
                 "the service did not start in this process (StartupProc returned 0): every request for it is "
                 "answered 503 until Apache is restarted; the reason is on the line above and in the service's "
                 "log");
    gLibrary.StartFailed = true;
  } else {
    gLibrary.Entry = entry;
  }
  apr_pool_cleanup_register(AChildPool, nullptr, StopService, apr_pool_cleanup_null);
}

// True when the request declared a body that the service did not read to its end: Apache would
// read and drop the rest before the reply leaves, so the connection is closed instead (a chunked
// body read in part is drained, within LimitRequestBody).
bool BodyLeftUnread(const request_rec* ARequest) {
  if (apr_table_get(ARequest->headers_in, "Transfer-Encoding") != nullptr) return ARequest->read_length == 0;
  const char* declared = apr_table_get(ARequest->headers_in, "Content-Length");
  return declared != nullptr && ARequest->read_length < apr_atoi64(declared);
}

int HandleRequest(request_rec* ARequest) {
  if (ARequest->handler == nullptr || std::strcmp(ARequest->handler, cHandlerName) != 0) return DECLINED;
  if (gLibrary.StartFailed) {
    ap_custom_response(ARequest, HTTP_SERVICE_UNAVAILABLE, cNotStartedText);
    return HTTP_SERVICE_UNAVAILABLE;
  }
  if (gLibrary.Entry == nullptr) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, ARequest, "the service is not loaded in this process (see above)");
    return HTTP_INTERNAL_SERVER_ERROR;
  }
  const int result = static_cast<int>(gLibrary.Entry(ARequest));
  // The service sends its status line before anything else; without one it did not answer.
  if (ARequest->status_line == nullptr && !ARequest->sent_bodyct) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, ARequest, "the service failed to answer this request");
    return HTTP_INTERNAL_SERVER_ERROR;
  }
  if (BodyLeftUnread(ARequest)) ARequest->connection->keepalive = AP_CONN_CLOSE;
  return result;
}

void RegisterHooks(apr_pool_t* /*APool*/) {
  ap_hook_post_config(CheckSettings, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_child_init(StartService, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_handler(HandleRequest, nullptr, nullptr, APR_HOOK_MIDDLE);
}

// Compiled as C++, Apache's headers declare a directive's function without its parameters.
cmd_func DirectiveFunction(const char* (*AFunction)(cmd_parms*, void*, const char*)) {
  return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(AFunction));
}

const command_rec cDirectives[] = {
    AP_INIT_TAKE1("TessarinLibrary", DirectiveFunction(SetLibraryPath), nullptr, RSRC_CONF,
                  "the path of libtessarin.so"),
    AP_INIT_TAKE1("TessarinRootDirectory", DirectiveFunction(SetRootDirectory), nullptr, RSRC_CONF,
                  "the service's root directory (the folder of Tessarin.Vqr)"),
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA tessarin_module = {
    STANDARD20_MODULE_STUFF,
    nullptr,               // per-directory configuration
    nullptr,               // merging per-directory configuration
    CreateServerSettings,  // per-server configuration
    nullptr,               // merging per-server configuration: the main server's values count
    cDirectives,
    RegisterHooks,
    AP_MODULE_FLAG_NONE,
};
}
