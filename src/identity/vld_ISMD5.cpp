/*
 * Computes MD5 digests of text through OpenSSL's EVP interface and renders them as lowercase
 * hexadecimal, with MD5DigestHex chaining the two steps.
 */
#include "identity/vld_ISMD5.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace {
struct TDigestContextDeleter {
  void operator()(EVP_MD_CTX* AContext) const { EVP_MD_CTX_free(AContext); }
};
}  // namespace

TMD5Digest MD5String(std::string_view AText) {
  // The unique_ptr frees the context on every exit, including the throw below.
  std::unique_ptr<EVP_MD_CTX, TDigestContextDeleter> context(EVP_MD_CTX_new());
  TMD5Digest digest{};
  unsigned int length = 0;
  // A null context, any failing EVP step, or a length other than 16 raises instead of returning a
  // partial digest.
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), AText.data(), AText.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size())
    throw std::runtime_error("MD5 digest failed");
  return digest;
}

std::string MD5Print(const TMD5Digest& ADigest) {
  static constexpr char cHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (const uint8_t byte : ADigest) {
    // High nibble first: byte 0xA7 yields 'a' then '7'.
    text.push_back(cHex[byte >> 4]);
    text.push_back(cHex[byte & 0x0F]);
  }
  return text;
}

std::string MD5DigestHex(std::string_view AText) { return MD5Print(MD5String(AText)); }
