#include "hosting/SystemServerImpApache2.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <mutex>
#include <optional>

#include "catalog/SystemCatalog.h"
#include "diagnostics/SystemExceptions.h"
#include "hosting/HttpRequest.h"
#include "runtime/StringUtils.h"

// Apache's headers come last: they define macros (OK, DONE, DECLINED, ...) that must not meet
// the project's own headers.
#include <httpd.h>  // first: the other headers use its types
#include <apr_strings.h>
#include <apr_network_io.h>
#include <apr_portable.h>
#include <apr_tables.h>
#include <http_core.h>
#include <http_protocol.h>

// The entry points the adapter calls, typed by Apache's and APR's own declarations (nothing
// here refers to the functions themselves, so nothing links against Apache).
struct TApacheEntryPoints {
  decltype(&::apr_pstrdup) apr_pstrdup = nullptr;
  decltype(&::apr_table_get) apr_table_get = nullptr;
  decltype(&::apr_table_set) apr_table_set = nullptr;
  decltype(&::apr_table_add) apr_table_add = nullptr;
  decltype(&::apr_table_merge) apr_table_merge = nullptr;
  decltype(&::ap_set_content_type) ap_set_content_type = nullptr;
  decltype(&::ap_rwrite) ap_rwrite = nullptr;
  decltype(&::ap_setup_client_block) ap_setup_client_block = nullptr;
  decltype(&::ap_should_client_block) ap_should_client_block = nullptr;
  decltype(&::ap_get_client_block) ap_get_client_block = nullptr;
  decltype(&::ap_get_conn_socket) ap_get_conn_socket = nullptr;
  decltype(&::apr_os_sock_get) apr_os_sock_get = nullptr;
};

