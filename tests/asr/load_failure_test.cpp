// Every refusal of the engine, seen from outside a process that loads the
// model: the report as the last line of standard error, nothing on standard
// output, status 1. Runs the exit-guard probe and the program itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "unique_fd.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;  // the exit status, or -1 when ended by a signal
  std::string out;
  std::string err;
};

std::string contents(const UniqueFd& file) {
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  for (ssize_t n; (n = ::pread(file.get(), buffer, sizeof buffer, offset)) > 0; offset += n) {
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// Runs argv in dir with standard output and error in memory files, so neither
// can fill up while the other is read.
Outcome run(const std::vector<std::string>& args, const std::string& dir) {
  UniqueFd out(::memfd_create("stdout", MFD_CLOEXEC));
  UniqueFd err(::memfd_create("stderr", MFD_CLOEXEC));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.get(), STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Outcome outcome;
  if (spawned != 0) return outcome;
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wait_status)) outcome.status = WEXITSTATUS(wait_status);
  outcome.out = contents(out);
  outcome.err = contents(err);
  return outcome;
}

std::string last_line(const std::string& text) {
  if (text.empty() || text.back() != '\n') return "(no final line feed) " + text;
  const size_t start = text.rfind('\n', text.size() - 2);
  return text.substr(start == std::string::npos ? 0 : start + 1);
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Model directories the engine refuses, each in its own way, below one
// temporary folder that the processes run in, so the directory texts are
// relative and typed in more than one form.
class LoadFailureTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "load-failure-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    const std::string foreign = read_file(FOREIGN_ONNX);
    const auto model = [&foreign](const char* name, const std::string& encoder) {
      const fs::path dir = root_ / name;
      fs::create_directory(dir);
      write_file(dir / "tokens.txt", "a 0\nb 1\n<blk> 2\n");
      if (!encoder.empty()) write_file(dir / "encoder.int8.onnx", encoder);
      write_file(dir / "decoder.onnx", foreign);
      write_file(dir / "joiner.fp16.onnx", foreign);
    };
    fs::create_directory(root_ / "empty");
    model("no-encoder", "");
    model("garbage", "this is not an ONNX file\n");
    model("truncated", foreign.substr(0, foreign.size() / 2));
    model("foreign", foreign);
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  struct Case {
    const char* name;
    const char* dir;  // as typed, relative to the temporary folder
  };
  static constexpr Case kCases[] = {
      {"directory that does not exist", "absent"},
      {"empty directory", "empty/"},
      {"no encoder file", "./no-encoder"},
      {"encoder that is not ONNX", "garbage"},
      {"truncated encoder", "truncated/"},
      {"ONNX network of another model family", "foreign"},
  };

  void expect_load_error(const std::vector<std::string>& args_before_dir,
                         const std::vector<std::string>& args_after_dir) {
    ASSERT_FALSE(read_file(FOREIGN_ONNX).empty()) << "no ONNX fixture at " << FOREIGN_ONNX;
    for (const Case& c : kCases) {
      std::vector<std::string> args = args_before_dir;
      args.push_back(c.dir);
      args.insert(args.end(), args_after_dir.begin(), args_after_dir.end());
      const Outcome outcome = run(args, root_.string());
      EXPECT_EQ(outcome.status, 1) << c.name << "\n" << outcome.err;
      EXPECT_EQ(outcome.out, "") << c.name;
      EXPECT_EQ(last_line(outcome.err),
                std::string("error: failed to load model from ") + c.dir + "\n")
          << c.name;
    }
  }

  static fs::path root_;
};

fs::path LoadFailureTest::root_;

TEST_F(LoadFailureTest, GuardedLoadReportsEveryRefusal) {
  expect_load_error({EXIT_GUARD_PROBE, "load"}, {});
}

// Passes once the driver creates the recognizer under the guard.
TEST_F(LoadFailureTest, ProgramReportsEveryRefusal) {
  expect_load_error({WORKER_BINARY, "--model"}, {"--ffmpeg", "ffmpeg", "any.wav"});
}

// Once the guard is gone, _Exit is the C library's again.
TEST(EngineExitGuard, DisarmedExitKeepsItsStatus) {
  const Outcome exited = run({EXIT_GUARD_PROBE, "exit", "7"}, "/");
  EXPECT_EQ(exited.status, 7);
  EXPECT_EQ(exited.out, "");
  EXPECT_EQ(exited.err, "");
}

}  // namespace
