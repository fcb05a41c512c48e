/*
 * Turns the model a user names into a graph file, its processor config and a label. The disk goes
 * first: a folder, then a regular file, and whatever else exists at that path is refused, so a hub
 * name is considered only when nothing on disk has it. A hub name is looked up in the local cache
 * alone, from revision to commit to snapshot, and a miss returns the command that fetches it.
 * Successful lookups end in found, which turns a missing config into a failure.
 */
#include "model_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "platform/files.h"

namespace {

namespace fs = std::filesystem;

bool nameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

// A part of a hub name: the hub's own characters, no "." or ".." alone.
bool namePart(std::string_view part, size_t longest)
{
    // Since '/' is not a name character, a part cannot add a folder level to the paths built from
    // it. "v1.0" passes, ".git" and "-x" do not.
    return !part.empty() && part.size() <= longest && part != "." && part != ".." &&
           std::all_of(part.begin(), part.end(), nameCharacter) && part.front() != '-' && part.front() != '.';
}

bool isFile(const std::string& path)
{
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isFolder(const std::string& path)
{
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool exists(const std::string& path)
{
    struct stat info{};
    return stat(path.c_str(), &info) == 0;
}

bool endsWith(std::string_view text, std::string_view end)
{
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

std::vector<std::string> onnxFilesIn(const std::string& folder)
{
    std::vector<std::string> found;
    for (const std::string& name : listDirectory(folder))
        if (endsWith(name, ".onnx") && isFile(joinPath(folder, name)))
            found.push_back(joinPath(folder, name));
    return found;
}

// The first line of a small regular file.
std::optional<std::string> firstLine(const std::string& path)
{
    const std::optional<std::vector<uint8_t>> bytes = readFileBytes(path);
    if (!bytes)
        return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    // Without a line end the search gives npos and the whole text is returned. An empty file gives
    // an empty string, not none.
    return text.substr(0, text.find_first_of("\r\n"));
}

// Only lower-case digits count: a hash typed in capitals is taken for a branch or tag and looked
// up under refs.
bool isCommit(std::string_view text)
{
    return text.size() == 40 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

ModelLookup found(std::string label, std::string file, std::string config, bool fileNamed)
{
    if (config.empty())
        return {std::nullopt, "không có preprocessor_config.json cho mô hình " + label};
    return {ModelFiles{std::move(label), std::move(file), std::move(config), fileNamed}, {}};
}

}  // namespace

// The processor config of a model file: beside it, or one folder up (the
// hub's layout keeps the graph in onnx/).
std::string processorConfigFor(const std::string& file)
{
    const fs::path folder = fs::path(file).parent_path();
    // For "onnx/model.onnx" this looks in "onnx", then in the empty parent, which is written "."
    // so that the join stays relative to the working folder.
    for (const fs::path& where : {folder, folder.parent_path()}) {
        const std::string config = joinPath(where.empty() ? "." : where.string(), "preprocessor_config.json");
        if (isFile(config))
            return config;
    }
    return {};
}

std::optional<HubModelName> parseHubModelName(std::string_view text)
{
    HubModelName name;
    name.revision = "main";
    // The first '@' divides: "org/net@refs/pr/1" gives the revision "refs/pr/1" and leaves
    // "org/net". A second '@' fails as a name character, and "org/net@" fails on its empty part.
    if (const size_t at = text.find('@'); at != std::string_view::npos) {
        const std::string_view revision = text.substr(at + 1);
        // A branch or tag may hold "/" (refs/pr/1), never an empty part
        // nor "." or ".." as one.
        size_t start = 0;
        while (true) {
            const size_t slash = revision.find('/', start);
            // For the last part slash is npos, and the huge count that results is cut by substr to
            // what is left.
            if (!namePart(revision.substr(start, slash - start), 256))
                return std::nullopt;
            if (slash == std::string_view::npos)
                break;
            start = slash + 1;
        }
        name.revision = revision;
        text = text.substr(0, at);
    }
    const size_t slash = text.find('/');
    // A further '/' falls into the second part and is refused there, so an accepted repo holds
    // exactly one, which hubRepoFolder relies on.
    if (slash == std::string_view::npos || !namePart(text.substr(0, slash), 96) || !namePart(text.substr(slash + 1), 96))
        return std::nullopt;
    name.repo = text;
    return name;
}

std::string hubRepoFolder(const HubSettings& hub, const std::string& repo)
{
    std::string folder = "models--" + repo;
    // Makes "models--org/net" into "models--org--net". The repo must hold a '/': without one,
    // replace would throw on npos.
    folder.replace(folder.find('/'), 1, "--");
    return joinPath(hub.cache, folder);
}

std::optional<std::string> modelFileInFolder(const std::string& folder)
{
    const std::string published = joinPath(joinPath(folder, "onnx"), "model.onnx");
    if (isFile(published))
        return published;
    // A lone file in onnx/ wins over one in the folder itself. Several in onnx/ decide nothing,
    // and the search goes on to the folder.
    for (const std::string& where : {joinPath(folder, "onnx"), folder})
        if (const std::vector<std::string> files = onnxFilesIn(where); files.size() == 1)
            return files.front();
    return std::nullopt;
}

ModelLookup locateModel(std::string_view model, const HubSettings& hub, const std::string& fetchCommand)
{
    const std::string path(model);
    if (isFolder(path)) {
        const std::optional<std::string> file = modelFileInFolder(path);
        if (!file)
            return {std::nullopt, "thư mục " + path + " không có mô hình onnx/model.onnx hay một tệp .onnx duy nhất"};
        return found(path, *file, processorConfigFor(*file), false);
    }
    if (isFile(path))
        return found(path, path, processorConfigFor(path), true);
    // A FIFO or a device: nothing the runtime could read to an end.
    if (exists(path))
        return {std::nullopt, "không tải được mô hình " + path};
    const std::optional<HubModelName> name = parseHubModelName(model);
    if (!name)
        return {std::nullopt, "không có mô hình " + path};
    const std::string label = name->repo + "@" + name->revision;
    const std::string repo = hubRepoFolder(hub, name->repo);
    std::string commit = name->revision;
    // A full commit needs no ref file. A missing ref leaves the commit empty, which the test below
    // refuses.
    if (!isCommit(commit))
        commit = firstLine(joinPath(joinPath(repo, "refs"), name->revision)).value_or("");
    const std::string snapshot = joinPath(joinPath(repo, "snapshots"), commit);
    const std::string file = joinPath(joinPath(snapshot, "onnx"), "model.onnx");
    // The commit is tested again because it may come from a ref file: text that is not 40 hex
    // digits is refused before the path made from it is looked at.
    if (!isCommit(commit) || !isFile(file))
        return {std::nullopt, "chưa có mô hình " + label + " trong " + hub.cache + ": tải nó bằng " + fetchCommand};
    const std::string config = joinPath(snapshot, "preprocessor_config.json");
    // The label carries the commit found, not the branch asked for, so it still tells which
    // snapshot was used after the branch moves.
    return found(name->repo + "@" + commit, file, isFile(config) ? config : "", false);
}
