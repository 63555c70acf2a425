// SOAP over HTTP as a client: one call in progress (TClientWebMethod), the exchange of a request
// envelope for a reply envelope (TSoapClient) and the base of every generated SOAP proxy
// (TSoapHttpClient): BeginInvoke, write header and parameters, Invoke, read results, EndInvoke.
// The post itself goes through SendSoapHTTPRequest (hosting/SystemInternet.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosting/SystemInternet.h"
#include "serialisation/SystemXML.h"
#include "serialisation/XmlFlatDocument.h"

// How a client treats the scheme of the address it is given.
enum TSoapClientSSLMode { smSSLRequired, smSSLDefault, smSSLDisabled };

// The address after the SSL mode: smSSLRequired turns a leading "http:" into "https:",
// smSSLDisabled a leading "https:" into "http:" (both prefixes compared case-insensitively);
// smSSLDefault keeps it.
std::string ApplySoapClientSSLMode(std::string_view AUrl, TSoapClientSSLMode AMode);

// One call in progress: the address, the action, the two envelopes (owned) and the style.
class TClientWebMethod : public TSerializable {
 public:
  // ARequestName and AReplyName are message names, possibly followed by a blank and attribute
  // text (`Op xmlns="http://tempuri.org/"`).
  TClientWebMethod(std::string AServiceURL, std::string_view ARequestName, std::string_view AReplyName);

  std::string ServiceURL;
  std::string SoapAction;
  // When not empty, the request text sent as it is instead of Request's text (a proxy that
  // formats the same envelope for every call keeps it ready).
  std::string PreparedRequest;
  std::unique_ptr<TSoapDocument> Request;
  std::unique_ptr<TSoapDocument> Reply;
  TSoapSSLVersion SSLVersion = lvSSLv3;

  TSOAPStyle GetProperty_SoapStyle() const { return fSoapStyle; }
  // Sets the style of both envelopes.
  void SetProperty_SoapStyle(TSOAPStyle AStyle);

 private:
  TSOAPStyle fSoapStyle = ssRPC;
};

// Exchanges the current request envelope for a reply envelope. Not thread-safe: one call at a
// time, on one thread.
class TSoapClient {
 public:
  TSoapClient() = default;
  virtual ~TSoapClient() = default;
  TSoapClient(const TSoapClient&) = delete;
  TSoapClient& operator=(const TSoapClient&) = delete;

  // Posts Request's text and parses a reply that starts with "<?xml" or "<soap" (case-sensitive)
  // into Reply. True for a status of 200..299, and for a 500 whose reply holds a non-empty fault
  // string. A failed exchange is logged with the address and its cause (the transport's reason,
  // or the status line); a post that raises fails with AReplyCode 0; a reply that is not
  // well-formed XML raises EXMLParseError. The "SOAP:" progress lines go to the debug output
  // channel (XMLDebugOutput), composed only when that channel is on.
  bool Execute(const std::string& AServiceURL, const std::string& ASoapAction, int& AReplyCode);

  TSoapDocument* Request = nullptr;  // the current envelopes; not owned
  TSoapDocument* Reply = nullptr;
  TSoapSSLVersion SSLVersion = lvSSLv3;

 protected:
  // Execute with two choices: ARequestText, when not empty, is sent instead of Request's text;
  // with AFlatReply, a reply in the plain form (serialisation/PlainXmlScan.h) is read into it and
  // Reply stays empty, any other reply goes into Reply as always (AFlatReply then has no root).
  bool Exchange(const std::string& AServiceURL, const std::string& ASoapAction, int& AReplyCode,
                const std::string& ARequestText, TXMLFlatDocument* AFlatReply);
};

