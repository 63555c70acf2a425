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
//   TessarinBodyMemory BYTES      request bodies above 48 KiB in flight together in one child
//                                 process (default 268435456, as tessarind's --body-memory).
//                                 Such a body takes its bytes from this budget as the service
//                                 reads them, until the handler returns; one that finds it spent
//                                 is answered 503 (the service's own answer is dropped), a
//                                 declared length above the budget itself 413.
// Usage:
//   <Location /tessarin>
//     SetHandler tessarin
//   </Location>
#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include <httpd.h>  // first: the other headers use its types
#include <apr_strings.h>
#include <http_config.h>
#include <http_core.h>
#include <http_log.h>
#include <http_protocol.h>
#include <util_filter.h>

extern "C" {
extern module AP_MODULE_DECLARE_DATA tessarin_module;
}
APLOG_USE_MODULE(tessarin);

namespace {

constexpr const char* cHandlerName = "tessarin";
constexpr const char* cRootVariable = "TESSARIN_ROOT_DIRECTORY";
constexpr const char* cNotStartedText =
    "Tessarin did not start in this server process; the reason is in the server's error log.\n";
// The body budget's refusals, in tessarind's words.
constexpr const char* cBusyMemoryText =
    "The server is busy: too many large request bodies are in flight. Try again shortly.\n";
constexpr const char* cTooLargeStatusLine = "413 Payload Too Large";
constexpr const char* cTooLargeText = "413 Payload Too Large\n";
constexpr const char* cRetryAfterSeconds = "5";
// A body up to this size is not charged (tessarind reads it before the library runs).
constexpr uint64_t cUnchargedBodyBytes = 49152;
constexpr uint64_t cDefaultBodyMemory = 268435456;
constexpr uint64_t cLargestBodyMemory = uint64_t{1} << 40;
constexpr const char* cChargeFilterName = "TESSARIN_BODY_BUDGET";
constexpr const char* cDropFilterName = "TESSARIN_REFUSED_REPLY";

// The directives' values, kept with the main server's configuration.
struct TModuleSettings {
  const char* LibraryPath = nullptr;
  const char* RootDirectory = nullptr;
  uint64_t BodyMemory = cDefaultBodyMemory;
};

// The bytes of request bodies in flight in this child process (lock-free: nothing here throws
// inside Apache's hooks and filters).
class TBodyBudget {
 public:
  void SetCapacity(uint64_t ACapacity) { fCapacity = ACapacity; }
  uint64_t Capacity() const { return fCapacity; }
  uint64_t InUse() const { return fInUse.load(std::memory_order_relaxed); }
  bool Take(uint64_t ABytes) {
    uint64_t inUse = fInUse.load(std::memory_order_relaxed);
    do {
      if (ABytes > fCapacity - inUse) return false;
    } while (!fInUse.compare_exchange_weak(inUse, inUse + ABytes, std::memory_order_relaxed));
    return true;
  }
  // Gives back bytes taken before.
  void Give(uint64_t ABytes) { fInUse.fetch_sub(ABytes, std::memory_order_relaxed); }

 private:
  uint64_t fCapacity = cDefaultBodyMemory;  // set by child-init, before the threads start
  std::atomic<uint64_t> fInUse{0};
};
TBodyBudget gBodyBudget;

// A warning said at most once per 10 s, with the count of the events since the last one.
class TThrottledWarning {
 public:
  explicit TThrottledWarning(const char* AEvent) : fEvent(AEvent) {}
  void Note(const request_rec* ARequest, const char* ADetail, uint64_t AInUse, uint64_t ACapacity) noexcept try {
    uint64_t count = 0;
    {
      std::lock_guard lock(fLock);
      ++fCount;
      const auto now = std::chrono::steady_clock::now();
      if (fReported && now - fLastLine < std::chrono::seconds(10)) return;
      count = std::exchange(fCount, 0);
      fReported = true;
      fLastLine = now;
    }
    std::string line = std::string(fEvent) + ": " + ADetail + " (" + std::to_string(AInUse) + " of " +
                       std::to_string(ACapacity) + " bytes in use)";
    if (count > 1) line += " (" + std::to_string(count) + " times since the last report)";
    ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, ARequest, "%s", line.c_str());
  } catch (...) {  // a warning that cannot be written is not written
  }

