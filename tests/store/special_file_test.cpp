// A FIFO, or a link to one, where the store expects one of its files: reading
// must neither block (the store's lock, and for zelkora.ini the machine-wide
// mutex, is held meanwhile) nor count as an empty file that a save may then
// overwrite; writing must refuse it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "platform/file.h"
#include "store/ini_file.h"
#include "temp_dir.h"

namespace zc::store {
namespace {

using test::TempDir;

struct SpecialCase {
  const char* name;
  bool via_link;
};

class SpecialFile : public ::testing::TestWithParam<SpecialCase> {
 protected:
  void SetUp() override {
    fifo_ = dir_.file("pipe");
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    path_ = fifo_;
    if (GetParam().via_link) {
      path_ = dir_.file("zelkora.ini");
      ASSERT_EQ(::symlink(fifo_.c_str(), path_.c_str()), 0);
    }
  }

  // Runs f with a bound: should it block in the open, a writer opening the
  // FIFO releases it, so the test fails instead of hanging.
  template <typename F>
  auto bounded(F f) {
    auto done = std::async(std::launch::async, f);
    if (done.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
      ADD_FAILURE() << "blocked on the FIFO";
      const int fd = ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    return done.get();
  }

  TempDir dir_;
  std::string fifo_, path_;
};

TEST_P(SpecialFile, ReadFailsWithoutBlockingAndTheDocumentIsNotSaved) {
  std::string out = "x";
  EXPECT_EQ(bounded([&] { return platform::read_file(path_, out, 1 << 20); }),
            platform::ReadResult::kFailed);
  EXPECT_TRUE(out.empty());
  CIniFile doc(path_);
  EXPECT_FALSE(bounded([&] { return doc.load(); }));
  doc.put_string("info", "oem", "Y");
  EXPECT_FALSE(bounded([&] { return doc.save(); }));
}

TEST_P(SpecialFile, WriteRefusesItEvenWithAReaderPresent) {
  EXPECT_FALSE(bounded([&] { return platform::write_file(path_, "abc", 3); }));
  const int reader = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(bounded([&] { return platform::write_file(path_, "abc", 3); }));
  char buf[8];
  EXPECT_LE(::read(reader, buf, sizeof buf), 0);  // nothing reached the FIFO
  ::close(reader);
  struct stat st {};
  ASSERT_EQ(::lstat(fifo_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Store, SpecialFile,
                         ::testing::Values(SpecialCase{"fifo", false},
                                           SpecialCase{"link_to_fifo", true}),
                         [](const auto& p) { return std::string(p.param.name); });

// Regular files still read and write as before, including the empty one.
TEST(StoreFiles, RegularFilesReadAndWriteWhole) {
  TempDir dir;
  const std::string path = dir.file("a.ini");
  ASSERT_TRUE(platform::write_file(path, "0123456789", 10));
  ASSERT_TRUE(platform::write_file(path, "abc", 3));  // shorter: truncated
  std::string out;
  EXPECT_EQ(platform::read_file(path, out, 100), platform::ReadResult::kOk);
  EXPECT_EQ(out, "abc");
  EXPECT_EQ(platform::read_file(path, out, 2), platform::ReadResult::kFailed);
  ASSERT_TRUE(platform::write_file(path, "", 0));
  EXPECT_EQ(platform::read_file(path, out, 100), platform::ReadResult::kOk);
  EXPECT_EQ(out, "");
  EXPECT_EQ(platform::read_file(dir.file("missing"), out, 100), platform::ReadResult::kCannotOpen);
  EXPECT_EQ(platform::read_file(dir.path(), out, 100), platform::ReadResult::kFailed);
}

}  // namespace
}  // namespace zc::store
