#pragma once
// backup --files-from: paths to back up read from a file, one a line, as find -print lists them.
#include <optional>
#include <string>
#include <vector>

namespace frontend {

// Appends the file's lines (empty lines skipped, a trailing CR dropped unless the path holds it)
// to paths; "-" reads standard input, an empty name nothing. The message when the file cannot be
// read.
std::optional<std::string> add_paths_from(const std::string& list_file,
                                          std::vector<std::string>& paths);

} // namespace frontend
