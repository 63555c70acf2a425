/*
 * Sends one SOAP request and reads its reply into either a flat document or the element tree.
 * Fault lookups are written once as templates over a view (TTreeView or TFlatView), so the same
 * code reads both forms. Exchange builds or takes the request text, refuses characters XML
 * forbids, posts it through SendSoapHTTPRequest and parses a reply that looks like XML.
 * TSoapHttpClient runs one call at a time in this order: BeginInvoke creates the method and its
 * envelopes, Invoke exchanges into fFlatReply and copies the fault fields, ReplyMessage or
 * GetProperty_ReplyBody read results, and EndInvoke frees the call.
 */
#include "hosting/SoapClient.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "diagnostics/SystemExceptions.h"
#include "diagnostics/SystemLog.h"
#include "runtime/SafeText.h"
#include "runtime/StringUtils.h"

namespace {

// A reply's element tree, for the fault lookups below.
struct TTreeView {
  using TNode = const TXMLElement*;
  const TXMLElement& Root;
  // A null parent gives null, so a chain of lookups through a missing element ends in null, and
  // Data then gives an empty string.
  TNode Child(TNode AParent, std::string_view AName) const {
    return AParent == nullptr ? nullptr : AParent->GetProperty_Children(AName);
  }
  std::string Data(TNode ANode) const { return ANode == nullptr ? std::string() : ANode->Getproperty_ElementData(); }
  bool Exists(TNode ANode) const { return ANode != nullptr; }
};

// A reply read into a flat document, for the same lookups.
struct TFlatView {
  using TNode = TXMLFlatDocument::TIndex;
  const TXMLFlatDocument& Document;
  TNode Child(TNode AParent, std::string_view AName) const { return Document.Child(AParent, AName); }
  std::string Data(TNode ANode) const { return std::string(Document.Data(ANode)); }
  bool Exists(TNode ANode) const { return ANode != TXMLFlatDocument::cNoElement; }
};

// The first child of AParent named AUpper or ALower (without prefix), or none; never creates.
template <class TView>
typename TView::TNode FindEither(const TView& AView, typename TView::TNode AParent, std::string_view AUpper,
                                 std::string_view ALower) {
  // The first name wins: a parent holding both "Fault" and "fault" yields "Fault"; the lower-case
  // name is asked only when the first is missing.
  const typename TView::TNode found = AView.Child(AParent, AUpper);
  return AView.Exists(found) ? found : AView.Child(AParent, ALower);
}

// The reply's fault element, looked up without adding anything to the reply.
template <class TView>
typename TView::TNode FindFault(const TView& AView, typename TView::TNode ARoot) {
  return FindEither(AView, AView.Child(ARoot, "Body"), "Fault", "fault");
}

template <class TView>
std::string FaultText(const TView& AView, typename TView::TNode AFault, std::string_view AUpper, std::string_view ALower) {
  return AView.Data(FindEither(AView, AFault, AUpper, ALower));
}

// The fault fields of a reply (all empty without a fault).
struct TFaultFields {
  std::string Code, Actor, String, Detail, ErrorCode, ErrorMessage;
};

template <class TView>
TFaultFields ReadFaultFields(const TView& AView, typename TView::TNode ARoot) {
  const typename TView::TNode fault = FindFault(AView, ARoot);
  // Only the detail element has both spellings tried; ErrorCode and ErrorMessage beneath it are
  // looked up by these exact names alone.
  const typename TView::TNode detail = FindEither(AView, fault, "FaultDetail", "faultdetail");
  return {FaultText(AView, fault, "FaultCode", "faultcode"),       FaultText(AView, fault, "FaultActor", "faultactor"),
          FaultText(AView, fault, "FaultString", "faultstring"),   AView.Data(detail),
          AView.Data(AView.Child(detail, "ErrorCode")),            AView.Data(AView.Child(detail, "ErrorMessage"))};
}

// The fault string of a reply: from the flat document when it holds the reply, else the tree.
std::string ReplyFaultString(const TXMLFlatDocument* AFlat, const TSoapDocument& AReply) {
  // Root is cNoElement when the reply was not in the plain form or failed to parse; the reply then
  // went into the tree.
  if (AFlat != nullptr && AFlat->Root() != TXMLFlatDocument::cNoElement) {
    const TFlatView view{*AFlat};
    return FaultText(view, FindFault(view, AFlat->Root()), "FaultString", "faultstring");
  }
  const TTreeView view{AReply};
  return FaultText(view, FindFault(view, &AReply), "FaultString", "faultstring");
}

bool IsSuccessStatus(int ACode) { return ACode >= 200 && ACode <= 299; }

// The name of the element whose text or tag holds AOffset: the last tag opened before it.
std::string EnclosingElementName(std::string_view AText, size_t AOffset) {
  // Example: in "<a><pwd>x\x01" with AOffset 9, the search finds '<' at 3, the tag text is
  // "pwd>x", and the name is "pwd"; a prefixed "ns:pwd" also gives "pwd".
  size_t open = AText.rfind('<', AOffset);
  // Closing tags are stepped over so that text after "</x>" is charged to the last opened element;
  // the search stops at position 0.
  while (open != std::string_view::npos && open + 1 < AText.size() && AText[open + 1] == '/')
    open = open == 0 ? std::string_view::npos : AText.rfind('<', open - 1);
  if (open == std::string_view::npos) return {};
  const std::string_view tag = AText.substr(open + 1, AOffset - open - 1);
  const std::string_view name = tag.substr(0, std::min(tag.find_first_of(" \t\r\n/>"), tag.size()));
  return std::string(name.substr(name.find(':') == std::string_view::npos ? 0 : name.find(':') + 1));
}

// A request that holds a character XML 1.0 does not allow is refused before it is sent: the
// receiver would refuse it anyway, quoting the offending line (a password, say) in its fault.
// The error names the element and the character, never the text around it.
void RefuseCharactersXmlForbids(std::string_view ARequestText) {
  const std::optional<TForbiddenXmlCharacter> found = FindForbiddenXmlCharacter(ARequestText);
  if (!found) return;
  const std::string element = LogSafeText(EnclosingElementName(ARequestText, found->Offset));
  char character[16];
  // A byte that is not valid UTF-8 is shown as that byte; otherwise the code point is shown. Only
  // the character goes into the message, never the text around it.
  if (found->NotUtf8)
    std::snprintf(character, sizeof character, "byte 0x%02X", static_cast<unsigned>(found->CodePoint));
  else
    std::snprintf(character, sizeof character, "U+%04X", static_cast<unsigned>(found->CodePoint));
  RaiseClientError("Invalid value for \"%s\": it holds a character XML does not allow (%s)",
                   {element, std::string(character)}, 101, llDebug);
}

// The "SOAP:" progress lines of one exchange: composed only when the debug output channel is on.
class TSoapProgress {
 public:
  template <class TCompose>
  void Line(TCompose ACompose) const {
    // The lambda runs only when the channel is on, so the string is never built otherwise.
    // fEnabled is read once, so all lines of one exchange are either on or off.
    if (fEnabled) XMLDebugOutput(ACompose());
  }