namespace {

// Bytes asked of Apache per body read; a chunked body grows by at most this much past its limit.
constexpr size_t cBodyReadBlock = 65536;
// The largest write handed to ap_rwrite at once (it takes an int).
constexpr uint32_t cLargestWrite = 1u << 30;

// The running process's symbols: APR is a library the httpd program loaded; Apache's own
// functions are the program's (every 2.4 httpd exports ap_get_server_banner to its modules).
class TProcessSymbols : public TApacheSymbolSource {
 public:
  bool HasLibrary(const std::string& ALibrary) const override {
    if (ALibrary == cApacheServerLibrary) return Address("ap_get_server_banner") != nullptr;
    void* handle = dlopen(ALibrary.c_str(), RTLD_LAZY | RTLD_NOLOAD);  // never loads it
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
  }
  void* Address(const std::string& AName) const override { return dlsym(RTLD_DEFAULT, AName.c_str()); }
};

template <typename T>
void Resolve(const TApacheSymbolSource& ASource, const char* AName, T& AEntryPoint) {
  void* address = ASource.Address(AName);
  if (address == nullptr) RaiseError(std::string("No address defined for ") + AName, 0, llError);
  AEntryPoint = reinterpret_cast<T>(address);
}

std::unique_ptr<TApacheEntryPoints> ResolveEntryPoints(const TApacheSymbolSource& ASource) {
  for (const char* library : {cApacheRuntimeLibrary, cApacheServerLibrary})
    if (!ASource.HasLibrary(library)) RaiseError(std::string("Could not load library ") + library, 0, llError);
  auto api = std::make_unique<TApacheEntryPoints>();
  Resolve(ASource, "apr_pstrdup", api->apr_pstrdup);
  Resolve(ASource, "apr_table_get", api->apr_table_get);
  Resolve(ASource, "apr_table_set", api->apr_table_set);
  Resolve(ASource, "apr_table_add", api->apr_table_add);
  Resolve(ASource, "apr_table_merge", api->apr_table_merge);
  Resolve(ASource, "ap_set_content_type", api->ap_set_content_type);
  Resolve(ASource, "ap_rwrite", api->ap_rwrite);
  Resolve(ASource, "ap_setup_client_block", api->ap_setup_client_block);
  Resolve(ASource, "ap_should_client_block", api->ap_should_client_block);
  Resolve(ASource, "ap_get_client_block", api->ap_get_client_block);
  Resolve(ASource, "ap_get_conn_socket", api->ap_get_conn_socket);
  Resolve(ASource, "apr_os_sock_get", api->apr_os_sock_get);
  return api;
}

// The process's entry points: resolved under the lock by the first request that needs them
// (a failure is raised to that request and tried again by the next), then read without it.
struct TEntryPointRegistry {
  std::mutex Lock;
  std::unique_ptr<TApacheSymbolSource> Source = std::make_unique<TProcessSymbols>();
  std::unique_ptr<TApacheEntryPoints> Resolved;
  std::atomic<const TApacheEntryPoints*> Published{nullptr};
};

TEntryPointRegistry& EntryPointRegistry() {
  static TEntryPointRegistry registry;
  return registry;
}

const TApacheEntryPoints& ApacheEntryPoints() {
  TEntryPointRegistry& registry = EntryPointRegistry();
  if (const TApacheEntryPoints* published = registry.Published.load(std::memory_order_acquire)) return *published;
  std::lock_guard lock(registry.Lock);
  if (!registry.Resolved) registry.Resolved = ResolveEntryPoints(*registry.Source);
  registry.Published.store(registry.Resolved.get(), std::memory_order_release);
  return *registry.Resolved;
}

std::string TextOrEmpty(const char* AText) { return AText != nullptr ? std::string(AText) : std::string(); }

// The request header a server variable is read from; null for variables without one of their
// own (they are read from the header of their own name).
const char* HeaderOfVariable(std::string_view AName) {
  static constexpr std::pair<std::string_view, const char*> cHeaders[] = {
      {"HTTP_ACCEPT", "Accept"},
      {"HTTP_ACCEPT_ENCODING", "Accept-Encoding"},
      {"CONTENT_LENGTH", "Content-Length"},
      {"CONTENT_TYPE", "Content-Type"},
      {"HTTP_IF_MODIFIED_SINCE", "If-Modified-Since"},
      {"HTTP_REFERER", "Referer"},
      {"HTTP_COOKIE", "Cookie"},
      {"HTTP_FROM", "From"},
      {"HTTP_DATE", "Date"},
      {"HTTP_USER_AGENT", "User-Agent"},
      {"HTTP_CONNECTION", "Connection"},
      {"HTTP_AUTHORIZATION", "Authorization"},
      {"HTTP_EXPIRES", "Expires"},
      {"HTTP_CACHE_CONTROL", "Cache-Control"},
  };
  for (const auto& [variable, header] : cHeaders)
    if (variable == AName) return header;
  return nullptr;
}

std::optional<uint64_t> ParseLength(const std::string& AText) {
  uint64_t value = 0;
  const char* end = AText.data() + AText.size();
  auto [stop, error] = std::from_chars(AText.data(), end, value);
  if (error != std::errc() || stop != end || AText.empty()) return std::nullopt;
  return value;
}

std::string_view WithoutLeadingBlanks(std::string_view AText) {
  while (!AText.empty() && (AText.front() == ' ' || AText.front() == '\t')) AText.remove_prefix(1);
  return AText;
}

}  // namespace

void SetApacheSymbolSource(std::unique_ptr<TApacheSymbolSource> ASource) {
  TEntryPointRegistry& registry = EntryPointRegistry();
  std::lock_guard lock(registry.Lock);
  registry.Published.store(nullptr, std::memory_order_release);
  registry.Resolved.reset();
  registry.Source = ASource ? std::move(ASource) : std::make_unique<TProcessSymbols>();
}

TApache2ServerImplementation::TApache2ServerImplementation(request_rec& AReq)
    : fApi(ApacheEntryPoints()), FReq(AReq) {
  fApi.ap_set_content_type(&FReq, "text/html");
}

