// The count of processors this process may use: its affinity mask, limited by
// its control groups' CPU quotas. Called by the driver on the main thread; the
// readers touch only the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

// The processors of this process's affinity mask (else the online ones),
// limited by its control group's CPU quota; nullopt when undetermined.
[[nodiscard]] std::optional<uint64_t> available_processors();

// The same from given sources, so that tests can hand it fake control-group
// trees: the root of the control-group file system (v2 at the root or in
// "unified", v1 in per-controller folders), the text of /proc/self/cgroup,
// and the two counts, each nullopt when unreadable.
std::optional<uint64_t> available_processors(const std::filesystem::path& cgroup_root,
                                             std::string_view self_cgroup,
                                             std::optional<uint64_t> affinity_count,
                                             std::optional<uint64_t> online_count);
