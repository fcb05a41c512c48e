// kavmask --fetch-model against a stand-in for the model hub on 127.0.0.1
// (tests/hub_server.py, through HF_ENDPOINT): the hub's cache layout, its
// answers and failures, cut and killed downloads; one live fetch of small
// files of a model the hub serves; and ISNet by its hub name, as a folder
// and as a file, giving the same mattes.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/model/hub_fetch.h"
#include "platform/sha256.h"
#include "run_process.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr char commit[] = "0123456789abcdef0123456789abcdef01234567";

std::string fileBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sha256Of(const std::string& bytes)
{
    return sha256Hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// The stand-in hub, serving ROOT/ORG/NAME/ for as long as it lives.
class HubServer {
public:
    explicit HubServer(const fs::path& root) : root_(root)
    {
        const std::string portFile = (root / "port").string();
        pid_ = fork();
        if (pid_ == 0) {
            execl("/usr/bin/python3", "python3", HUB_SERVER_PATH, root.c_str(), portFile.c_str(), nullptr);
            _exit(127);
        }
        for (int i = 0; i < 200 && !fs::exists(portFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        endpoint_ = "http://127.0.0.1:" + fileBytes(portFile);
    }
    ~HubServer()
    {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    HubServer(const HubServer&) = delete;
    HubServer& operator=(const HubServer&) = delete;

    const std::string& endpoint() const { return endpoint_; }
    std::string requests() const { return fileBytes(root_ / "requests.log"); }

    // ORG/NAME served with the files of a model folder.
    void serve(const std::string& repo, const fs::path& folder) const
    {
        fs::create_directories(root_ / repo);
        fs::copy(folder, root_ / repo, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }

private:
    fs::path root_;
    pid_t pid_ = -1;
    std::string endpoint_;
};

// A model the hub serves: the small probabilities model, past the server's
// 1 KB, so that it comes by a redirect with a sha256 ETag.
const std::string servedModel = TEST_MODELS_DIR "/probabilities";

fs::path madeFolder(const fs::path& path)
{
    fs::create_directories(path);
    return path;
}

struct HubTest : testing::Test {
    TempDir dir;
    HubServer hub{madeFolder(dir.path / "hub")};
    std::string cache = dir / "cache";

    ProcessResult kavmask(std::vector<std::string> args, std::vector<std::string> environment = {}) const
    {
        args.insert(args.begin(), KAVMASK_PATH);
        ProcessOptions options;
        options.environment = {"HF_ENDPOINT=" + hub.endpoint(), "HF_HUB_CACHE=" + cache, "XDG_CACHE_HOME=" TEST_CACHE_DIR,
                               "HF_TOKEN="};
        options.environment.insert(options.environment.end(), environment.begin(), environment.end());
        return runProcess(args, options);
    }
    fs::path repoFolder(const std::string& repo) const
    {
        std::string name = "models--" + repo;
        name.replace(name.find('/'), 1, "--");
        return fs::path(cache) / name;
    }
    // Every name under the cache, as one would list it.
    std::vector<std::string> cacheEntries() const
    {
        std::vector<std::string> names;
        if (fs::exists(cache))
            for (const auto& entry : fs::recursive_directory_iterator(cache))
                names.push_back(fs::relative(entry.path(), cache).string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The files go where the hub's own clients put them, and a run afterwards
// reads them without the network.
TEST_F(HubTest, FetchesIntoTheHubsCacheLayout)
{
    hub.serve("acme/masker", servedModel);
    const ProcessResult r = kavmask({"--fetch-model", "acme/masker"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(r.out, std::regex("acme/masker@" + std::string(commit) + " int8 .*\\.onnx\n"))) << r.out;

    const fs::path repo = repoFolder("acme/masker");
    const std::string model = fileBytes(servedModel + "/onnx/model.onnx");
    const std::string config = fileBytes(servedModel + "/preprocessor_config.json");
    EXPECT_EQ(fileBytes(repo / "refs/main"), commit);
    const fs::path snapshot = repo / "snapshots" / commit;
    EXPECT_EQ(fs::read_symlink(snapshot / "onnx/model.onnx"), "../../../blobs/" + sha256Of(model));
    EXPECT_EQ(fileBytes(repo / "blobs" / sha256Of(model)), model);
    EXPECT_EQ(fileBytes(snapshot / "preprocessor_config.json"), config);
    EXPECT_EQ(fs::read_symlink(snapshot / "preprocessor_config.json").parent_path(), "../../blobs");
    EXPECT_TRUE(fs::is_regular_file(repo / ".no_exist" / commit / "onnx/model.onnx_data")) << "a file the hub lacks";
    for (const std::string& name : cacheEntries())
        EXPECT_EQ(name.find(".incomplete"), std::string::npos) << name;
    EXPECT_NE(hub.requests().find("GET /blobs/"), std::string::npos) << "the model came through the redirect";

    // No network in a run: the hub gone, the cache answers.
    const std::string requestsBefore = hub.requests();
    TempDir frames;
    fs::copy_file(TEST_MODELS_DIR "/image.png", frames.path / "a.png");
    const ProcessResult run = kavmask({"--model", "acme/masker", "--frames", frames.path, "--out", frames / "out"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(fs::exists(frames.path / "out/000001.png"));
    const ProcessResult version = kavmask({"--model", "acme/masker", "--version"});
    EXPECT_EQ(version.out, "kavmask " KAV_VERSION " (ONNX Runtime 1.32.0, model acme/masker@" + std::string(commit) +
                               ", int8)\n");
    EXPECT_EQ(hub.requests(), requestsBefore);

    // Offline, a fetch finds what is there without asking.
    const ProcessResult offline = kavmask({"--fetch-model", "acme/masker"}, {"HF_HUB_OFFLINE=1"});
    EXPECT_EQ(offline.exitCode, 0) << offline.err;
    EXPECT_EQ(hub.requests(), requestsBefore);
    const ProcessResult missing = kavmask({"--fetch-model", "acme/other"}, {"HF_HUB_OFFLINE=1"});
    EXPECT_EQ(missing.err, "kavmask: HF_HUB_OFFLINE đặt, mà cache chưa có acme/other@main\n");
}

// Each way a fetch can fail ends with one line that says what happened,
// and leaves nothing under a final name; the token goes to the hub only,
// and no line shows it.
TEST_F(HubTest, EachFailureEndsWithOneLine)
{
    for (const char* repo : {"private/masker", "gated/masker", "tampered/masker", "acme/masker"})
        hub.serve(repo, servedModel);
    const std::string unreachable = "http://127.0.0.1:1";
    const struct {
        std::string model;
        std::vector<std::string> environment;
        std::string line;
    } cases[] = {
        {"private/masker", {}, "hub đòi đăng nhập để tải private/masker@main (401): đặt HF_TOKEN"},
        {"private/masker", {"HF_TOKEN=wrong"}, "hub đòi đăng nhập để tải private/masker@main (401): đặt HF_TOKEN"},
        {"gated/masker", {}, "hub không cho tải gated/masker@main (403)"},
        {"acme/nothing", {}, "hub không có acme/nothing@main (404)"},
        {"acme/masker@v9", {}, "hub không có acme/masker@v9 (404)"},
        {"tampered/masker", {}, "onnx/model.onnx của tampered/masker@main tải về sai sha256: đã bỏ, chạy lại lệnh"},
        {"acme/masker", {"HF_ENDPOINT=" + unreachable},
         "không kết nối được " + unreachable +
             ": Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server"},
        {"not a name", {}, "không có mô hình not a name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model + " " + (c.environment.empty() ? "" : c.environment[0]));
        const ProcessResult r = kavmask({"--fetch-model", c.model}, c.environment);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(std::regex_replace(r.err, std::regex(" after [0-9]+ ms"), " after 0 ms"), "kavmask: " + c.line + "\n");
        EXPECT_EQ(r.out, "");
    }
    // Small files fetched before the failure are linked; the model and the
    // revision's ref are not.
    for (const std::string& name : cacheEntries()) {
        EXPECT_FALSE(name.ends_with("onnx/model.onnx")) << name;
        EXPECT_EQ(name.find("refs"), std::string::npos) << name;
    }
    // The tampered body was thrown away, not kept under any name.
    EXPECT_FALSE(fs::exists(repoFolder("tampered/masker") / "blobs" /
                            sha256Of(fileBytes(servedModel + "/onnx/model.onnx"))));

    const ProcessResult withToken = kavmask({"--fetch-model", "private/masker"}, {"HF_TOKEN=secret"});
    EXPECT_EQ(withToken.exitCode, 0) << withToken.err;
    EXPECT_EQ((withToken.out + withToken.err).find("secret"), std::string::npos);
    EXPECT_NE(hub.requests().find("/private/masker/resolve/main/onnx/model.onnx Bearer secret"), std::string::npos);

    // A full disk: the blob's file runs out of room.
    const fs::path blobs = repoFolder("acme/masker") / "blobs";
    fs::create_directories(blobs);
    fs::create_symlink("/dev/full", blobs / (sha256Of(fileBytes(servedModel + "/onnx/model.onnx")) + ".incomplete"));
    const ProcessResult full = kavmask({"--fetch-model", "acme/masker"});
    EXPECT_EQ(full.exitCode, 1);
    EXPECT_EQ(full.err, "kavmask: hết chỗ trên đĩa khi tải onnx/model.onnx vào " + cache + "\n");
}

// A download the connection cuts half-way is taken up where it stopped.
TEST_F(HubTest, ACutDownloadIsResumed)
{
    hub.serve("cut/masker", servedModel);
    const ProcessResult r = kavmask({"--fetch-model", "cut/masker"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string model = fileBytes(servedModel + "/onnx/model.onnx");
    EXPECT_EQ(fileBytes(repoFolder("cut/masker") / "snapshots" / commit / "onnx/model.onnx"), model);
    EXPECT_NE(hub.requests().find("range=bytes=" + std::to_string(model.size() / 2) + "-"), std::string::npos)
        << hub.requests();
}

// A fetch killed in the middle of a download leaves nothing under a final
// name (no blob, no link, no ref); the next fetch goes on from what it left.
TEST_F(HubTest, AKilledDownloadLeavesNothingUnderAFinalName)
{
    hub.serve("slow/masker", servedModel);
    ProcessOptions options;
    options.environment = {"HF_ENDPOINT=" + hub.endpoint(), "HF_HUB_CACHE=" + cache, "XDG_CACHE_HOME=" TEST_CACHE_DIR};
    const ProcessResult r = runProcess({"/usr/bin/timeout", "-s", "KILL", "1", KAVMASK_PATH, "--fetch-model", "slow/masker"},
                                       options);
    // timeout signals its process group, itself with it.
    EXPECT_TRUE(r.signal == SIGKILL || r.exitCode == 137) << r.exitCode << " " << r.err;
    const fs::path repo = repoFolder("slow/masker");
    const std::string digest = sha256Of(fileBytes(servedModel + "/onnx/model.onnx"));
    EXPECT_FALSE(fs::exists(repo / "blobs" / digest));
    EXPECT_TRUE(fs::exists(repo / "blobs" / (digest + ".incomplete")));
    EXPECT_FALSE(fs::exists(repo / "snapshots" / commit / "onnx/model.onnx"));
    EXPECT_FALSE(fs::exists(repo / "refs/main"));

    const ProcessResult resumed = kavmask({"--fetch-model", "slow/masker"});
    ASSERT_EQ(resumed.exitCode, 0) << resumed.err;
    EXPECT_EQ(fileBytes(repo / "blobs" / digest), fileBytes(servedModel + "/onnx/model.onnx"));
    EXPECT_FALSE(fs::exists(repo / "blobs" / (digest + ".incomplete")));
}

// ISNet by its hub name (the default), as a folder and as a file: one
// float file, one int8 form, the same mattes byte for byte, on film and
// street frames. The stand-in hub serves the model the tests run.
TEST_F(HubTest, TheDefaultModelByNameAsAFolderAndAsAFileGivesTheSameMattes)
{
    std::string folder;
    std::getline(std::ifstream(TEST_MODEL_NAME_FILE), folder);
    if (!fs::is_directory(folder)) {
        // The hub serves ISNet here: its own snapshot is the folder.
        folder = fs::path(hubSettingsFromEnvironment().cache) / "models--onnx-community--ISNet-ONNX/snapshots";
        folder = fs::directory_iterator(folder)->path().string();
    }
    fs::create_directories(dir.path / "hub/onnx-community/ISNet-ONNX/onnx");
    fs::create_symlink(fs::absolute(fs::path(folder) / "onnx/model.onnx"), dir.path / "hub/onnx-community/ISNet-ONNX/onnx/model.onnx");
    fs::copy_file(fs::path(folder) / "preprocessor_config.json", dir.path / "hub/onnx-community/ISNet-ONNX/preprocessor_config.json");
    const ProcessResult fetched = kavmask({"--fetch-model"});
    ASSERT_EQ(fetched.exitCode, 0) << fetched.err;

    TempDir frames;
    for (const auto& [video, first] : {std::pair{"Megamind.avi", "95"}, std::pair{"vtest.avi", "200"}}) {
        const ProcessResult extract = runProcess(
            {"/usr/bin/ffmpeg", "-v", "error", "-i", std::string("/usr/share/doc/opencv-doc/examples/data/") + video, "-vf",
             std::string("select=between(n\\,") + first + "\\," + first + "+3)", "-fps_mode", "passthrough",
             frames / (std::string(video) + "-%02d.png")});
        ASSERT_EQ(extract.exitCode, 0) << extract.err;
    }
    std::vector<std::vector<std::string>> runs{{}, {"--model", folder}, {"--model", folder + "/onnx/model.onnx"}};
    for (size_t i = 0; i < runs.size(); ++i) {
        std::vector<std::string> args = runs[i];
        args.insert(args.end(), {"--frames", frames.path, "--out", frames / ("out" + std::to_string(i))});
        const ProcessResult r = kavmask(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    int count = 0;
    for (const auto& entry : fs::directory_iterator(frames.path / "out0")) {
        for (const char* other : {"out1", "out2"})
            EXPECT_EQ(fileBytes(entry.path()), fileBytes(frames.path / other / entry.path().filename())) << entry.path();
        ++count;
    }
    EXPECT_EQ(count, 8);
}

// The real hub, where it can be reached: small files of a model it serves,
// fetched as kavmask fetches a model's files.
TEST(LiveHub, FetchesSmallFilesOfAServedModel)
{
    TempDir dir;
    HubFetch fetch;
    fetch.hub = hubSettingsFromEnvironment();
    fetch.hub.cache = dir.path.string();
    fetch.hub.offline = false;
    fetch.repo = "Xenova/all-MiniLM-L6-v2";
    fetch.revision = "main";
    fetch.files = {{"config.json"}, {"onnx/model_quantized.onnx"}};
    const HubFetchOutcome outcome = fetchFromHub(fetch);
    if (outcome.failure.starts_with("không kết nối được") || outcome.failure.find("(403)") != std::string::npos)
        GTEST_SKIP() << "the model hub cannot be reached here: " << outcome.failure;
    ASSERT_EQ(outcome.failure, "");
    const fs::path snapshot = dir.path / "models--Xenova--all-MiniLM-L6-v2/snapshots" / outcome.commit;
    EXPECT_EQ(fs::file_size(snapshot / "onnx/model_quantized.onnx"), 22972370u);
    EXPECT_NE(fileBytes(snapshot / "config.json").find("\"model_type\""), std::string::npos);
    EXPECT_EQ(fileBytes(dir.path / "models--Xenova--all-MiniLM-L6-v2/refs/main"), outcome.commit);
}

}  // namespace
