#include "hosting/SoapClient.h"

#include <algorithm>
#include <chrono>

#include "diagnostics/SystemExceptions.h"
#include "diagnostics/SystemLog.h"
#include "runtime/StringUtils.h"

namespace {

// The first child of AParent named AUpper or ALower (without prefix), or null; never creates.
const TXMLElement* FindEither(const TXMLElement* AParent, std::string_view AUpper, std::string_view ALower) {
  if (AParent == nullptr) return nullptr;
  if (const TXMLElement* found = AParent->GetProperty_Children(AUpper)) return found;
  return AParent->GetProperty_Children(ALower);
}

// The reply's fault element, looked up without adding anything to the reply.
const TXMLElement* FindFault(const TSoapDocument& AReply) {
  return FindEither(AReply.GetProperty_Children("Body"), "Fault", "fault");
}

std::string FaultText(const TXMLElement* AFault, std::string_view AUpper, std::string_view ALower) {
  const TXMLElement* element = FindEither(AFault, AUpper, ALower);
  return element ? element->Getproperty_ElementData() : std::string();
}

bool IsSuccessStatus(int ACode) { return ACode >= 200 && ACode <= 299; }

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
  SetProperty_SoapStyle(ssRPC);
}

void TClientWebMethod::SetProperty_SoapStyle(TSOAPStyle AStyle) {
  fSoapStyle = AStyle;
  Request->SoapStyle = AStyle;
  Reply->SoapStyle = AStyle;
}

// TSoapClient

bool TSoapClient::Execute(const std::string& AServiceURL, const std::string& ASoapAction, int& AReplyCode) {
  Request->ValidateSoapMessage();
  const std::string requestText = Request->Getproperty_Value();
  Logger().Debug("SOAP: Send request (" + std::to_string(requestText.size()) + " bytes).");
  std::string status, replyText;
  bool success = false;
  try {
    AReplyCode = SendSoapHTTPRequest(AServiceURL, ASoapAction, SSLVersion, status, replyText, requestText);
    success = IsSuccessStatus(AReplyCode);
  } catch (const std::exception& E) {
    Logger().Error(E.what(), "TSoapClient.Execute");
    AReplyCode = 0;
    success = false;
  }
  Logger().Debug("SOAP: Got reply (" + std::to_string(replyText.size()) + " bytes).");
  if (replyText.starts_with("<?xml") || replyText.starts_with("<soap")) {
    const auto started = std::chrono::steady_clock::now();
    Reply->Setproperty_Value(replyText);
    if (AReplyCode == 500 && !FaultText(FindFault(*Reply), "FaultString", "faultstring").empty()) success = true;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    Logger().Debug("SOAP: XML processed . (" + std::to_string(elapsed.count()) + " msecs).");
  }
  if (!success) Logger().Debug("SOAP: Error (" + std::to_string(AReplyCode) + " " + status + ").");
  return success;
}

// TSoapHttpClient

TSoapHttpClient::~TSoapHttpClient() = default;

void TSoapHttpClient::BeginInvoke(const std::string& AServiceURL, std::string_view ARequestName, TSOAPStyle ASoapStyle,
                                  const std::string& ASoapAction, std::string_view AReplyName) {
  const std::string url = ApplySoapClientSSLMode(FUrl.empty() ? AServiceURL : FUrl, SSLMode);
  Method = std::make_unique<TClientWebMethod>(url, ARequestName, AReplyName);
  Method->SoapAction = ASoapAction;
  Method->SSLVersion = SSLVersion;
  Method->SetProperty_SoapStyle(ASoapStyle);
  Request = Method->Request.get();
  Reply = Method->Reply.get();
}

TXMLElement* TSoapHttpClient::GetProperty_RequestHeader() { return Request ? Request->SoapHeader() : nullptr; }

TXMLElement* TSoapHttpClient::GetProperty_RequestBody() { return Request ? Request->SoapMessage() : nullptr; }

TXMLElement* TSoapHttpClient::GetProperty_ReplyBody() { return Reply ? Reply->SoapMessage() : nullptr; }

void TSoapHttpClient::Invoke() {
  int replyCode = 0;
  if (!Execute(Method->ServiceURL, Method->SoapAction, replyCode)) {
    ReportSoapError(replyCode);
    Logger().Debug("SOAP error : unable to connect to server.");
    RaiseError("SOAP error in %s : unable to connect to server %s with code %d",
               {Method->SoapAction, Method->ServiceURL, replyCode}, 0, llError);
  }
  TakeFaultFields();
}

void TSoapHttpClient::TakeFaultFields() {
  const TXMLElement* fault = FindFault(*Reply);
  FFaultCode = FaultText(fault, "FaultCode", "faultcode");
  FFaultActor = FaultText(fault, "FaultActor", "faultactor");
  FFaultString = FaultText(fault, "FaultString", "faultstring");
  const TXMLElement* detail = FindEither(fault, "FaultDetail", "faultdetail");
  FFaultDetail = detail ? detail->Getproperty_ElementData() : std::string();
  FErrorCode = detail ? detail->GetProperty_ChildData("ErrorCode") : std::string();
  FErrorMessage = detail ? detail->GetProperty_ChildData("ErrorMessage") : std::string();
}

void TSoapHttpClient::EndInvoke() {
  Request = nullptr;
  Reply = nullptr;
  Method.reset();
}

TSerializable* TSoapHttpClient::RegisterObject(std::unique_ptr<TSerializable> ARecord) {
  TSerializable* record = ARecord.get();
  if (record != nullptr) fGarbageCollector.push_back(std::move(ARecord));
  return record;
}

std::unique_ptr<TSerializable> TSoapHttpClient::UnRegisterObject(const TSerializable* ARecord) {
  auto found = std::find_if(fGarbageCollector.begin(), fGarbageCollector.end(),
                            [ARecord](const std::unique_ptr<TSerializable>& AItem) { return AItem.get() == ARecord; });
  if (found == fGarbageCollector.end()) return nullptr;
  std::unique_ptr<TSerializable> record = std::move(*found);
  fGarbageCollector.erase(found);
  return record;
}

void TSoapHttpClient::ReportSoapError(int /*AReplyCode*/) {}
