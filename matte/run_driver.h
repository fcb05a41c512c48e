#pragma once

#include <span>

// The whole run over the argument vector; returns the exit status.
int runKavmask(std::span<const char* const> argv);
