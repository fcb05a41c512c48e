/*
 * Names each int8 file by two hashes, one of the float file's content and one of what decides how
 * it is quantized, so a change in either leads to a new path instead of a stale file.
 * floatFileDigest has to come first: its result picks the committed calibration in int8RecipeFor
 * and begins the name int8FormPath builds. The digests it remembers lie in a folder beside the
 * int8 files.
 */
#include "int8_store.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "hub_settings.h"
#include "platform/files.h"
#include "platform/sha256.h"

namespace {

std::string storeFolder()
{
    return joinPath(kavmaskCacheDirectory(), "int8");
}

// An unreadable file gives the same empty string as an empty one: floatFileDigest takes that as a
// memo miss, int8RecipeFor hashes it as no content.
std::string contentOf(const std::string& path)
{
    const std::optional<std::vector<uint8_t>> bytes = readFileBytes(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

}  // namespace

Quantizer installedQuantizer()
{
    const std::string folder =
        std::filesystem::path(executableDirectory() + "/../share/kavmask/quantizer").lexically_normal().string();
    return {folder, joinPath(folder, "quantize_model.py"), joinPath(folder, "requirements.txt"),
            joinPath(folder, "calibration_images.txt")};
}

std::string floatFileDigest(const std::string& floatFile)
{
    struct stat info{};
    if (stat(floatFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    char identity[128];
    std::snprintf(identity, sizeof identity, "%ju %ju %jd %jd.%09ld ", static_cast<uintmax_t>(info.st_dev),
                  static_cast<uintmax_t>(info.st_ino), static_cast<intmax_t>(info.st_size),
                  static_cast<intmax_t>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec);
    std::error_code ec;
    const std::string absolute = std::filesystem::absolute(floatFile, ec).lexically_normal().string();
    const std::string sources = joinPath(storeFolder(), "sources");
    const std::string memo = joinPath(sources, sha256Hex({reinterpret_cast<const uint8_t*>(absolute.data()), absolute.size()}));
    const std::string remembered = contentOf(memo);
    // The length test turns away a memo cut short, the prefix test one for a file since changed.
    // With the identity "2049 77 1000 1700000000.000000005 " of 34 characters, only a memo of 98
    // bytes is taken.
    if (remembered.size() == std::string(identity).size() + 64 && remembered.starts_with(identity))
        return remembered.substr(remembered.size() - 64);
    const std::string digest = sha256OfFile(floatFile);
    if (digest.empty())
        return {};
    // Only a shortcut: a memo that cannot be kept costs the next run a read.
    createDirectories(sources);
    const std::string entry = identity + digest;
    writeFileReplacing(sources, std::filesystem::path(memo).filename().string(),
                       {reinterpret_cast<const uint8_t*>(entry.data()), entry.size()});
    return digest;
}

Int8Recipe int8RecipeFor(const Quantizer& quantizer, const std::string& digest)
{
    Int8Recipe recipe;
    const std::string committed = joinPath(joinPath(quantizer.folder, "calibration"), digest + ".json");
    struct stat info{};
    if (stat(committed.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        recipe.calibration = committed;
    // The zero bytes mark where one text ends, so a line moved from the script to the requirements
    // still changes the id. With a committed calibration the image list is left out, and editing
    // it keeps the id.
    const std::string made = contentOf(quantizer.script) + '\0' + contentOf(quantizer.requirements) + '\0' +
                             contentOf(recipe.calibration.empty() ? quantizer.images : recipe.calibration);
    recipe.id = sha256Hex({reinterpret_cast<const uint8_t*>(made.data()), made.size()}).substr(0, 16);
    return recipe;
}

std::string int8FormPath(const std::string& digest, const Int8Recipe& recipe)
{
    return joinPath(storeFolder(), digest + "-" + recipe.id + ".onnx");
}
