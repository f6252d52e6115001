/*
 * Checks how a model file is picked from a directory and how its path is spelled. A table of cases
 * fills a scratch directory with files, directories and links, then compares the path returned
 * with the expected name. The later tests cover an empty directory text, which needs a change of
 * working directory, and the joining of paths as plain text.
 */
#include "asr/model_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

enum class Kind { kFile, kDirectory, kLinkToFile, kDanglingLink };

struct Entry {
  const char* name;
  Kind kind;
};

void make_entry(const fs::path& dir, const Entry& entry) {
  const fs::path path = dir / entry.name;
  switch (entry.kind) {
    case Kind::kFile:
      std::ofstream(path) << "x";
      break;
    case Kind::kDirectory:
      fs::create_directory(path);
      break;
    case Kind::kLinkToFile:
      // The link text is relative, so it resolves beside the link itself, whatever the working
      // directory is.
      std::ofstream(dir / "target.bin") << "x";
      fs::create_symlink("target.bin", path);
      break;
    case Kind::kDanglingLink:
      fs::create_symlink("nowhere.bin", path);
      break;
  }
}

struct Case {
  const char* name;
  std::vector<Entry> entries;
  const char* network;
  // A bare file name, expected even where no entry qualifies.
  const char* chosen;
};

// In the last case nothing qualifies: decoder.onnx belongs to another network, "encoder" has no
// suffix and the int8 name is a directory. The int8 path is still expected.
const Case kCases[] = {
    {"int8 before fp16",
     {{"encoder.fp16.onnx", Kind::kFile}, {"encoder.int8.onnx", Kind::kFile}},
     "encoder",
     "encoder.int8.onnx"},
    {"fp32 before plain",
     {{"encoder.onnx", Kind::kFile}, {"encoder.fp32.onnx", Kind::kFile}},
     "encoder",
     "encoder.fp32.onnx"},
    {"only plain", {{"decoder.onnx", Kind::kFile}}, "decoder", "decoder.onnx"},
    {"directory passed over",
     {{"encoder.int8.onnx", Kind::kDirectory}, {"encoder.fp16.onnx", Kind::kFile}},
     "encoder",
     "encoder.fp16.onnx"},
    {"link to a file chosen",
     {{"joiner.fp16.onnx", Kind::kLinkToFile}, {"joiner.onnx", Kind::kFile}},
     "joiner",
     "joiner.fp16.onnx"},
    {"dangling link passed over",
     {{"joiner.int8.onnx", Kind::kDanglingLink}, {"joiner.fp32.onnx", Kind::kFile}},
     "joiner",
     "joiner.fp32.onnx"},
    {"no candidate gives the int8 name",
     {{"decoder.onnx", Kind::kFile},
      {"encoder", Kind::kFile},
      {"encoder.int8.onnx", Kind::kDirectory}},
     "encoder",
     "encoder.int8.onnx"},
};

TEST(FindModelFile, ChoosesTheFirstRegularCandidate) {
  for (const Case& c : kCases) {
    // Made anew for each case, so one case's entries cannot be candidates in the next.
    const ScratchDir scratch("model-files");
    const std::string dir = scratch.path().string();
    for (const Entry& entry : c.entries) make_entry(dir, entry);
    const std::string expected = dir + "/" + c.chosen;
    EXPECT_EQ(find_model_file(dir, c.network), expected) << c.name;
    EXPECT_EQ(find_model_file(dir + "/", c.network), expected) << c.name << ", trailing slash";
  }
}

// The working directory is process state: restored whatever the test does.
class InDirectory {
 public:
  // previous_ is read before the body changes directory; if that change throws, there is nothing
  // to restore.
  explicit InDirectory(const std::string& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
  }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;
  ~InDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST(FindModelFile, EmptyDirectoryTextLooksUpBareNames) {
  const ScratchDir dir("model-files");
  make_entry(dir.path(), {"encoder.fp16.onnx", Kind::kFile});
  // Declared after dir, so destroyed first: the process has left the scratch directory before dir
  // goes.
  const InDirectory in(dir.path());
  EXPECT_EQ(find_model_file("", "encoder"), "encoder.fp16.onnx");
  EXPECT_EQ(find_model_file("", "joiner"), "joiner.int8.onnx");
}

TEST(JoinModelPath, NormalisesNothing) {
  struct JoinCase {
    const char* dir;
    const char* joined;
  };
  const JoinCase cases[] = {
      {"", "tokens.txt"},     {"/", "/tokens.txt"},     {"m", "m/tokens.txt"},
      {"m/", "m/tokens.txt"}, {"m//", "m//tokens.txt"}, {"./a/../m", "./a/../m/tokens.txt"},
  };
  // A slash is expected only after a non-empty text that does not end in one: "m" gains one, "m//"
  // keeps its two.
  for (const JoinCase& c : cases) {
    EXPECT_EQ(join_model_path(c.dir, "tokens.txt"), c.joined) << '"' << c.dir << '"';
  }
}

}  // namespace
