// An in-memory Apache for tests of the Apache adapter: a request record of Apache's own type,
// and the Apache and APR functions the adapter calls, faked and handed to it through the
// adapter's symbol source. The fakes find their request through the record's pool pointer, its
// tables through the table pointers; nothing of Apache or APR is linked.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "hosting/SystemServerImpApache2.h"

#include <httpd.h>  // first: the other headers use its types
#include <apr_strings.h>
#include <apr_portable.h>
#include <apr_tables.h>
#include <http_core.h>
#include <http_protocol.h>

// One table: entries in order, names compared without letter case, as APR does.
struct TFakeApacheTable {
  std::vector<std::pair<std::string, std::string>> Entries;

  apr_table_t* Handle() { return reinterpret_cast<apr_table_t*>(this); }
  static TFakeApacheTable& Of(const apr_table_t* ATable) {
    return *reinterpret_cast<TFakeApacheTable*>(const_cast<apr_table_t*>(ATable));
  }
  static bool SameName(const std::string& AName, const char* AOther) {
    return AName.size() == std::strlen(AOther) && std::equal(AName.begin(), AName.end(), AOther, [](char ALeft, char ARight) {
             return std::tolower(static_cast<unsigned char>(ALeft)) == std::tolower(static_cast<unsigned char>(ARight));
           });
  }
  const std::string* Find(const char* AName) const {
    for (const auto& [name, value] : Entries)
      if (SameName(name, AName)) return &value;
    return nullptr;
  }
  // Every value of that name, in order.
  std::vector<std::string> All(const char* AName) const {
    std::vector<std::string> values;
    for (const auto& [name, value] : Entries)
      if (SameName(name, AName)) values.push_back(value);
    return values;
  }
};

class TFakeApacheRequest {
 public:
  TFakeApacheRequest() {
    fRecord.pool = reinterpret_cast<apr_pool_t*>(this);
    fRecord.headers_in = HeadersIn.Handle();
    fRecord.headers_out = HeadersOut.Handle();
    fRecord.err_headers_out = ErrHeadersOut.Handle();
    fRecord.subprocess_env = Environment.Handle();
    fRecord.status = HTTP_OK;
    fRecord.method = "GET";
    fRecord.uri = const_cast<char*>("/tessarin/acl");
    fConnection.pool = fRecord.pool;
    fRecord.connection = &fConnection;
  }
  TFakeApacheRequest(const TFakeApacheRequest&) = delete;
  TFakeApacheRequest& operator=(const TFakeApacheRequest&) = delete;

  request_rec& Record() { return fRecord; }

  // Request side.
  TFakeApacheTable HeadersIn, Environment;
  void SetQuery(const std::string& AQuery) {
    fQuery = AQuery;
    fRecord.args = fQuery.data();
  }
  // A body that Apache says should be read, handed out at most AReadChunk bytes per read
  // (0: as many as asked); declared by Content-Length unless AChunked.
  void SetBody(const std::string& ABody, bool AChunked = false, size_t AReadChunk = 0) {
    Body = ABody;
    HasBody = true;
    ReadChunk = AReadChunk;
    HeadersIn.Entries.emplace_back(AChunked ? "Transfer-Encoding" : "Content-Length",
                                   AChunked ? "chunked" : std::to_string(ABody.size()));
  }
  std::string Body;
  bool HasBody = false;
  size_t ReadChunk = 0;
  bool FailReads = false;  // every read returns -1
  // The connection: its socket's descriptor (-1: Apache has no socket for it).
  int SocketDescriptor = -1;
  conn_rec* Connection() { return &fConnection; }

  // What the adapter did.
  TFakeApacheTable HeadersOut, ErrHeadersOut;
  std::string Written;
  int WriteResult = 0;  // when negative, what every write returns
  int Writes = 0;
  int SetupPolicy = -1;
  int Reads = 0;
  size_t BodyRead = 0;  // bytes of Body handed out
  std::string ContentType() const { return fRecord.content_type ? fRecord.content_type : "<none>"; }
  std::string StatusLine() const { return fRecord.status_line ? fRecord.status_line : "<none>"; }

