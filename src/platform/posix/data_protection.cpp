// POSIX form: libsodium's secretbox under a random 32-byte key kept in the
// user's configuration directory, readable by that user only.
#include "platform/data_protection.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zc::platform {
namespace {

constexpr std::string_view kPrefix = "zp1:";
constexpr size_t kKeySize = crypto_secretbox_KEYBYTES;
// The protected texts are short passwords; anything longer is not ours.
constexpr size_t kMaxText = 4096;

using Key = std::array<unsigned char, kKeySize>;

struct KeyWiper {
  Key& key;
  ~KeyWiper() { sodium_memzero(key.data(), key.size()); }
};

// "$XDG_CONFIG_HOME/zelkora", else "$HOME/.config/zelkora"; empty when neither is set.
std::string key_directory(std::string* config_home) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return {};
    base = std::string(home) + "/.config";
  }
  if (config_home) *config_home = base;
  return base + "/zelkora";
}

bool make_private_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool read_key_file(const std::string& path, Key& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == kKeySize &&
            st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
  size_t got = 0;
  while (ok && got < kKeySize) {
    ssize_t n = ::read(fd, key.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    got += n > 0 ? static_cast<size_t>(n) : 0;
  }
  ::close(fd);
  return ok;
}

// A new key is written to a private temporary file and linked into place, so
// two processes that create one at once both end up with the winner's key and
// nobody ever reads a half-written file.
bool create_key_file(const std::string& dir, const std::string& path) {
  std::string tmp = dir + "/.secret.key." + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  Key key;
  KeyWiper wipe{key};
  randombytes_buf(key.data(), key.size());
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(tmp.c_str());
  return ok;
}

bool load_key(Key& key, bool create) {
  if (sodium_init() < 0) return false;
  std::string config_home;
  std::string dir = key_directory(&config_home);
  if (dir.empty()) return false;
  std::string path = dir + "/secret.key";
  if (read_key_file(path, key)) return true;
  if (!create) return false;
  ::mkdir(config_home.c_str(), 0700);  // usually there already
  if (!make_private_directory(dir)) return false;
  return create_key_file(dir, path) && read_key_file(path, key);
}

}  // namespace

std::optional<std::string> protect_for_user(std::string_view secret) {
  if (secret.size() > kMaxText) return std::nullopt;
  Key key;
  KeyWiper wipe{key};
  if (!load_key(key, true)) return std::nullopt;
  std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                 secret.size());
  unsigned char* nonce = box.data();
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), nonce,
                        key.data());
  std::string text(sodium_base64_encoded_len(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), box.data(), box.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the encoder's terminating NUL
  return std::string(kPrefix) + text;
}

std::optional<std::string> unprotect_for_user(std::string_view text) {
  if (text.size() <= kPrefix.size() || text.size() > kMaxText ||
      text.substr(0, kPrefix.size()) != kPrefix)
    return std::nullopt;
  if (sodium_init() < 0) return std::nullopt;
  std::string_view encoded = text.substr(kPrefix.size());
  std::vector<unsigned char> box(encoded.size());
  size_t box_len = 0;
  if (sodium_base642bin(box.data(), box.size(), encoded.data(), encoded.size(), nullptr, &box_len,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      box_len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return std::nullopt;
  Key key;
  KeyWiper wipe{key};
  if (!load_key(key, false)) return std::nullopt;
  const unsigned char* nonce = box.data();
  const size_t cipher_len = box_len - crypto_secretbox_NONCEBYTES;
  std::string secret(cipher_len - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(secret.data()),
                                 nonce + crypto_secretbox_NONCEBYTES, cipher_len, nonce,
                                 key.data()) != 0)
    return std::nullopt;
  return secret;
}

}  // namespace zc::platform
