// write_file replaces a file in one step: a failure (or a crash) at any step
// of the write leaves the old content, its mode, and no stray temporary.
#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zc::platform {
namespace {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zc-file-XXXXXX").string();
    path_ = std::string(::mkdtemp(tmpl.data())) + "/";
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + name; }
  const std::string& path() const { return path_; }
  // Names in the directory other than `keep`.
  int others(const std::string& keep) const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(path_))
      n += e.path().filename() != keep;
    return n;
  }

 private:
  std::string path_;
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

WriteStep g_failing_step;
bool fail_one_step(WriteStep step) { return step != g_failing_step; }
bool exit_at_rename(WriteStep step) {
  if (step == WriteStep::kRename) ::_exit(0);  // a crash just before the rename
  return true;
}

struct StepCase {
  const char* name;
  WriteStep step;
};

class FailedStep : public ::testing::TestWithParam<StepCase> {
 protected:
  void TearDown() override { set_write_step_hook(nullptr); }
  ScratchDir dir_;
};

TEST_P(FailedStep, LeavesTheOldFileWholeWithItsModeAndNoTemporary) {
  const std::string path = dir_.file("zelkora.ini");
  ASSERT_TRUE(write_file(path, "old=1\n", 6));
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  g_failing_step = GetParam().step;
  set_write_step_hook(fail_one_step);
  const std::string fresh(100000, 'n');
  EXPECT_FALSE(write_file(path, fresh.data(), fresh.size()));
  set_write_step_hook(nullptr);
  // Only a failed directory sync comes after the rename: the new bytes are in place.
  EXPECT_EQ(read_all(path), GetParam().step == WriteStep::kDirectorySync ? fresh : "old=1\n");
  EXPECT_EQ(mode_of(path), 0640u);
  EXPECT_EQ(dir_.others("zelkora.ini"), 0);
}

INSTANTIATE_TEST_SUITE_P(File, FailedStep,
                         ::testing::Values(StepCase{"create", WriteStep::kCreate},
                                           StepCase{"write", WriteStep::kWrite},
                                           StepCase{"sync", WriteStep::kSync},
                                           StepCase{"rename", WriteStep::kRename},
                                           StepCase{"directory_sync", WriteStep::kDirectorySync}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// A writer killed mid-save leaves the old file and a temporary, which the next
// sweep of the directory removes; a live writer's temporary stays.
TEST(FileWrite, AnInterruptedSaveLeavesTheOldFileAndItsTemporaryIsSweptLater) {
  ScratchDir dir;
  const std::string path = dir.file("zelkora.ini");
  ASSERT_TRUE(write_file(path, "old=1\n", 6));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    set_write_step_hook(exit_at_rename);
    write_file(path, "new=2\n", 6);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_all(path), "old=1\n");
  ASSERT_EQ(dir.others("zelkora.ini"), 1);  // the crashed writer's temporary
  const std::string live = path + ".~" + std::to_string(::getpid()) + ".9999" + kTempSuffix;
  std::ofstream(live) << "x";
  remove_leftover_temporaries(dir.path());
  EXPECT_EQ(dir.others("zelkora.ini"), 1);  // only the live writer's
  EXPECT_EQ(read_all(live), "x");
  EXPECT_EQ(read_all(path), "old=1\n");
}

// A replaced file keeps its mode, never with world-write; nothing is widened.
TEST(FileWrite, AReplacedFileKeepsItsModeLessWorldWrite) {
  ScratchDir dir;
  const std::string path = dir.file("a.ini");
  for (const mode_t before : {0600u, 0640u, 0664u, 0666u}) {
    ASSERT_TRUE(write_file(path, "a", 1));
    ASSERT_EQ(::chmod(path.c_str(), before), 0);
    ASSERT_TRUE(write_file(path, "b", 1));
    EXPECT_EQ(mode_of(path), before & ~0002u) << std::oct << before;
    EXPECT_EQ(read_all(path), "b");
  }
}

}  // namespace
}  // namespace zc::platform
