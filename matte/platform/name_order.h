#pragma once

#include <string>
#include <vector>

// Stable ascending sort by the names' Unicode scalar values in NFC, so
// canonically equivalent names compare equal and keep their order. Names
// that are not valid UTF-8 follow all valid ones, in byte order.
void sortNames(std::vector<std::string>& names);

// The ordering sortNames uses: negative, zero or positive.
int compareNames(const std::string& a, const std::string& b);
