// A stand-in for ffmpeg in tests. It ignores its arguments and follows the
// script named by FAKE_FFMPEG_SCRIPT, one instruction a line:
//   record PATH          write what the child sees (fake_ffmpeg_script.h reads it)
//   out SIZE HEX         write the bytes to standard output in writes of SIZE,
//                        each taken by the reader before the next is written
//   err HEX              write the bytes to standard error
//   both ROUNDS OUT ERR  ROUNDS times: OUT bytes 0x01 to standard output and
//                        ERR bytes 'e' to standard error, without waiting
//   exit STATUS | signal NUMBER | forever
// The script ends with exit 0 when it names no end.
#include <dirent.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string unhex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    unsigned value = 0;
    std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(98);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Until the reader has taken everything, so that each write arrives as one read.
void wait_until_read(int fd) {
  int pending = 0;
  while (::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) ::usleep(1000);
}

std::string link_target(const std::string& path) {
  char target[4096];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  return n < 0 ? "?" : std::string(target, static_cast<size_t>(n));
}

void record(const std::string& path, int argc, char** argv) {
  std::ostringstream out;
  for (int i = 0; i < argc; ++i) out << "arg " << argv[i] << "\n";
  char cwd[4096];
  out << "cwd " << (::getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
  DIR* fds = ::opendir("/proc/self/fd");
  for (dirent* entry; fds != nullptr && (entry = ::readdir(fds)) != nullptr;) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == std::to_string(::dirfd(fds))) continue;
    out << "fd " << name << " " << link_target("/proc/self/fd/" + name) << "\n";
  }
  if (fds != nullptr) ::closedir(fds);
  struct sigaction pipe_action;
  ::sigaction(SIGPIPE, nullptr, &pipe_action);
  out << "sigpipe " << (pipe_action.sa_handler == SIG_DFL ? "default" : "changed") << "\n";
  out << "pid " << ::getpid() << "\n";
  struct stat input;
  out << "input_exists " << (argc > 8 && ::stat(argv[8], &input) == 0) << "\n";
  std::ofstream(path) << out.str();
}

}  // namespace

int main(int argc, char** argv) {
  const char* script_path = std::getenv("FAKE_FFMPEG_SCRIPT");
  if (script_path == nullptr) {
    std::fputs("fake ffmpeg: FAKE_FFMPEG_SCRIPT is not set\n", stderr);
    return 97;
  }
  std::vector<std::string> lines;
  {
    std::ifstream script(script_path);
    for (std::string line; std::getline(script, line);) lines.push_back(line);
  }
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    if (op == "record") {
      std::string path;
      in >> path;
      record(path, argc, argv);
    } else if (op == "out") {
      size_t size;
      std::string hex;
      in >> size >> hex;
      const std::string bytes = unhex(hex);
      for (size_t i = 0; i < bytes.size(); i += size) {
        write_all(1, bytes.data() + i, std::min(size, bytes.size() - i));
        wait_until_read(1);
      }
    } else if (op == "err") {
      std::string hex;
      in >> hex;
      const std::string bytes = unhex(hex);
      write_all(2, bytes.data(), bytes.size());
    } else if (op == "both") {
      size_t rounds, out_bytes, err_bytes;
      in >> rounds >> out_bytes >> err_bytes;
      const std::string out(out_bytes, '\x01'), err(err_bytes, 'e');
      for (size_t r = 0; r < rounds; ++r) {
        write_all(1, out.data(), out.size());
        write_all(2, err.data(), err.size());
      }
    } else if (op == "exit") {
      int status;
      in >> status;
      return status;
    } else if (op == "signal") {
      int number;
      in >> number;
      ::signal(number, SIG_DFL);
      ::kill(::getpid(), number);
      for (;;) ::pause();
    } else if (op == "forever") {
      for (;;) ::pause();
    }
  }
  return 0;
}