 private:
  const char* const fEvent;
  std::mutex fLock;
  uint64_t fCount = 0;
  bool fReported = false;
  std::chrono::steady_clock::time_point fLastLine;
};
TThrottledWarning gBodyMemoryWarning("the body memory budget (TessarinBodyMemory) is spent; answering 503");

// One request's share of the budget, in the request's pool: its input filter charges the body
// bytes the service reads beyond the first cUnchargedBodyBytes (all of them from then on); its
// output filter drops the service's answer once a read was refused, so that the 503 replaces it.
struct TBodyCharge {
  uint64_t Read = 0;
  uint64_t Held = 0;
  bool Charging = true;   // while the service runs
  bool Refused = false;   // a read found the budget spent
  bool Dropping = false;  // the service's output goes nowhere (after a refusal, until the 503)

  void Release() {
    gBodyBudget.Give(std::exchange(Held, 0));
    Charging = false;
  }
  static apr_status_t ReleaseWithPool(void* ACharge) {
    static_cast<TBodyCharge*>(ACharge)->Release();
    return APR_SUCCESS;
  }
};
ap_filter_rec_t* gChargeFilter = nullptr;
ap_filter_rec_t* gDropFilter = nullptr;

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

const char* SetBodyMemory(cmd_parms* ACommand, void* /*AConfig*/, const char* ABytes) {
  if (const char* refused = ap_check_cmd_context(ACommand, GLOBAL_ONLY)) return refused;
  uint64_t value = 0;
  const char* end = ABytes + std::strlen(ABytes);
  auto [stop, error] = std::from_chars(ABytes, end, value);
  if (error != std::errc() || stop != end || stop == ABytes || value > cLargestBodyMemory)
    return apr_psprintf(ACommand->pool, "TessarinBodyMemory: expected a number of bytes from 0 to %llu",
                        static_cast<unsigned long long>(cLargestBodyMemory));
  Settings(ACommand->server).BodyMemory = value;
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
  gBodyBudget.SetCapacity(settings.BodyMemory);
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

// Charges the body bytes the service reads; a read that does not fit fails (the service sees a
// body that ended, Apache closes the connection) and marks the request refused.
apr_status_t ChargeBody(ap_filter_t* AFilter, apr_bucket_brigade* ABrigade, ap_input_mode_t AMode,
                        apr_read_type_e ABlock, apr_off_t ABytes) {
  auto* charge = static_cast<TBodyCharge*>(AFilter->ctx);
  const apr_status_t status = ap_get_brigade(AFilter->next, ABrigade, AMode, ABlock, ABytes);
  if (status != APR_SUCCESS || AMode != AP_MODE_READBYTES || !charge->Charging) return status;
  apr_off_t length = 0;
  if (apr_brigade_length(ABrigade, 1, &length) != APR_SUCCESS || length <= 0) return status;
  charge->Read += static_cast<uint64_t>(length);
  if (charge->Read <= cUnchargedBodyBytes || charge->Read <= charge->Held) return status;
  if (!gBodyBudget.Take(charge->Read - charge->Held)) {
    charge->Refused = true;
    charge->Dropping = true;
    charge->Charging = false;
    apr_brigade_cleanup(ABrigade);
    return APR_ENOSPC;
  }
  charge->Held = charge->Read;
  return status;
}

// After a refused read: what the service writes goes nowhere (it never reaches the client).
apr_status_t DropRefusedReply(ap_filter_t* AFilter, apr_bucket_brigade* ABrigade) {
  auto* charge = static_cast<TBodyCharge*>(AFilter->ctx);
  if (!charge->Dropping) return ap_pass_brigade(AFilter->next, ABrigade);
  apr_brigade_cleanup(ABrigade);
  return APR_SUCCESS;
}

// A reply of the module's own: plain text, the connection closed after it (a body not read is
// not read: Apache skips draining it on a connection that closes).
int AnswerPlainly(request_rec* ARequest, int AStatus, const char* AStatusLine, const char* AText) {
  apr_table_clear(ARequest->headers_out);
  apr_table_clear(ARequest->err_headers_out);
  ARequest->status = AStatus;
  ARequest->status_line = AStatusLine;
  ARequest->connection->keepalive = AP_CONN_CLOSE;
  ap_set_content_type(ARequest, "text/plain");
  if (AStatus == HTTP_SERVICE_UNAVAILABLE) apr_table_setn(ARequest->headers_out, "Retry-After", cRetryAfterSeconds);
  ap_set_content_length(ARequest, static_cast<apr_off_t>(std::strlen(AText)));
  if (!ARequest->header_only) ap_rputs(AText, ARequest);
  return OK;
}

int RefuseBodyMemorySpent(request_rec* ARequest) {
  gBodyMemoryWarning.Note(ARequest, "refused a body", gBodyBudget.InUse(), gBodyBudget.Capacity());
  return AnswerPlainly(ARequest, HTTP_SERVICE_UNAVAILABLE, nullptr, cBusyMemoryText);
}

// The declared length of a body, when it has one that is a number.
bool DeclaredLength(const request_rec* ARequest, uint64_t& ALength) {
  const char* declared = apr_table_get(ARequest->headers_in, "Content-Length");
  if (declared == nullptr || apr_table_get(ARequest->headers_in, "Transfer-Encoding") != nullptr) return false;
  const char* end = declared + std::strlen(declared);
  auto [stop, error] = std::from_chars(declared, end, ALength);
  return error == std::errc() && stop == end && stop != declared;
}

bool HasBody(const request_rec* ARequest) {
  if (apr_table_get(ARequest->headers_in, "Transfer-Encoding") != nullptr) return true;
  uint64_t length = 0;
  return DeclaredLength(ARequest, length) && length > 0;
}

// Runs the service on the request with its body charged to the budget, if it has one; false
// when a body read was refused for want of budget (the service's answer was dropped).
bool RunWithBodyBudget(request_rec* ARequest, int& AResult) {
  if (!HasBody(ARequest)) {
    AResult = static_cast<int>(gLibrary.Entry(ARequest));
    return true;
  }
  auto* charge = new (apr_pcalloc(ARequest->pool, sizeof(TBodyCharge))) TBodyCharge();
  apr_pool_cleanup_register(ARequest->pool, charge, TBodyCharge::ReleaseWithPool, apr_pool_cleanup_null);
  ap_add_input_filter_handle(gChargeFilter, charge, ARequest, ARequest->connection);
  ap_add_output_filter_handle(gDropFilter, charge, ARequest, ARequest->connection);
  AResult = static_cast<int>(gLibrary.Entry(ARequest));
  // The service is done with the body: its share goes back now, not when the reply has left.
  charge->Release();
  if (!charge->Refused) return true;
  ap_rflush(ARequest);  // what the service wrote and Apache still buffers, dropped
  charge->Dropping = false;
  return false;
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
  uint64_t declared = 0;
  if (DeclaredLength(ARequest, declared) && declared > cUnchargedBodyBytes && declared > gBodyBudget.Capacity()) {
    ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, ARequest,
                  "refused a request with 413: body larger than TessarinBodyMemory");
    return AnswerPlainly(ARequest, HTTP_REQUEST_ENTITY_TOO_LARGE, cTooLargeStatusLine, cTooLargeText);
  }
  int result = OK;
  if (!RunWithBodyBudget(ARequest, result)) return RefuseBodyMemorySpent(ARequest);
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
  gChargeFilter = ap_register_input_filter(cChargeFilterName, ChargeBody, nullptr, AP_FTYPE_RESOURCE);
  gDropFilter = ap_register_output_filter(cDropFilterName, DropRefusedReply, nullptr, AP_FTYPE_RESOURCE);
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
    AP_INIT_TAKE1("TessarinBodyMemory", DirectiveFunction(SetBodyMemory), nullptr, RSRC_CONF,
                  "bytes of request bodies above 48 KiB in flight together in a child process"),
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
