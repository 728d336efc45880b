// Windows form: the system's per-user data protection (CryptProtectData), so
// only the same account on the same machine can read the secret back.
#include "platform/data_protection.h"

#include <windows.h>
// After windows.h, which it builds on.
#include <wincrypt.h>

#include <vector>

namespace zc::platform {
namespace {

// Its own tag: a value the other build wrote is not ours and reads as clear
// text, as does any value without a tag.
constexpr std::string_view kPrefix = "zw1:";
// The protected texts are short passwords; anything longer is not ours.
constexpr size_t kMaxText = 4096;

// Binds the blobs to this library: another program of the same account that
// calls the same facility without it cannot open them.
constexpr char kEntropy[] = "zelkora-conn remembered password";

DATA_BLOB blob_of(const void* data, size_t size) {
  DATA_BLOB b;
  b.cbData = static_cast<DWORD>(size);
  b.pbData = static_cast<BYTE*>(const_cast<void*>(data));
  return b;
}

struct LocalBlob {
  DATA_BLOB blob{0, nullptr};
  ~LocalBlob() {
    if (blob.pbData) {
      SecureZeroMemory(blob.pbData, blob.cbData);
      LocalFree(blob.pbData);
    }
  }
};

}  // namespace

std::optional<std::string> protect_for_user(std::string_view secret) {
  if (secret.size() > kMaxText) return std::nullopt;
  DATA_BLOB in = blob_of(secret.data(), secret.size());
  DATA_BLOB entropy = blob_of(kEntropy, sizeof kEntropy - 1);
  LocalBlob out;
  if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        &out.blob))
    return std::nullopt;
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD chars = 0;
  if (!CryptBinaryToStringA(out.blob.pbData, out.blob.cbData, flags, nullptr, &chars) || chars == 0)
    return std::nullopt;
  std::string text(chars, '\0');
  if (!CryptBinaryToStringA(out.blob.pbData, out.blob.cbData, flags, text.data(), &chars))
    return std::nullopt;
  text.resize(chars);  // without the terminating NUL
  while (!text.empty() && (text.back() == '\0' || text.back() == '\r' || text.back() == '\n'))
    text.pop_back();
  return std::string(kPrefix) + text;
}

std::optional<std::string> unprotect_for_user(std::string_view text) {
  if (text.size() <= kPrefix.size() || text.size() > kMaxText ||
      text.substr(0, kPrefix.size()) != kPrefix)
    return std::nullopt;
  const std::string encoded(text.substr(kPrefix.size()));
  for (char c : encoded) {
    const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!base64) return std::nullopt;
  }
  DWORD size = 0;
  if (!CryptStringToBinaryA(encoded.c_str(), static_cast<DWORD>(encoded.size()),
                            CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr) ||
      size == 0)
    return std::nullopt;
  std::vector<BYTE> box(size);
  if (!CryptStringToBinaryA(encoded.c_str(), static_cast<DWORD>(encoded.size()),
                            CRYPT_STRING_BASE64, box.data(), &size, nullptr, nullptr))
    return std::nullopt;
  DATA_BLOB in = blob_of(box.data(), size);
  DATA_BLOB entropy = blob_of(kEntropy, sizeof kEntropy - 1);
  LocalBlob out;
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out.blob))
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

}  // namespace zc::platform
