// Every refusal of the engine, seen from outside a process that loads the
// model: the report as the last line of standard error, nothing on standard
// output, status 1. Runs the exit-guard probe and the program itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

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
    root_.emplace("load-failure");
    const fs::path& root = root_->path();
    const std::string foreign = read_file(FOREIGN_ONNX);
    const auto model = [&root, &foreign](const char* name, const std::string& encoder) {
      const fs::path dir = root / name;
      fs::create_directory(dir);
      write_file(dir / "tokens.txt", "a 0\nb 1\n<blk> 2\n");
      if (!encoder.empty()) write_file(dir / "encoder.int8.onnx", encoder);
      write_file(dir / "decoder.onnx", foreign);
      write_file(dir / "joiner.fp16.onnx", foreign);
    };
    fs::create_directory(root / "empty");
    model("no-encoder", "");
    model("garbage", "this is not an ONNX file\n");
    model("truncated", foreign.substr(0, foreign.size() / 2));
    model("foreign", foreign);
  }
  static void TearDownTestSuite() { root_.reset(); }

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
      const ProgramRun outcome = run_program(args, {.dir = root_->path().string()});
      EXPECT_EQ(outcome.exit_status(), 1) << c.name << "\n" << outcome.err;
      EXPECT_EQ(outcome.out, "") << c.name;
      EXPECT_EQ(last_line(outcome.err),
                std::string("error: failed to load model from ") + c.dir + "\n")
          << c.name;
    }
  }

  static std::optional<ScratchDir> root_;
};

std::optional<ScratchDir> LoadFailureTest::root_;

TEST_F(LoadFailureTest, GuardedLoadReportsEveryRefusal) {
  expect_load_error({EXIT_GUARD_PROBE, "load"}, {});
}

// Passes once the driver creates the recognizer under the guard.
TEST_F(LoadFailureTest, ProgramReportsEveryRefusal) {
  expect_load_error({WORKER_BINARY, "--model"}, {"--ffmpeg", "ffmpeg", "any.wav"});
}

// Once the guard is gone, _Exit is the C library's again.
TEST(EngineExitGuard, DisarmedExitKeepsItsStatus) {
  const ProgramRun exited = run_program({EXIT_GUARD_PROBE, "exit", "7"}, {.dir = "/"});
  EXPECT_EQ(exited.exit_status(), 7);
  EXPECT_EQ(exited.out, "");
  EXPECT_EQ(exited.err, "");
}

}  // namespace