  static TFakeApacheRequest& Of(request_rec* ARecord) { return *reinterpret_cast<TFakeApacheRequest*>(ARecord->pool); }
  static TFakeApacheRequest& OfConnection(conn_rec* AConnection) {
    return *reinterpret_cast<TFakeApacheRequest*>(AConnection->pool);
  }
  static TFakeApacheRequest& OfPool(apr_pool_t* APool) { return *reinterpret_cast<TFakeApacheRequest*>(APool); }
  // The pool's copies live as long as the request.
  char* Copy(const char* AText) { return fPoolCopies.emplace_back(AText).data(); }

 private:
  request_rec fRecord{};
  conn_rec fConnection{};
  std::string fQuery;
  std::deque<std::string> fPoolCopies;
};

// The fakes, typed by Apache's and APR's declarations.
namespace fake_apache {

inline char* apr_pstrdup(apr_pool_t* APool, const char* AText) { return TFakeApacheRequest::OfPool(APool).Copy(AText); }

inline const char* apr_table_get(const apr_table_t* ATable, const char* AKey) {
  const std::string* value = TFakeApacheTable::Of(ATable).Find(AKey);
  return value ? value->c_str() : nullptr;
}

inline void apr_table_set(apr_table_t* ATable, const char* AKey, const char* AValue) {
  auto& entries = TFakeApacheTable::Of(ATable).Entries;
  std::erase_if(entries, [AKey](const auto& AEntry) { return TFakeApacheTable::SameName(AEntry.first, AKey); });
  entries.emplace_back(AKey, AValue);
}

inline void apr_table_add(apr_table_t* ATable, const char* AKey, const char* AValue) {
  TFakeApacheTable::Of(ATable).Entries.emplace_back(AKey, AValue);
}

inline void apr_table_merge(apr_table_t* ATable, const char* AKey, const char* AValue) {
  auto& entries = TFakeApacheTable::Of(ATable).Entries;
  for (auto& [name, value] : entries)
    if (TFakeApacheTable::SameName(name, AKey)) {
      value += std::string(", ") + AValue;
      return;
    }
  entries.emplace_back(AKey, AValue);
}

inline void ap_set_content_type(request_rec* ARecord, const char* AType) { ARecord->content_type = AType; }

inline int ap_rwrite(const void* ABytes, int ACount, request_rec* ARecord) {
  TFakeApacheRequest& request = TFakeApacheRequest::Of(ARecord);
  ++request.Writes;
  if (request.WriteResult < 0) return request.WriteResult;
  request.Written.append(static_cast<const char*>(ABytes), static_cast<size_t>(ACount));
  return ACount;
}

inline int ap_setup_client_block(request_rec* ARecord, int APolicy) {
  TFakeApacheRequest::Of(ARecord).SetupPolicy = APolicy;
  return OK;
}

inline int ap_should_client_block(request_rec* ARecord) { return TFakeApacheRequest::Of(ARecord).HasBody ? 1 : 0; }

inline long ap_get_client_block(request_rec* ARecord, char* ABuffer, apr_size_t ASize) {
  TFakeApacheRequest& request = TFakeApacheRequest::Of(ARecord);
  ++request.Reads;
  if (request.FailReads) return -1;
  size_t count = std::min(ASize, request.Body.size() - request.BodyRead);
  if (request.ReadChunk > 0) count = std::min(count, request.ReadChunk);
  std::memcpy(ABuffer, request.Body.data() + request.BodyRead, count);
  request.BodyRead += count;
  return static_cast<long>(count);
}

// The connection's socket is the request itself; its descriptor the request's SocketDescriptor.
inline apr_socket_t* ap_get_conn_socket(conn_rec* AConnection) {
  TFakeApacheRequest& request = TFakeApacheRequest::OfConnection(AConnection);
  return request.SocketDescriptor < 0 ? nullptr : reinterpret_cast<apr_socket_t*>(&request);
}

inline apr_status_t apr_os_sock_get(apr_os_sock_t* ADescriptor, apr_socket_t* ASocket) {
  *ADescriptor = reinterpret_cast<TFakeApacheRequest*>(ASocket)->SocketDescriptor;
  return APR_SUCCESS;
}

// A fake that does not match its declaration would be called wrongly through the adapter's
// pointers: the build refuses it.
static_assert(std::is_same_v<decltype(&apr_pstrdup), decltype(&::apr_pstrdup)>);
static_assert(std::is_same_v<decltype(&apr_table_get), decltype(&::apr_table_get)>);
static_assert(std::is_same_v<decltype(&apr_table_set), decltype(&::apr_table_set)>);
static_assert(std::is_same_v<decltype(&apr_table_add), decltype(&::apr_table_add)>);
static_assert(std::is_same_v<decltype(&apr_table_merge), decltype(&::apr_table_merge)>);
static_assert(std::is_same_v<decltype(&ap_set_content_type), decltype(&::ap_set_content_type)>);
static_assert(std::is_same_v<decltype(&ap_rwrite), decltype(&::ap_rwrite)>);
static_assert(std::is_same_v<decltype(&ap_setup_client_block), decltype(&::ap_setup_client_block)>);
static_assert(std::is_same_v<decltype(&ap_should_client_block), decltype(&::ap_should_client_block)>);
static_assert(std::is_same_v<decltype(&ap_get_client_block), decltype(&::ap_get_client_block)>);
static_assert(std::is_same_v<decltype(&ap_get_conn_socket), decltype(&::ap_get_conn_socket)>);
static_assert(std::is_same_v<decltype(&apr_os_sock_get), decltype(&::apr_os_sock_get)>);

}  // namespace fake_apache

