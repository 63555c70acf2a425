// The host adapter over an extension control block: the host that loaded the library describes
// each request with one block and answers through its callbacks.
#pragma once

#include <string>

#include "hosting/ExtensionControlBlock.h"
#include "hosting/HttpServerImplementation.h"

class TISAPIServerImplementation : public THttpServerImplementation {
 public:
  // The block is borrowed: it must outlive the adapter.
  explicit TISAPIServerImplementation(TExtensionControlBlock& AECB) : FECB(AECB) {}

  int32_t GetProperty_StatusCode() const override;
  void SetProperty_StatusCode(int32_t ACode) override;
  std::string GetProperty_LogData() const override;
  // Copies the text into the block's log field, cut to fit with its terminating zero.
  void SetProperty_LogData(std::string_view AText) override;
  std::string GetProperty_RequestMethod() const override;
  std::string GetProperty_PathInfo() const override;
  std::string GetProperty_QueryString() const override;
  const uint8_t* GetProperty_Buffer() const override;
  uint32_t GetProperty_BufferSize() const override;
  // The server variable "URL"; for an IIS-style host outside a system application the path info
  // replaces it (when it starts with it) or is appended to it.
  std::string GetProperty_URL() override;

  void SendData(const void* ABytes, uint32_t ALength) override;
  // Server variables up to 8191 bytes; longer or unknown ones read as empty.
  std::string GetFieldByName(std::string_view AName) override;
  bool HandlePlugin(const TQuappPlugIn& APlugIn, TRequestResult& AResult) override;
  uint32_t NativeRequestResult(TRequestResult AResult) const override;
  // The header lines are joined by CR LF. An IIS-style host gets the status line and headers
  // written as body bytes; every other host gets the send-response-header service request.
  void SendHeaders(const std::vector<std::string>& AHeaders) override;
  void DisableBuffering() override;
  // Asks the host (cSupportIsConnected); false when it cannot tell.
  bool CallerGone() override;
  // The body: the bytes the block holds, then read-client calls for the rest; one trailing zero
  // byte is dropped.
  const std::string& GetAsText() override;

  TExtensionControlBlock& ECB() const { return FECB; }

 private:
  std::string ReadBody();

  std::string FBuf;
  bool fBodyRead = false;
  TExtensionControlBlock& FECB;
};
