#include "available_processors.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "number_readers.h"

namespace fs = std::filesystem;

namespace {

// The first line of a small control file, or nullopt when it is absent.
std::optional<std::string> read_first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<uint64_t> read_unsigned(std::string_view text) {
  auto value = parse_unsigned(text);
  if (!value) return std::nullopt;
  return *value;
}

std::optional<uint64_t> processors_of_quota(std::optional<uint64_t> quota,
                                            std::optional<uint64_t> period) {
  if (!quota || !period || *period == 0) return std::nullopt;
  return std::max<uint64_t>(*quota / *period, 1);
}

// v2: "max 100000" means no limit, "250000 100000" two and a half processors.
std::optional<uint64_t> v2_limit(const fs::path& group) {
  const auto line = read_first_line(group / "cpu.max");
  if (!line) return std::nullopt;
  const auto space = line->find(' ');
  if (space == std::string::npos) return std::nullopt;
  return processors_of_quota(read_unsigned(std::string_view(*line).substr(0, space)),
                             read_unsigned(std::string_view(*line).substr(space + 1)));
}

// v1: a quota of -1 means no limit; parse_unsigned refuses it.
std::optional<uint64_t> v1_limit(const fs::path& group) {
  const auto quota = read_first_line(group / "cpu.cfs_quota_us");
  const auto period = read_first_line(group / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return processors_of_quota(read_unsigned(*quota), read_unsigned(*period));
}

// The folder without a trailing separator, so that walking up meets it.
fs::path folder_name(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// The group's folder below the mounted hierarchy. A hierarchy mounted from
// inside a group (a container) shows the process's path without its leading
// parts, so those are dropped until a folder exists.
std::optional<fs::path> group_folder(const fs::path& hierarchy, std::string_view group_path) {
  std::error_code error;
  fs::path relative = fs::path(group_path).relative_path();
  // A group outside this namespace's view ("/../..") is read at the root.
  if (std::ranges::find(relative, fs::path("..")) != relative.end()) relative.clear();
  while (!relative.empty()) {
    const fs::path candidate = folder_name(hierarchy / relative);
    if (fs::is_directory(candidate, error)) return candidate;
    auto part = relative.begin();
    fs::path shorter;
    for (++part; part != relative.end(); ++part) shorter /= *part;
    relative = shorter;
  }
  if (fs::is_directory(hierarchy, error)) return hierarchy;
  return std::nullopt;
}

using LimitReader = std::optional<uint64_t> (*)(const fs::path&);

// The smallest limit from the group up to the hierarchy's root.
std::optional<uint64_t> smallest_limit(const fs::path& hierarchy, std::string_view group_path,
                                       LimitReader read_limit) {
  const fs::path top = folder_name(hierarchy);
  const auto start = group_folder(top, group_path);
  if (!start) return std::nullopt;
  std::optional<uint64_t> smallest;
  for (fs::path group = *start;; group = group.parent_path()) {
    if (const auto limit = read_limit(group))
      smallest = std::min(smallest.value_or(*limit), *limit);
    if (group.native().size() <= top.native().size()) break;
  }
  return smallest;
}

std::optional<uint64_t> min_of(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::optional<uint64_t> affinity_processor_count() {
  // The mask may be larger than cpu_set_t on big machines; grow until it fits.
  for (size_t cpus = CPU_SETSIZE; cpus <= (size_t{1} << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return std::nullopt;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int saved_errno = errno;
    const auto count = static_cast<uint64_t>(CPU_COUNT_S(size, set));
    CPU_FREE(set);
    if (rc == 0) return count;
    if (saved_errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<uint64_t> online_processor_count() {
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  if (count <= 0) return std::nullopt;
  return static_cast<uint64_t>(count);
}

std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The smallest CPU quota (quota ÷ period, rounded down, at least 1) along the
// ancestry of the process's groups, v1 and v2 alike; nullopt when none is set.
std::optional<uint64_t> cgroup_cpu_limit(const fs::path& cgroup_root,
                                         std::string_view self_cgroup) {
  std::optional<uint64_t> limit;
  std::error_code error;
  std::istringstream lines{std::string(self_cgroup)};
  std::string line;
  // Each line is "id:controllers:path"; v2 has the id 0 and no controllers.
  while (std::getline(lines, line)) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = std::string_view(line).substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      const fs::path unified = cgroup_root / "unified";
      const fs::path hierarchy = fs::is_directory(unified, error) ? unified : cgroup_root;
      limit = min_of(limit, smallest_limit(hierarchy, path, v2_limit));
      continue;
    }
    std::istringstream names(controllers);
    std::string name;
    bool has_cpu = false;
    while (std::getline(names, name, ',')) has_cpu = has_cpu || name == "cpu";
    if (!has_cpu) continue;
    // Joined controllers are mounted as "cpu,cpuacct", often with a "cpu" link.
    const fs::path joined = cgroup_root / controllers;
    const fs::path hierarchy = fs::is_directory(joined, error) ? joined : cgroup_root / "cpu";
    limit = min_of(limit, smallest_limit(hierarchy, path, v1_limit));
  }
  return limit;
}

}  // namespace

std::optional<uint64_t> available_processors(const fs::path& cgroup_root,
                                             std::string_view self_cgroup,
                                             std::optional<uint64_t> affinity_count,
                                             std::optional<uint64_t> online_count) {
  std::optional<uint64_t> count = affinity_count;
  if (!count || *count == 0) count = online_count;
  if (!count || *count == 0) return std::nullopt;
  return min_of(count, cgroup_cpu_limit(cgroup_root, self_cgroup));
}

std::optional<uint64_t> available_processors() {
  const fs::path root = "/sys/fs/cgroup";
  const std::string self_cgroup = read_whole_file("/proc/self/cgroup");
  // The online count is asked for only when the mask gives nothing.
  std::optional<uint64_t> affinity = affinity_processor_count();
  std::optional<uint64_t> online;
  if (!affinity || *affinity == 0) online = online_processor_count();
  return available_processors(root, self_cgroup, affinity, online);
}
