#include "asr/model_files.h"

#include <sys/stat.h>

#include <array>

namespace {

// stat follows links, so a link to a regular file counts and a dangling one
// does not; every failure of the query only means "absent".
bool is_regular_file(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string network_path(std::string_view model_dir, std::string_view network,
                         std::string_view suffix) {
  std::string name(network);
  name += suffix;
  return join_model_path(model_dir, name);
}

}  // namespace

std::string join_model_path(std::string_view model_dir, std::string_view file_name) {
  std::string path(model_dir);
  if (!path.empty() && path.back() != '/') path += '/';
  path += file_name;
  return path;
}

std::string find_model_file(std::string_view model_dir, std::string_view network) {
  static constexpr std::array<std::string_view, 4> kSuffixes = {".int8.onnx", ".fp16.onnx",
                                                                ".fp32.onnx", ".onnx"};
  for (std::string_view suffix : kSuffixes) {
    std::string path = network_path(model_dir, network, suffix);
    if (is_regular_file(path)) return path;
  }
  return network_path(model_dir, network, kSuffixes.front());
}
