/*
 * Decodes and encodes URL components and converts text between UTF-8 and a named character set
 * through iconv. decodeURIComponent unescapes first, then converts the UTF-8 bytes to the browser
 * character set. encodeURIComponent converts to UTF-8 first, then escapes the bytes. A UTF-8
 * target or empty text is returned as given; other sets use a per-thread cached iconv descriptor,
 * one for each direction.
 */
#include "hosting/UrlCoding.h"

#include <iconv.h>

#include <cerrno>
#include <memory>

#include "catalog/SystemCatalog.h"
#include "runtime/StringUtils.h"

namespace {

// An empty name counts as UTF-8, so a catalog without a browser character set converts nothing.
bool IsUtf8(std::string_view ACharSet) {
  return ACharSet.empty() || SameText(ACharSet, "utf-8") || SameText(ACharSet, "utf8");
}

// One open iconv descriptor; closed with the object.
class TIconv {
 public:
  TIconv(const std::string& ATo, const std::string& AFrom)
      : fTo(ATo), fFrom(AFrom), fHandle(iconv_open((ATo + "//TRANSLIT").c_str(), AFrom.c_str())) {}
  ~TIconv() {
    if (Valid()) iconv_close(fHandle);
  }
  TIconv(const TIconv&) = delete;
  TIconv& operator=(const TIconv&) = delete;

  // iconv_open returns (iconv_t)-1 when it fails, for example on an unknown set; Convert then
  // hands back the text unchanged.
  bool Valid() const { return fHandle != reinterpret_cast<iconv_t>(-1); }
  bool Converts(std::string_view ATo, std::string_view AFrom) const { return fTo == ATo && fFrom == AFrom; }

  std::string Convert(std::string_view AText) {
    // This clears any shift state left by an earlier call on this cached descriptor.
    iconv(fHandle, nullptr, nullptr, nullptr, nullptr);  // initial shift state
    std::string out(AText.size() + 16, '\0');
    char* in = const_cast<char*>(AText.data());  // iconv does not write through it
    size_t inLeft = AText.size();
    size_t used = 0;
    while (inLeft > 0) {
      // dst is rebuilt from out.data() on each pass because a resize may move the buffer, and used
      // is recomputed from outLeft for the same reason.
      char* dst = out.data() + used;
      size_t outLeft = out.size() - used;
      size_t rc = iconv(fHandle, &in, &inLeft, &dst, &outLeft);
      used = out.size() - outLeft;
      if (rc != static_cast<size_t>(-1)) break;
      if (errno == E2BIG) {
        out.resize(out.size() * 2);
      } else {  // EILSEQ or EINVAL: an invalid or truncated sequence, replaced byte by byte
        // For example, converting UTF-8 "a\xFFb", iconv stops at \xFF. One "?" is written and that
        // byte skipped, and the conversion resumes at "b", giving "a?b".
        if (used == out.size()) out.resize(out.size() * 2);
        out[used++] = '?';
        ++in;
        --inLeft;
      }
    }
    out.resize(used);
    return out;
  }

 private:
  std::string fTo, fFrom;
  iconv_t fHandle;
};

// Each thread keeps the converter it used last, so a request thread opens iconv once per
// direction instead of once per URL parameter.
std::string Convert(std::string_view AText, std::string_view ATo, std::string_view AFrom) {
  // Two slots let a thread alternate directions, decoding then encoding, without reopening. A slot
  // is replaced only when its pair of set names changes.
  thread_local std::unique_ptr<TIconv> toNative, toUtf8;
  std::unique_ptr<TIconv>& slot = IsUtf8(ATo) ? toUtf8 : toNative;
  if (!slot || !slot->Converts(ATo, AFrom)) slot = std::make_unique<TIconv>(std::string(ATo), std::string(AFrom));
  return slot->Valid() ? slot->Convert(AText) : std::string(AText);
}

int HexDigitValue(char AChar) {  // upper case only: a lower-case digit ends an escape
  if (AChar >= '0' && AChar <= '9') return AChar - '0';
  if (AChar >= 'A' && AChar <= 'F') return AChar - 'A' + 10;
  return -1;
}

bool IsUnreserved(unsigned char AChar) {
  if ((AChar >= 'A' && AChar <= 'Z') || (AChar >= 'a' && AChar <= 'z') || (AChar >= '0' && AChar <= '9')) return true;
  switch (AChar) {
    case '-': case '_': case '.': case '!': case '~': case '*': case '\'': case '(': case ')':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string Utf8ToNativeString(std::string_view AText, std::string_view ACharSet) {
  if (IsUtf8(ACharSet) || AText.empty()) return std::string(AText);
  return Convert(AText, ACharSet, "UTF-8");
}

std::string NativeToUtf8String(std::string_view AText, std::string_view ACharSet) {
  if (IsUtf8(ACharSet) || AText.empty()) return std::string(AText);
  return Convert(AText, "UTF-8", ACharSet);
}

std::string Utf8ToNativeString(std::string_view AText) {
  return Utf8ToNativeString(AText, Catalog().QuappBrowserCharSet);
}

std::string NativeToUtf8String(std::string_view AText) {
  return NativeToUtf8String(AText, Catalog().QuappBrowserCharSet);
}

std::string decodeURIComponent(std::string_view AText) {
  std::string out;
  out.reserve(AText.size());
  size_t i = 0;
  while (i < AText.size()) {
    char c = AText[i++];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      int value = 0, digits = 0;
      while (digits < 2 && i < AText.size() && HexDigitValue(AText[i]) >= 0) {
        value = value * 16 + HexDigitValue(AText[i++]);
        ++digits;
      }
      // For example, "%41" gives "A", while "%4g" stops after "4" and gives a blank, after which
      // the loop copies "g"; a "%" at the end of the text also gives a blank.
      out.push_back(digits == 2 ? static_cast<char>(value) : ' ');
    } else {
      out.push_back(c);
    }
  }
  // Conversion comes after unescaping because escapes encode UTF-8 bytes, and one character may
  // span several escapes.
  return Utf8ToNativeString(out);
}

std::string encodeURIComponent(std::string_view AText) {
  static constexpr char cHex[] = "0123456789ABCDEF";
  std::string utf8 = NativeToUtf8String(AText);
  std::string out;
  out.reserve(utf8.size() * 3);
  // The bytes are unsigned so that c >> 4 stays within 0..15. For example, "é" as UTF-8 C3 A9
  // becomes "%C3%A9", and a blank becomes "%20".
  for (unsigned char c : utf8) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(cHex[c >> 4]);
      out.push_back(cHex[c & 0x0F]);
    }
  }
  return out;
}