// Hands out the fakes; every library is present unless named in MissingLibraries, every entry
// point unless it is MissingName. Counts the lookups.
class TFakeApacheSymbols : public TApacheSymbolSource {
 public:
  std::set<std::string> MissingLibraries;
  std::string MissingName;
  std::shared_ptr<int> Lookups = std::make_shared<int>(0);

  bool HasLibrary(const std::string& ALibrary) const override { return !MissingLibraries.contains(ALibrary); }
  void* Address(const std::string& AName) const override {
    ++*Lookups;
    if (AName == MissingName) return nullptr;
    static const std::map<std::string, void*> cFakes = {
        {"apr_pstrdup", reinterpret_cast<void*>(&fake_apache::apr_pstrdup)},
        {"apr_table_get", reinterpret_cast<void*>(&fake_apache::apr_table_get)},
        {"apr_table_set", reinterpret_cast<void*>(&fake_apache::apr_table_set)},
        {"apr_table_add", reinterpret_cast<void*>(&fake_apache::apr_table_add)},
        {"apr_table_merge", reinterpret_cast<void*>(&fake_apache::apr_table_merge)},
        {"ap_set_content_type", reinterpret_cast<void*>(&fake_apache::ap_set_content_type)},
        {"ap_rwrite", reinterpret_cast<void*>(&fake_apache::ap_rwrite)},
        {"ap_setup_client_block", reinterpret_cast<void*>(&fake_apache::ap_setup_client_block)},
        {"ap_should_client_block", reinterpret_cast<void*>(&fake_apache::ap_should_client_block)},
        {"ap_get_client_block", reinterpret_cast<void*>(&fake_apache::ap_get_client_block)},
        {"ap_get_conn_socket", reinterpret_cast<void*>(&fake_apache::ap_get_conn_socket)},
        {"apr_os_sock_get", reinterpret_cast<void*>(&fake_apache::apr_os_sock_get)},
    };
    auto found = cFakes.find(AName);
    return found == cFakes.end() ? nullptr : found->second;
  }
};

// The fakes for the scope of a test; the process's own symbols afterwards.
class TFakeApacheScope {
 public:
  explicit TFakeApacheScope(std::unique_ptr<TApacheSymbolSource> ASource = std::make_unique<TFakeApacheSymbols>()) {
    SetApacheSymbolSource(std::move(ASource));
  }
  ~TFakeApacheScope() { SetApacheSymbolSource(nullptr); }
  TFakeApacheScope(const TFakeApacheScope&) = delete;
  TFakeApacheScope& operator=(const TFakeApacheScope&) = delete;
};
