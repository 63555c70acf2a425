// The object-storage client of the cloud deployment: REST requests signed with the storage
// service's signature version 2 (HMAC-SHA1 over a canonical string, Base64), of which the profile
// loader needs only GetObject. The signing steps are free functions so that they can be checked
// against the published examples.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

// The storage service's public endpoint on the HTTP scheme (the default of fServiceURL).
inline constexpr std::string_view cS3PublicEndpoint = "http://s3.amazonaws.com";

// The date of a signed request: "ddd, d mmm yyyy hh:nn:ss +0000" in UTC (the day without a
// leading zero).
std::string S3DateText(std::chrono::system_clock::time_point AUtcTime);
// The string to sign: verb, an empty content-MD5 line, content type, date; then a line per
// custom header line starting with "x-amz-" (letter case ignored), then the resource.
std::string S3StringToSign(std::string_view AVerb, std::string_view AContentType, std::string_view ADate,
                           const std::vector<std::string>& ACustomHTTPHeaders, std::string_view AResource);
// Base64 of HMAC-SHA1(ASecretKey, AStringToSign).
std::string S3Signature(std::string_view ASecretKey, std::string_view AStringToSign);
// "Authorization: AWS <access key>:<signature>".
std::string S3AuthorizationHeader(std::string_view AAccessKey, std::string_view ASecretKey,
                                  std::string_view AStringToSign);

// The fields every storage client has. The keys are secrets: nothing here logs them.
class TS3ManagerAbstract {
 public:
  TS3ManagerAbstract(std::string AAccessKey, std::string ASecretKey, std::string AServiceURL = std::string(cS3PublicEndpoint))
      : fAccessKey(std::move(AAccessKey)), fSecretKey(std::move(ASecretKey)), fServiceURL(std::move(AServiceURL)) {}
  virtual ~TS3ManagerAbstract() = default;

  // The most kept of an error reply's body (the rest is not read): a storage service's error
  // document is a few hundred bytes; anything longer is not one.
  static constexpr size_t cMaxErrorBody = 4096;

  // Reads an object into AStream; true on a 2xx answer. AMetaData, when given, receives the
  // reply's header lines. On any other status ErrorCode() is the status and ErrorMessage() the
  // reason phrase, a line break and the reply body (its first cMaxErrorBody bytes); the two parts
  // are also kept apart (ErrorReason, ErrorBody, ErrorBodyCut). A request that got no answer
  // raises EVLDException "Error calling <url> <failure>" (code 0, llError).
  virtual bool GetObject(const std::string& BucketName, const std::string& KeyName, std::vector<std::string>* MetaData,
                         const std::vector<std::string>& CustomHTTPHeaders, std::string& AStream) = 0;

  int ErrorCode() const { return fErrorCode; }
  const std::string& ErrorMessage() const { return fErrorMessage; }
  const std::string& ErrorReason() const { return fErrorReason; }
  const std::string& ErrorBody() const { return fErrorBody; }
  // True when the error body was longer than what ErrorBody holds.
  bool ErrorBodyCut() const { return fErrorBodyCut; }
  const std::string& ServiceURL() const { return fServiceURL; }

 protected:
  std::string fAccessKey;
  std::string fSecretKey;
  std::string fServiceURL;
  int fErrorCode = 0;
  std::string fErrorMessage;
  std::string fErrorReason;
  std::string fErrorBody;
  bool fErrorBodyCut = false;
};

class TS3Manager : public TS3ManagerAbstract {
 public:
  using TClock = std::chrono::system_clock::time_point (*)();

  using TS3ManagerAbstract::TS3ManagerAbstract;

  bool GetObject(const std::string& BucketName, const std::string& KeyName, std::vector<std::string>* MetaData,
                 const std::vector<std::string>& CustomHTTPHeaders, std::string& AStream) override;

  // "/" + URL-encoded bucket + "/" + URL-encoded key.
  static std::string ResourceOf(std::string_view ABucketName, std::string_view AKeyName);

  // The clock the request date is taken from (tests fix it).
  TClock Clock = &std::chrono::system_clock::now;
};