 private:
  const bool fEnabled = DebugOutputEnabled();
};

}  // namespace

std::string ApplySoapClientSSLMode(std::string_view AUrl, TSoapClientSSLMode AMode) {
  if (AMode == smSSLRequired && StartsText("http:", AUrl)) return "https:" + std::string(AUrl.substr(5));
  if (AMode == smSSLDisabled && StartsText("https:", AUrl)) return "http:" + std::string(AUrl.substr(6));
  return std::string(AUrl);
}

// TClientWebMethod

TClientWebMethod::TClientWebMethod(std::string AServiceURL, std::string_view ARequestName, std::string_view AReplyName)
    : ServiceURL(std::move(AServiceURL)),
      Request(std::make_unique<TSoapDocument>(ARequestName)),
      Reply(std::make_unique<TSoapDocument>(AReplyName)) {
  // Requests carry type attributes (xsi:type) on their values.
  Request->Encoded = true;
  // Sets the style on both envelopes as well as on fSoapStyle.
  SetProperty_SoapStyle(ssRPC);
}

void TClientWebMethod::SetProperty_SoapStyle(TSOAPStyle AStyle) {
  fSoapStyle = AStyle;
  Request->SoapStyle = AStyle;
  Reply->SoapStyle = AStyle;
}

// TSoapClient

bool TSoapClient::Execute(const std::string& AServiceURL, const std::string& ASoapAction, int& AReplyCode) {
  return Exchange(AServiceURL, ASoapAction, AReplyCode, {}, nullptr);
}