int32_t TApache2ServerImplementation::GetProperty_StatusCode() const { return FReq.status; }

void TApache2ServerImplementation::SetProperty_StatusCode(int32_t ACode) { FReq.status = ACode; }

std::string TApache2ServerImplementation::GetProperty_LogData() const { return FLogData; }

void TApache2ServerImplementation::SetProperty_LogData(std::string_view AText) { FLogData = AText; }

std::string TApache2ServerImplementation::GetProperty_RequestMethod() const { return TextOrEmpty(FReq.method); }

std::string TApache2ServerImplementation::GetProperty_PathInfo() const { return TextOrEmpty(FReq.path_info); }

std::string TApache2ServerImplementation::GetProperty_QueryString() const { return TextOrEmpty(FReq.args); }

const uint8_t* TApache2ServerImplementation::GetProperty_Buffer() const {
  EnsureBodyRead();
  return FAvailableData > 0 ? reinterpret_cast<const uint8_t*>(FData.c_str()) : nullptr;
}

uint32_t TApache2ServerImplementation::GetProperty_BufferSize() const {
  EnsureBodyRead();
  return static_cast<uint32_t>(FAvailableData);
}

const std::string& TApache2ServerImplementation::GetAsText() {
  EnsureBodyRead();
  return FData;
}

std::string TApache2ServerImplementation::GetProperty_URL() { return GetFieldByName("URL"); }

void TApache2ServerImplementation::SendData(const void* ABytes, uint32_t ALength) {
  const char* bytes = static_cast<const char*>(ABytes);
  while (ALength > 0) {
    const uint32_t count = std::min(ALength, cLargestWrite);
    if (fApi.ap_rwrite(bytes, static_cast<int>(count), &FReq) < 0) return;
    bytes += count;
    ALength -= count;
  }
}

std::string TApache2ServerImplementation::GetFieldByName(std::string_view AName) {
  const std::string name = UpperCase(AName);
  if (name == "UNMAPPED_REMOTE_USER") return EnvironmentValue("REMOTE_USER");
  if (name == "SERVER_PORT_SECURE") return "0";
  if (name == "URL") return TextOrEmpty(FReq.uri);
  // The client's address as Apache took it (mod_remoteip may replace it), else the environment's;
  // never a request header of that name: the metrics' address check relies on it.
  if (name == "REMOTE_ADDR") return FReq.useragent_ip != nullptr ? FReq.useragent_ip : EnvironmentValue("REMOTE_ADDR");
  if (name == "HTTP_HOST") return TextOrEmpty(FReq.hostname);
  if (name == "CONTENT_LENGTH" && HasChunkedBody()) {
    // Its length is known once it is read; the post limits measure it like a declared one.
    EnsureBodyRead();
    return std::to_string(FData.size());
  }
  const char* header = HeaderOfVariable(name);
  if (const char* value = fApi.apr_table_get(FReq.headers_in, header != nullptr ? header : name.c_str()))
    return value;
  return EnvironmentValue(name.c_str());
}

bool TApache2ServerImplementation::HandlePlugin(const TQuappPlugIn& /*APlugIn*/, TRequestResult& /*AResult*/) {
  return false;
}

uint32_t TApache2ServerImplementation::NativeRequestResult(TRequestResult AResult) const {
  switch (AResult) {
    case rrOK: return static_cast<uint32_t>(OK);
    case rrDone: return static_cast<uint32_t>(DONE);
    case rrError: return static_cast<uint32_t>(DECLINED);
    case rrUnknown: return NativeResult;
  }
  return static_cast<uint32_t>(OK);
}

