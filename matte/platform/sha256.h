#pragma once

// SHA-256 digests as lowercase hex, the form the model hub names its large
// files by.

#include <cstdint>
#include <span>
#include <string>

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(std::span<const uint8_t> bytes);
    std::string hex();  // the digest of all added; the hash starts afresh

private:
    alignas(16) unsigned char state_[128];
};

std::string sha256Hex(std::span<const uint8_t> bytes);

// The digest of a regular file's content; empty where it cannot be read.
// Throws std::bad_alloc when memory or file descriptors run out.
std::string sha256OfFile(const std::string& path);
