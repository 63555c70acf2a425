/*
 * Downloads objects from S3 with requests signed in the "AWS key:signature" HMAC-SHA1 scheme.
 * GetObject builds the encoded resource path and takes the date from Clock(). It signs the verb,
 * the date, the caller's x-amz- headers and the resource with the secret key. It then sends the
 * Date line, the caller's headers and the Authorization line through CurlHttpGet. The outcome is
 * kept in the fError* fields, which a success clears.
 */
#include "cloud/S3.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>

#include "diagnostics/SystemExceptions.h"
#include "hosting/SystemInternet.h"
#include "hosting/UrlCoding.h"
#include "runtime/StringUtils.h"

namespace {

constexpr const char* cDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* cMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string Base64(const unsigned char* AData, size_t ALength) {
  // Four characters for each started 3-byte group. A 20-byte SHA-1 digest gives 4*((20+2)/3) = 28
  // characters, ending in one '='.
  std::string text(4 * ((ALength + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), AData, static_cast<int>(ALength));
  text.resize(static_cast<size_t>(written));
  return text;
}

// Pads 0..9 with a zero, so 7 becomes "07". It is used only for the hour, minute and second.
std::string TwoDigits(int AValue) { return (AValue < 10 ? "0" : "") + std::to_string(AValue); }

}  // namespace

std::string S3DateText(std::chrono::system_clock::time_point AUtcTime) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(AUtcTime);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // The day of the month is not padded (5 stays "5"), while the time fields are (9 becomes "09").
  // The zone is always written as +0000 because gmtime_r yields UTC.
  return std::string(cDayNames[utc.tm_wday]) + ", " + std::to_string(utc.tm_mday) + " " + cMonthNames[utc.tm_mon] +
         " " + std::to_string(utc.tm_year + 1900) + " " + TwoDigits(utc.tm_hour) + ":" + TwoDigits(utc.tm_min) + ":" +
         TwoDigits(utc.tm_sec) + " +0000";
}

std::string S3StringToSign(std::string_view AVerb, std::string_view AContentType, std::string_view ADate,
                           const std::vector<std::string>& ACustomHTTPHeaders, std::string_view AResource) {
  std::string text;
  // The verb, an empty line in the second position, the content type and the date, each on its own
  // line.
  text.append(AVerb).append("\n\n").append(AContentType).append("\n").append(ADate);
  // Only headers starting with "x-amz-" (letter case ignored) are signed, as given and in the
  // caller's order. Other custom headers are sent but not signed.
  for (const std::string& line : ACustomHTTPHeaders)
    if (StartsText("x-amz-", line)) text.append("\n").append(line);
  text.append("\n").append(AResource);
  return text;
}

std::string S3Signature(std::string_view ASecretKey, std::string_view AStringToSign) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // HMAC returns null on failure. On success, length is the digest size, which is 20 bytes for
  // SHA-1.
  if (!HMAC(EVP_sha1(), ASecretKey.data(), static_cast<int>(ASecretKey.size()),
            reinterpret_cast<const unsigned char*>(AStringToSign.data()), AStringToSign.size(), digest, &length))
    throw std::runtime_error("HMAC-SHA1 failed");
  return Base64(digest, length);
}

std::string S3AuthorizationHeader(std::string_view AAccessKey, std::string_view ASecretKey,
                                  std::string_view AStringToSign) {
  return "Authorization: AWS " + std::string(AAccessKey) + ":" + S3Signature(ASecretKey, AStringToSign);
}

std::string TS3Manager::ResourceOf(std::string_view ABucketName, std::string_view AKeyName) {
  // The same encoded path is both signed and appended to the service URL, so the signed resource
  // and the requested one agree.
  return "/" + encodeURIComponent(ABucketName) + "/" + encodeURIComponent(AKeyName);
}

bool TS3Manager::GetObject(const std::string& BucketName, const std::string& KeyName,
                           std::vector<std::string>* MetaData, const std::vector<std::string>& CustomHTTPHeaders,
                           std::string& AStream) {
  const std::string resource = ResourceOf(BucketName, KeyName);
  // One date text feeds both the Date header and the string to sign, and the signature is only
  // valid while the two match.
  const std::string date = S3DateText(Clock());
  std::vector<std::string> headers;
  headers.reserve(CustomHTTPHeaders.size() + 2);
  headers.push_back("Date: " + date);
  headers.insert(headers.end(), CustomHTTPHeaders.begin(), CustomHTTPHeaders.end());
  // The caller's headers are signed rather than the headers vector, so the Date line does not
  // appear twice in the signed text.
  headers.push_back(S3AuthorizationHeader(fAccessKey, fSecretKey, S3StringToSign("GET", "", date, CustomHTTPHeaders, resource)));
  const std::string url = fServiceURL + resource;
  std::string status, body;
  int code = 0;
  bool bodyCut = false;
  try {
    // cMaxErrorBody and bodyCut go to CurlHttpGet for the body limit. On failure, bodyCut is kept
    // as fErrorBodyCut.
    code = CurlHttpGet(url, headers, status, body, MetaData, cMaxErrorBody, &bodyCut);
  } catch (const EHttpTransportError& E) {
    // A transport failure goes to RaiseError at llError with the URL and the error text. Only an
    // HTTP answer reaches the status check below.
    RaiseError("Error calling %s %s", {url, std::string(E.what())}, 0, llError);
  }
  // Any 2xx status counts as success. A 404, for example, stores 404 in fErrorCode and the reason
  // and body in the other error fields, then returns false.
  if (code >= 200 && code < 300) {
    fErrorCode = 0;
    fErrorMessage.clear();
    fErrorReason.clear();
    fErrorBody.clear();
    fErrorBodyCut = false;
    AStream = std::move(body);
    return true;
  }
  fErrorCode = code;
  // Joins the reason and the body with CRLF before both are moved into their own fields. The moves
  // empty status and body, so this line must come first.
  fErrorMessage = status + "\r\n" + body;
  fErrorReason = std::move(status);
  fErrorBody = std::move(body);
  fErrorBodyCut = bodyCut;
  return false;
}