// Base of the generated SOAP proxies. A proxy performs one call at a time:
//   BeginInvoke(...); write into GetProperty_RequestHeader()/GetProperty_RequestBody();
//   Invoke(); read from GetProperty_ReplyBody(); EndInvoke()  (always; see TSoapInvocation).
// After a successful exchange the fault fields hold the reply's fault texts ("" without a fault);
// they keep these values until the next successful exchange.
class TSoapHttpClient : public TSoapClient {
 public:
  TSoapHttpClient() = default;
  ~TSoapHttpClient() override;

  // Prepares one call: the address is FUrl when set, else AServiceURL, rewritten by SSLMode; the
  // call's envelopes become Request and Reply.
  void BeginInvoke(const std::string& AServiceURL, std::string_view ARequestName, TSOAPStyle ASoapStyle,
                   const std::string& ASoapAction, std::string_view AReplyName);
  // The request's header element and message element (created on first use).
  TXMLElement* GetProperty_RequestHeader();
  TXMLElement* GetProperty_RequestBody();
  // Performs the call. A failed exchange calls ReportSoapError and raises EVLDException (code 0,
  // llError) "SOAP error in <action> : unable to connect to server with code <code>" (the
  // address and the cause are in the log only).
  void Invoke();
  // The reply's message element (an empty one when the reply did not carry it).
  TXMLElement* GetProperty_ReplyBody();
  // The reply's message element to read results from: what GetProperty_ReplyBody reads, without
  // building the element tree when the reply was in the plain form (the common case). Valid
  // until the next Invoke or EndInvoke.
  TSerializer& ReplyMessage();
  // Frees the call (both envelopes) and clears Method, Request and Reply.
  void EndInvoke();

  // Records handed out to the proxy's caller: the client owns them and frees them with itself,
  // unless the caller takes one back first (UnRegisterObject) or frees it early (FreeObject).
  TSerializable* RegisterObject(std::unique_ptr<TSerializable> ARecord);
  template <class T>
  T* RegisterObject(std::unique_ptr<T> ARecord) {
    T* record = ARecord.get();
    RegisterObject(std::unique_ptr<TSerializable>(std::move(ARecord)));
    return record;
  }
  // Hands a registered record back to the caller (null when it is not registered).
  std::unique_ptr<TSerializable> UnRegisterObject(const TSerializable* ARecord);
  template <class T>
  std::unique_ptr<T> TakeObject(T* ARecord) {
    return std::unique_ptr<T>(static_cast<T*>(UnRegisterObject(ARecord).release()));
  }
  // Frees a registered record now.
  void FreeObject(const TSerializable* ARecord) { UnRegisterObject(ARecord); }
  const std::vector<std::unique_ptr<TSerializable>>& GarbageCollector() const { return fGarbageCollector; }

  // Called with the reply code when an exchange failed. Base: nothing.
  virtual void ReportSoapError(int AReplyCode);

  std::unique_ptr<TClientWebMethod> Method;  // the current call, or null
  std::string FUrl;                          // overrides the proxy's built-in address when set
  std::string FFaultCode, FFaultActor, FFaultString, FFaultDetail, FErrorCode, FErrorMessage;
  TSoapClientSSLMode SSLMode = smSSLDefault;

 private:
  void TakeFaultFields();
  std::vector<std::unique_ptr<TSerializable>> fGarbageCollector;
  // The last reply when it was in the plain form; Reply is then filled from its text only when
  // GetProperty_ReplyBody asks for the tree.
  TXMLFlatDocument fFlatReply;
  bool fReplyTreeBuilt = false;
  std::optional<TXMLFlatReader> fReplyReader;
};

// Ends the client's current call when the scope is left, also by an exception.
class TSoapInvocation {
 public:
  explicit TSoapInvocation(TSoapHttpClient& AClient) : fClient(AClient) {}
  ~TSoapInvocation() { fClient.EndInvoke(); }
  TSoapInvocation(const TSoapInvocation&) = delete;
  TSoapInvocation& operator=(const TSoapInvocation&) = delete;

 private:
  TSoapHttpClient& fClient;
};
