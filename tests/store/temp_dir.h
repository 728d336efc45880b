// A temporary directory for one test, removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zc::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zc-store-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? std::string(made) + "/" : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Ends with "/".
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Points XDG_CONFIG_HOME and HOME at a temporary directory while alive, so
// the key of the protected password never lands in a real user's files.
class ScopedUserHome {
 public:
  ScopedUserHome() : saved_xdg_(get("XDG_CONFIG_HOME")), saved_home_(get("HOME")) {
    ::setenv("XDG_CONFIG_HOME", (dir_.path() + "config").c_str(), 1);
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  ~ScopedUserHome() {
    restore("XDG_CONFIG_HOME", saved_xdg_);
    restore("HOME", saved_home_);
  }
  const std::string& path() const { return dir_.path(); }

 private:
  struct Saved {
    bool set;
    std::string value;
  };
  static Saved get(const char* name) {
    const char* v = std::getenv(name);
    return {v != nullptr, v ? v : ""};
  }
  static void restore(const char* name, const Saved& s) {
    if (s.set) {
      ::setenv(name, s.value.c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  TempDir dir_;
  Saved saved_xdg_, saved_home_;
};

}  // namespace zc::test
