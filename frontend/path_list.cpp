#include "frontend/path_list.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

namespace frontend {

std::optional<std::string> add_paths_from(const std::string& list_file,
                                          std::vector<std::string>& paths) {
    if (list_file.empty()) return std::nullopt;
    std::ifstream file;
    if (list_file != "-") {
        file.open(list_file);
        if (!file) return "cannot read '" + list_file + "': " + std::strerror(errno);
    }
    std::istream& in = list_file == "-" ? std::cin : file;
    for (std::string line; std::getline(in, line);) {
        // A list written on DOS ends its lines in CR LF, but a Linux name may end in CR too:
        // the CR goes only when the path with it names nothing.
        struct stat info {};
        if (!line.empty() && line.back() == '\r' && ::lstat(line.c_str(), &info) != 0)
            line.pop_back();
        if (!line.empty()) paths.push_back(line);
    }
    if (in.bad()) return "cannot read '" + list_file + "'";
    return std::nullopt;
}

} // namespace frontend
