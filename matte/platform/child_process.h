#pragma once

// A helper program run to its end, what it writes read line by line.

#include <functional>
#include <string>
#include <vector>

struct ChildOutcome {
    int status = -1;        // the exit status; -1 when it could not start or was killed
    std::string lastLine;   // the last line it wrote
};

// Runs argv[0] (a full path, no shell) with the environment and the
// settings in `extra` ("NAME=value") added; `eachLine` hears every line of
// its standard output and error. Throws std::bad_alloc when memory, a pipe or a
// process cannot be had.
ChildOutcome runChild(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
                      const std::function<void(const std::string&)>& eachLine);
