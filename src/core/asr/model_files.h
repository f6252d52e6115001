// Which file of a model directory the engine loads for each network. Pure
// functions over file-status queries; any thread may call them.
#pragma once

#include <string>
#include <string_view>

// The directory text and the file name, joined without normalising anything:
// the bare name for an empty directory, one slash between the two otherwise.
std::string join_model_path(std::string_view model_dir, std::string_view file_name);

// The file to load for one network ("encoder", "decoder" or "joiner"): the
// first regular file (links followed) among the int8, fp16, fp32 and plain
// names, else the int8 name, which the engine will then refuse.
std::string find_model_file(std::string_view model_dir, std::string_view network);
