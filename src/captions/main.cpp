#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "caption_options.h"
#include "run_captions.h"

namespace {

constexpr int kBadInput = 1;
constexpr int kUsage = 2;

int report(const RunError& error, int status) {
  write_error_report(error);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away is a write error with its own report, not a
  // silent death by signal.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto options = parse_caption_options(arguments);
  if (!options) {
    report(options.error(), kUsage);
    std::fputs("Try 'worker-captions --help'.\n", stderr);
    return kUsage;
  }
  if (options->help || options->version) {
    const std::string_view text = options->help ? caption_help() : caption_version();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : kBadInput;
  }
  const Status status = run_captions_command(*options);
  return status ? 0 : report(status.error(), kBadInput);
}
