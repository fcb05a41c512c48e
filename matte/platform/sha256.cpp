/*
 * Computes SHA-256 with nettle, whose context is kept in the object's raw state_ bytes and reached
 * through context(). The constructor initialises it, add() feeds it and hex() finishes it;
 * sha256OfFile runs a file through the same steps a block at a time, so its memory does not grow
 * with the file.
 */
#include "sha256.h"

#include <nettle/sha2.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "files.h"

static_assert(sizeof(sha256_ctx) <= 128, "Sha256's state holds nettle's context");

namespace {

sha256_ctx& context(unsigned char* state)
{
    return *reinterpret_cast<sha256_ctx*>(state);
}

}  // namespace

Sha256::Sha256()
{
    sha256_init(&context(state_));
}

Sha256::~Sha256() = default;

void Sha256::add(std::span<const uint8_t> bytes)
{
    sha256_update(&context(state_), bytes.size(), bytes.data());
}

std::string Sha256::hex()
{
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context(state_), sizeof digest, digest);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t byte : digest) {
        // High four bits first: byte 0xa7 becomes "a7".
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::string sha256Hex(std::span<const uint8_t> bytes)
{
    Sha256 hash;
    hash.add(bytes);
    return hash.hex();
}

std::string sha256OfFile(const std::string& path)
{
    const std::optional<OpenedFile> file = openRegularFile(path);
    if (!file)
        return {};
    Sha256 hash;
    std::vector<uint8_t> block(size_t{1} << 20);
    while (true) {
        const ssize_t got = read(file->fd.get(), block.data(), block.size());
        if (got == 0)
            return hash.hex();
        // An interrupted read passes both checks and is tried again.
        if (got < 0 && errno != EINTR)
            return {};
        if (got > 0)
            hash.add(std::span(block).first(static_cast<size_t>(got)));
    }
}