bool TSoapClient::Exchange(const std::string& AServiceURL, const std::string& ASoapAction, int& AReplyCode,
                           const std::string& ARequestText, TXMLFlatDocument* AFlatReply) {
  std::string builtText;
  // Request's text is built and validated only when no prepared text was given.
  if (ARequestText.empty()) {
    Request->ValidateSoapMessage();
    builtText = Request->Getproperty_Value();
  }
  // Binds to one of the two strings without copying either.
  const std::string& requestText = ARequestText.empty() ? builtText : ARequestText;
  // Runs before the send and before any progress line, so a refused request never leaves the
  // process.
  RefuseCharactersXmlForbids(requestText);
  const TSoapProgress progress;
  progress.Line([&] { return "SOAP: Send request (" + std::to_string(requestText.size()) + " bytes)."; });
  std::string status, replyText;
  bool success = false;
  try {
    AReplyCode = SendSoapHTTPRequest(AServiceURL, ASoapAction, SSLVersion, status, replyText, requestText);
    success = IsSuccessStatus(AReplyCode);
  } catch (const std::exception& E) {
    // The cause and the address are for the log; the caller's error names neither.
    Logger().Error(LogSafeText("The call of " + AServiceURL + " failed: " + E.what()), "TSoapClient.Execute");
    // A post that raises is reported with code 0; the cause went only to the log.
    AReplyCode = 0;
    success = false;
  }
  progress.Line([&] { return "SOAP: Got reply (" + std::to_string(replyText.size()) + " bytes)."; });
  // Cleared on every exchange, so a reply that is not parsed into it leaves Root as cNoElement,
  // and later lookups fall back to Reply.
  if (AFlatReply != nullptr) AFlatReply->Clear();
  // Case-sensitive check; any other reply body, such as an HTML page, is parsed into neither form.
  if (replyText.starts_with("<?xml") || replyText.starts_with("<soap")) {
    const auto started = std::chrono::steady_clock::now();
    // A reply not in the plain form is read into the tree as every reply was.
    if (AFlatReply == nullptr)
      Reply->Setproperty_Value(replyText);
    else if (!AFlatReply->Parse(std::move(replyText)))
      Reply->Setproperty_Value(AFlatReply->Text());
    // A 500 that carries a fault string counts as success, so Invoke does not raise and the caller
    // reads the fault fields instead.
    if (AReplyCode == 500 && !ReplyFaultString(AFlatReply, *Reply).empty()) success = true;
    progress.Line([&] {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      return "SOAP: XML processed . (" + std::to_string(elapsed.count()) + " msecs).";
    });
  }
  if (!success) {
    Logger().Debug(LogSafeText("SOAP: Error (" + std::to_string(AReplyCode) + " " + status + ")."));
    // Code 0 was already logged in the catch above; only a failure that got a status is logged
    // here.
    if (AReplyCode != 0)
      Logger().Error(LogSafeText("The call of " + AServiceURL + " failed: it answered \"" + status + "\""),
                     "TSoapClient.Execute");
  }
  return success;
}

// TSoapHttpClient

TSoapHttpClient::~TSoapHttpClient() = default;

void TSoapHttpClient::BeginInvoke(const std::string& AServiceURL, std::string_view ARequestName, TSOAPStyle ASoapStyle,
                                  const std::string& ASoapAction, std::string_view AReplyName) {
  const std::string url = ApplySoapClientSSLMode(FUrl.empty() ? AServiceURL : FUrl, SSLMode);
  Method = std::make_unique<TClientWebMethod>(url, ARequestName, AReplyName);
  // The old flat reply and the reader over it are dropped before the new call begins.
  fFlatReply.Clear();
  fReplyReader.reset();
  Method->SoapAction = ASoapAction;
  Method->SSLVersion = SSLVersion;
  Method->SetProperty_SoapStyle(ASoapStyle);
  // Non-owning pointers into Method's envelopes; they stay valid until EndInvoke or the next
  // BeginInvoke.
  Request = Method->Request.get();
  Reply = Method->Reply.get();
}

TXMLElement* TSoapHttpClient::GetProperty_RequestHeader() { return Request ? Request->SoapHeader() : nullptr; }

TXMLElement* TSoapHttpClient::GetProperty_RequestBody() { return Request ? Request->SoapMessage() : nullptr; }