void TApache2ServerImplementation::SendHeaders(const std::vector<std::string>& AHeaders) {
  FReq.status_line = fApi.apr_pstrdup(FReq.pool, GetStatusString().c_str());
  for (const std::string& line : AHeaders) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    const std::string value(WithoutLeadingBlanks(std::string_view(line).substr(colon + 1)));
    if (SameText(name, "Content-Type"))
      fApi.ap_set_content_type(&FReq, fApi.apr_pstrdup(FReq.pool, LowerCase(value).c_str()));
    else if (SameText(name, "Content-Length") || SameText(name, "Transfer-Encoding"))
      fApi.apr_table_set(FReq.headers_out, name.c_str(), value.c_str());
    else if (SameText(name, "Set-Cookie"))
      fApi.apr_table_add(FReq.err_headers_out, name.c_str(), value.c_str());
    else
      fApi.apr_table_merge(FReq.err_headers_out, name.c_str(), value.c_str());
  }
}

// A look at the connection's socket that takes nothing from it (as tessarind does): its end of
// stream or a hard error says the client has gone; bytes waiting (a pipelined request) or none
// yet say it still waits. A client that half-closes its side after the request counts as gone.
bool TApache2ServerImplementation::CallerGone() {
  if (FReq.connection == nullptr || FReq.connection->aborted) return FReq.connection != nullptr;
  apr_socket_t* socket = fApi.ap_get_conn_socket(FReq.connection);
  apr_os_sock_t descriptor = -1;
  if (socket == nullptr || fApi.apr_os_sock_get(&descriptor, socket) != APR_SUCCESS || descriptor < 0) return false;
  char next = 0;
  const ssize_t peeked = recv(descriptor, &next, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked >= 0) return peeked == 0;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void TApache2ServerImplementation::EnsureBodyRead() const {
  if (FAvailableData < 0) ReadBody();
}

// Read policy "dechunk": Apache removes the chunks of a chunked body ("no body" would make Apache
// log an error line for every body and leave a chunked one unread). A read that fails leaves no
// body.
void TApache2ServerImplementation::ReadBody() const {
  FData.clear();
  FAvailableData = 0;
  if (fApi.ap_setup_client_block(&FReq, REQUEST_CHUNKED_DECHUNK) != OK || fApi.ap_should_client_block(&FReq) == 0)
    return;
  // A declared length that is missing or not a number reads as 0 (Apache refuses such a request
  // before the handler runs).
  const bool chunked = HasChunkedBody();
  const uint64_t size = chunked ? 0 : ParseLength(RequestHeader("Content-Length")).value_or(0);
  const std::string requestType = chunked ? RequestQueryValue(GetProperty_QueryString(), "cls") : std::string();
  auto wantsMore = [&] {
    return chunked ? Catalog().PostLimits.CanAccept(requestType, static_cast<int64_t>(FData.size()))
                   : FData.size() < size;
  };
  FData.reserve(static_cast<size_t>(std::min<uint64_t>(size, cBodyReadBlock)));
  while (wantsMore()) {
    const size_t at = FData.size();
    const size_t wanted = chunked ? cBodyReadBlock : static_cast<size_t>(std::min<uint64_t>(size - at, cBodyReadBlock));
    FData.resize(at + wanted);
    const long count = fApi.ap_get_client_block(&FReq, FData.data() + at, wanted);
    if (count < 0) {
      FData.clear();
      return;
    }
    FData.resize(at + static_cast<size_t>(std::min<long>(count, static_cast<long>(wanted))));
    if (count == 0) break;
  }
  FAvailableData = static_cast<int64_t>(FData.size()) + 1;
}

// A body without a declared length: Apache reads it chunked (it refuses any other transfer coding).
bool TApache2ServerImplementation::HasChunkedBody() const {
  return fApi.apr_table_get(FReq.headers_in, "Transfer-Encoding") != nullptr;
}

std::string TApache2ServerImplementation::RequestHeader(const char* AName) const {
  return TextOrEmpty(fApi.apr_table_get(FReq.headers_in, AName));
}

std::string TApache2ServerImplementation::EnvironmentValue(const char* AName) const {
  return FReq.subprocess_env != nullptr ? TextOrEmpty(fApi.apr_table_get(FReq.subprocess_env, AName)) : std::string();
}