TXMLElement* TSoapHttpClient::GetProperty_ReplyBody() {
  if (Reply == nullptr) return nullptr;
  // The tree is built from the flat text at most once per Invoke; Invoke resets fReplyTreeBuilt.
  if (fFlatReply.Root() != TXMLFlatDocument::cNoElement && !fReplyTreeBuilt) {
    Reply->Setproperty_Value(fFlatReply.Text());
    fReplyTreeBuilt = true;
  }
  return Reply->SoapMessage();
}

TSerializer& TSoapHttpClient::ReplyMessage() {
  if (fFlatReply.Root() == TXMLFlatDocument::cNoElement) return *GetProperty_ReplyBody();
  // As TSoapDocument::SoapMessage finds it; a missing element reads as an empty one.
  TXMLFlatDocument::TIndex message = fFlatReply.Child(fFlatReply.Root(), "Body");
  // Example: SoapBodyName "ns:GetQuoteResponse xmlns:ns=…" gives name "ns:GetQuoteResponse" and
  // local "GetQuoteResponse". The document style stays at Body.
  const std::string_view bodyName = Reply->SoapBodyName;
  const std::string_view name = bodyName.substr(0, bodyName.find(' '));
  const std::string_view local = name.substr(name.find(':') == std::string_view::npos ? 0 : name.find(':') + 1);
  if (Reply->SoapStyle != ssDocument && !local.empty()) message = fFlatReply.Child(message, local);
  // Replaces any earlier reader; the reference stays valid until fReplyReader is reset.
  fReplyReader.emplace(fFlatReply, message);
  return *fReplyReader;
}

void TSoapHttpClient::Invoke() {
  int replyCode = 0;
  // Both are reset before Exchange clears fFlatReply, which the reader points into.
  fReplyReader.reset();
  fReplyTreeBuilt = false;
  // Needs BeginInvoke first, because Method is dereferenced here.
  if (!Exchange(Method->ServiceURL, Method->SoapAction, replyCode, Method->PreparedRequest, &fFlatReply)) {
    ReportSoapError(replyCode);
    Logger().Debug("SOAP error : unable to connect to server.");
    // The service's address stays out of the text: it reaches the caller.
    RaiseError("SOAP error in %s : unable to connect to server with code %d", {Method->SoapAction, replyCode}, 0,
               llError);
  }
  // Reached only on success, since a failed exchange raised above; on failure the fault fields
  // keep their previous values.
  TakeFaultFields();
}

void TSoapHttpClient::TakeFaultFields() {
  TFaultFields fields;
  // The flat document is preferred whenever it holds the reply; the tree is read otherwise.
  if (fFlatReply.Root() != TXMLFlatDocument::cNoElement)
    fields = ReadFaultFields(TFlatView{fFlatReply}, fFlatReply.Root());
  else
    fields = ReadFaultFields(TTreeView{*Reply}, static_cast<const TXMLElement*>(Reply));
  FFaultCode = std::move(fields.Code);
  FFaultActor = std::move(fields.Actor);
  FFaultString = std::move(fields.String);
  FFaultDetail = std::move(fields.Detail);
  FErrorCode = std::move(fields.ErrorCode);
  FErrorMessage = std::move(fields.ErrorMessage);
}

void TSoapHttpClient::EndInvoke() {
  // The pointers are cleared and the reader is dropped before the objects they refer to are freed.
  Request = nullptr;
  Reply = nullptr;
  fReplyReader.reset();
  fFlatReply.Clear();
  Method.reset();
}

TSerializable* TSoapHttpClient::RegisterObject(std::unique_ptr<TSerializable> ARecord) {
  TSerializable* record = ARecord.get();
  // A null record is not stored and null is returned.
  if (record != nullptr) fGarbageCollector.push_back(std::move(ARecord));
  return record;
}

std::unique_ptr<TSerializable> TSoapHttpClient::UnRegisterObject(const TSerializable* ARecord) {
  auto found = std::find_if(fGarbageCollector.begin(), fGarbageCollector.end(),
                            [ARecord](const std::unique_ptr<TSerializable>& AItem) { return AItem.get() == ARecord; });
  // An unknown pointer gives null; a found record leaves the list and its ownership passes to the
  // caller.
  if (found == fGarbageCollector.end()) return nullptr;
  std::unique_ptr<TSerializable> record = std::move(*found);
  fGarbageCollector.erase(found);
  return record;
}

// Invoke calls this before raising; the code is 0 when the post itself raised.
void TSoapHttpClient::ReportSoapError(int /*AReplyCode*/) {}
