/*
 * Brings a repository's files over HTTP into the hub cache. fetchFiles takes them in turn:
 * HubClient asks the hub about a file with a headers-only request, fetchBlob downloads the body
 * under the name of its ETag, and linkSnapshot then points the commit's path at that blob. One
 * Download is the context of the three transfer callbacks and carries the file's length, digest
 * and write error between them and fetchBlob. Failures are thrown as Failed and become the
 * outcome's message in fetchFromHub. Blob, link and ref are made in that order, so that a name
 * appears after what it leads to.
 */
#include "hub_fetch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "http_transfer.h"
#include "model_source.h"
#include "platform/sha256.h"

namespace {

// Counted after the first try: attempts 0 to 3, so a blob gets four transfers at most before a cut
// is reported.
constexpr int retriesOfACutDownload = 3;

// What ended a fetch, as the run's one line says it.
struct Failed {
    std::string message;
};

// Upper-case digits are refused too: an ETag that passes is compared as text with a computed
// digest and becomes a file name, so it can hold no slash or dot.
bool isHex(std::string_view text, size_t length)
{
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "https://host:port" of a URL: the hub's token goes to its own only.
std::string originOf(std::string_view url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return std::string(url);
    return std::string(url.substr(0, url.find('/', scheme + 3)));
}

std::string header(const HttpResult& result, const std::string& name)
{
    // An absent header reads as an empty one, so callers test with empty() and fall back to
    // another header.
    const auto it = result.headers.find(name);
    return it == result.headers.end() ? std::string() : it->second;
}

// Percent-encoded as the hub's clients quote a revision (every "/" too)
// or a path in the repository (its "/" kept).
std::string escaped(std::string_view text, bool keepSlashes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // Without the unsigned cast a byte above 127 could be negative and index before the
        // digits. The byte 0xC3 becomes "%C3", and the revision "refs/pr/1" becomes
        // "refs%2Fpr%2F1" when slashes are not kept.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~' || (keepSlashes && c == '/')) {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}

// Owns a file descriptor taken with open().
struct OpenFile {
    // Negative when open() failed, which the destructor skips. Keep the struct uncopied: a copy
    // would close the same descriptor twice.
    int fd;
    ~OpenFile()
    {
        if (fd >= 0)
            close(fd);
    }
};

void makeFolders(const std::string& path)
{
    std::error_code ec;
    // A folder that exists already is no error here. The overload with an error code is used so
    // that a failure leaves as Failed, with the path in its message.
    std::filesystem::create_directories(path, ec);
    if (ec)
        throw Failed{"không ghi được vào " + path + ": " + ec.message()};
}

// `path` made to hold `text` in one step: written aside, then renamed.
void writeSmallFile(const std::string& path, const std::string& text)
{
    // The path must hold a slash, as what is before the last one is created as the folder.
    const std::string folder = path.substr(0, path.rfind('/'));
    makeFolders(folder);
    const std::string temporary = path + ".kavmask-part";
    const OpenFile file{open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    // A short write counts as a failure, so a cut text is not renamed into place. An empty text
    // passes, since write() then returns 0: the .no_exist marks are made that way.
    const bool written = file.fd >= 0 && write(file.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        // Kept before unlink(), which may set errno itself.
        const int error = errno;
        unlink(temporary.c_str());
        throw Failed{"không ghi được " + path + ": " + std::strerror(error)};
    }
}

bool haveBlob(const std::string& path, int64_t size)
{
    struct stat info{};
    // A negative size means that the hub gave none; a regular file of whatever length then passes.
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (size < 0 || info.st_size == size);
}

class HubClient {
public:
    // Keeps a reference to the fetch, not a copy, so the HubFetch must outlive the client.
    HubClient(const HubFetch& fetch, HttpPerform perform)
        : fetch_(fetch), perform_(perform), origin_(originOf(fetch.hub.endpoint)),
          model_(fetch.repo + "@" + fetch.revision)
    {
    }

    const std::string& model() const { return model_; }

    // What the hub says of a file: its commit, ETag, size and where its
    // body is, without following a redirect to another host (a relative
    // one, as for a renamed repository, is followed).
    struct FileAnswer {
        // May be empty when the file is missing; otherwise resolve has checked that it is 40 hex
        // digits.
        std::string commit;
        std::string etag;
        // -1 when no header told it; fetchBlob then leaves out its length checks.
        int64_t size = -1;
        std::string url;
        bool missing = false;  // the repository has no such file
    };
    FileAnswer resolve(const std::string& path)
    {
        // The endpoint is expected without a trailing slash, as hubSettingsFromEnvironment leaves
        // it.
        std::string url = fetch_.hub.endpoint + "/" + fetch_.repo + "/resolve/" + escaped(fetch_.revision, false) + "/" +
                          escaped(path, true);
        for (int hop = 0;; ++hop) {
            HttpRequest request;
            request.headOnly = true;
            HttpResult result;
            perform(url, request, {}, result);
            if (result.outcome != HttpResult::done)
                throw Failed{transferFailure(result, path)};
            const std::string location = header(result, "location");
            if (result.status >= 300 && result.status < 400 && location.starts_with("/") && hop < 5) {
                url = originOf(url) + location;
                continue;
            }
            FileAnswer answer;
            // Handled ahead of checkStatus, which throws on a 404: an absent file may be an
            // optional one, and fetchFiles decides that from its needed flag.
            if (result.status == 404) {
                // The hub tells a missing repository or revision from a
                // missing file.
                const std::string what = header(result, "x-error-code");
                if (what == "RepoNotFound" || what == "RevisionNotFound")
                    throw Failed{"hub không có " + model_ + " (404)"};
                answer.missing = true;
                answer.commit = header(result, "x-repo-commit");
                return answer;
            }
            checkStatus(result.status, path);
            answer.commit = header(result, "x-repo-commit");
            // The linked headers come first because on a redirect the plain ETag and
            // Content-Length belong to the redirect's own answer, not to the file behind it.
            answer.etag = header(result, "x-linked-etag");
            if (answer.etag.empty())
                answer.etag = header(result, "etag");
            // The weak mark and the quotes are dropped to leave the bare digits: W/"3fa0" becomes
            // 3fa0.
            if (answer.etag.starts_with("W/"))
                answer.etag.erase(0, 2);
            std::erase(answer.etag, '"');
            std::string size = header(result, "x-linked-size");
            if (size.empty())
                size = header(result, "content-length");
            if (!size.empty())
                answer.size = std::strtoll(size.c_str(), nullptr, 10);
            // A redirect to another host is handed on unfollowed, and fetchBlob asks that URL for
            // the body.
            answer.url = result.status >= 300 && result.status < 400 && !location.empty() ? location : url;
            // Both become names in the cache: only the hub's own forms (a
            // commit, a file's git sha1 or its sha256) are taken.
            if (!isHex(answer.commit, 40) || !(isHex(answer.etag, 40) || isHex(answer.etag, 64)))
                throw Failed{"hub trả lời thiếu X-Repo-Commit hay ETag cho " + path + " của " + model_};
            return answer;
        }
    }

    // Both the questions of resolve and the downloads of fetchBlob pass through here, so the token
    // rule is kept in one place. The origin is compared anew for each URL: a body on another host
    // is asked for without the token.
    void perform(const std::string& url, HttpRequest request, const HttpSink& sink, HttpResult& result)
    {
        request.url = url;
        if (originOf(url) == origin_)
            request.token = fetch_.token;
        perform_(request, sink, result);
    }

    // Only for an outcome other than done. A cut can be continued by a later run because fetchBlob
    // leaves the .incomplete file in place.
    std::string transferFailure(const HttpResult& result, const std::string& path) const
    {
        if (result.outcome == HttpResult::unreachable)
            return "không kết nối được " + fetch_.hub.endpoint + ": " + result.message;
        if (result.outcome == HttpResult::cut)
            return "tải " + path + " của " + model_ + " bị đứt: chạy lại lệnh để tải tiếp";
        return "tải " + path + " của " + model_ + " lỗi: " + result.message;
    }

    // Returns for 200, 206 and the 3xx statuses and throws for the rest. Callers must deal first
    // with a status that is no failure to them, as resolve does with 404 and fetchBlob with 416.
    void checkStatus(long status, const std::string& path) const
    {
        if (status == 401)
            throw Failed{"hub đòi đăng nhập để tải " + model_ + " (401): đặt HF_TOKEN"};
        if (status == 403)
            throw Failed{"hub không cho tải " + model_ + " (403)"};
        if (status == 404)
            throw Failed{"hub không có " + path + " trong " + model_ + " (404)"};
        if (status != 200 && status != 206 && !(status >= 300 && status < 400))
            throw Failed{"hub trả lời HTTP " + std::to_string(status) + " cho " + path + " của " + model_};
    }

private:
    const HubFetch& fetch_;
    HttpPerform perform_;
    std::string origin_;
    std::string model_;
};

// A blob being downloaded: appended to its .incomplete file, hashed on
// the way where its ETag is a sha256.
struct Download {
    // Borrowed: fetchBlob's OpenFile closes it.
    int fd = -1;
    // Length of the .incomplete file, with what earlier runs left; it is also the offset the next
    // request resumes from.
    int64_t written = 0;
    int64_t expected = -1;
    // Engaged only when the ETag is a sha256, and must then cover exactly the bytes in the file.
    std::optional<Sha256> hash;
    // The errno of a callback's failed write. The callback can only return false, so fetchBlob
    // reads the reason here after the transfer.
    int writeError = 0;
    long status = 0;
    bool resumed = false;
    bool progress = false;
    std::string label;
    std::chrono::steady_clock::time_point shown{};

    // The digest of what an earlier, cut download left.
    bool hashWhatIsThere(const std::string& path)
    {
        // Begins a new digest on each attempt, so bytes hashed before a cut are not counted twice.
        // The file is read through a descriptor of its own, since the download's is open for
        // writing only.
        hash.emplace();
        const OpenFile earlier{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        std::vector<uint8_t> block(size_t{1} << 20);
        int64_t seen = 0;
        while (earlier.fd >= 0 && seen < written) {
            const ssize_t got = read(earlier.fd, block.data(), block.size());
            if (got <= 0)
                break;
            hash->add(std::span(block).first(static_cast<size_t>(got)));
            seen += got;
        }
        // False when the file could not be opened or gave another number of bytes than the caller
        // measured; the digest would then not match the file.
        return seen == written;
    }

    void show(bool last)
    {
        if (!progress)
            return;
        const auto now = std::chrono::steady_clock::now();
        // At most one line each 250 ms, except the last, which is shown whatever the time.
        if (!last && now - shown < std::chrono::milliseconds(250))
            return;
        shown = now;
        constexpr double mb = 1024.0 * 1024.0;
        // Also guards the division, as the size may be unknown or 0. With 50 of 200 MB written it
        // shows 25%. The leading carriage return overwrites the line before.
        if (expected > 0)
            std::fprintf(stderr, "\rkavmask: tải %s %3d%% %.0f/%.0f MB", label.c_str(),
                         static_cast<int>(100 * written / expected), static_cast<double>(written) / mb,
                         static_cast<double>(expected) / mb);
        else
            std::fprintf(stderr, "\rkavmask: tải %s %.0f MB", label.c_str(), static_cast<double>(written) / mb);
        if (last)
            std::fputc('\n', stderr);
        std::fflush(stderr);
    }
};

bool downloadStarted(void* context, long status)
{
    auto& to = *static_cast<Download*>(context);
    to.status = status;
    // A 200 in answer to a range means that the body begins at byte 0; appending it to the earlier
    // part would spoil the file. The descriptor is in append mode, so after the truncation the
    // next write lands at 0 without a seek.
    if (status == 200 && to.written > 0) {
        // The whole file again, not the rest: it starts afresh.
        if (ftruncate(to.fd, 0) != 0) {
            to.writeError = errno;
            return false;
        }
        to.written = 0;
        // The digest covered the bytes just dropped, so it restarts with the file; where none is
        // kept, none is made.
        if (to.hash)
            to.hash.emplace();
    }
    // With other statuses the body is an error page or the like, which must not be appended to the
    // file.
    return status == 200 || status == 206;
}

bool downloadBody(void* context, const uint8_t* bytes, size_t size)
{
    auto& to = *static_cast<Download*>(context);
    for (size_t done = 0; done < size;) {
        // write() may take fewer bytes than it was given, so the loop goes on from where it
        // stopped; a call interrupted by a signal is repeated.
        const ssize_t put = write(to.fd, bytes + done, size - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0) {
            to.writeError = errno;
            return false;
        }
        done += static_cast<size_t>(put);
    }
    // Digest and length move on only once the whole chunk is written, in step with the file.
    if (to.hash)
        to.hash->add({bytes, size});
    to.written += static_cast<int64_t>(size);
    return true;
}

void downloadProgress(void* context)
{
    static_cast<Download*>(context)->show(false);
}

// The blob of one file in the cache, downloaded unless it is there.
void fetchBlob(HubClient& client, const HubFetch& fetch, const std::string& repoFolder, const std::string& path,
               const HubClient::FileAnswer& answer)
{
    const std::string blobs = repoFolder + "/blobs";
    const std::string blob = blobs + "/" + answer.etag;
    // A first look without the lock, so that a blob already in the cache costs no waiting.
    if (haveBlob(blob, answer.size))
        return;
    makeFolders(blobs);
    // The hub's own clients lock a blob the same way while they fetch it.
    const std::string locks = fetch.hub.cache + "/.locks/" + repoFolder.substr(repoFolder.rfind('/') + 1);
    makeFolders(locks);
    // Closing the descriptor drops the lock, so it is held until the function ends, by a throw
    // too. The lock file itself stays.
    const OpenFile lock{open((locks + "/" + answer.etag + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
    if (lock.fd < 0 || flock(lock.fd, LOCK_EX) != 0)
        throw Failed{"không ghi được vào " + locks + ": " + std::strerror(errno)};
    // Looked at again because another process may have finished this blob while the lock was
    // waited for.
    if (haveBlob(blob, answer.size))
        return;

    const std::string incomplete = blob + ".incomplete";
    // Opened to append and not truncated: the bytes of an earlier cut download are what this one
    // continues from.
    const OpenFile part{open(incomplete.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)};
    if (part.fd < 0)
        throw Failed{"không ghi được " + incomplete + ": " + std::strerror(errno)};
    Download to;
    to.fd = part.fd;
    to.expected = answer.size;
    to.progress = fetch.progress;
    to.label = path;
    // 64 digits are a sha256 of the content, which can be checked. With a 40-digit ETag only the
    // length is.
    const bool checked = isHex(answer.etag, 64);
    const HttpSink sink{&to, downloadStarted, downloadBody, downloadProgress};
    for (int attempt = 0;; ++attempt) {
        struct stat info{};
        // The offset is measured from the file on each attempt: with 300 of 1000 bytes there, the
        // request starts at 300.
        if (fstat(part.fd, &info) != 0)
            throw Failed{"không đọc được " + incomplete + ": " + std::strerror(errno)};
        to.written = info.st_size;
        if (checked && !to.hashWhatIsThere(incomplete))
            throw Failed{"không đọc được " + incomplete};
        // Nothing left to ask for, as with an empty file. A file that is too long leaves the loop
        // here as well and is dropped by the length check below.
        if (answer.size >= 0 && to.written >= answer.size)
            break;
        HttpResult result;
        to.writeError = 0;
        to.status = 0;
        HttpRequest request;
        request.rangeFrom = to.written;
        client.perform(answer.url, request, sink, result);
        to.show(result.outcome == HttpResult::done);
        // Write errors are looked at before the status and the outcome: a callback that returned
        // false ends the transfer too, and the errno tells the real cause.
        if (to.writeError == ENOSPC || to.writeError == EDQUOT)
            throw Failed{"hết chỗ trên đĩa khi tải " + path + " vào " + fetch.hub.cache};
        if (to.writeError != 0)
            throw Failed{"không ghi được " + incomplete + ": " + std::strerror(to.writeError)};
        if (result.status != 0 && result.status != 200 && result.status != 206) {
            // The whole file is there already, from a cut download.
            if (result.status == 416 && answer.size >= 0 && to.written == answer.size)
                break;
            client.checkStatus(result.status, path);
        }
        if (result.outcome == HttpResult::done)
            break;
        // Only a cut is worth another attempt, which resumes from the bytes kept; other failures
        // end the fetch at once.
        if (result.outcome != HttpResult::cut || attempt >= retriesOfACutDownload)
            throw Failed{client.transferFailure(result, path)};
    }
    struct stat info{};
    if (fstat(part.fd, &info) != 0 || (answer.size >= 0 && info.st_size != answer.size)) {
        // Removed so that the next run starts from nothing instead of resuming wrong bytes.
        unlink(incomplete.c_str());
        throw Failed{path + " của " + client.model() + " tải về sai độ dài: đã bỏ, chạy lại lệnh"};
    }
    // The digest is engaged whenever checked is true, since hashWhatIsThere sets it on each pass
    // of the loop.
    if (checked && to.hash->hex() != answer.etag) {
        unlink(incomplete.c_str());
        throw Failed{path + " của " + client.model() + " tải về sai sha256: đã bỏ, chạy lại lệnh"};
    }
    // Flushed to disk before the rename, so that after a power cut the final name does not stand
    // for content that was still in memory. The lock is still held here.
    if (fsync(part.fd) != 0 || rename(incomplete.c_str(), blob.c_str()) != 0)
        throw Failed{"không ghi được " + blob + ": " + std::strerror(errno)};
}

// snapshots/COMMIT/PATH linked to its blob, relative as the hub's clients
// make it, replacing what was there in one step.
void linkSnapshot(const std::string& repoFolder, const std::string& commit, const std::string& path,
                  const std::string& etag)
{
    const std::string link = repoFolder + "/snapshots/" + commit + "/" + path;
    makeFolders(link.substr(0, link.rfind('/')));
    std::string target;
    // One step up for the commit, one for snapshots and one for each folder in the path: from
    // snapshots/COMMIT/onnx, "onnx/model.onnx" needs three, giving "../../../blobs/ETAG".
    for (int up = 0; up < 2 + static_cast<int>(std::count(path.begin(), path.end(), '/')); ++up)
        target += "../";
    target += "blobs/" + etag;
    const std::string temporary = link + ".kavmask-link";
    // One left by a killed run would make symlink() fail, as it does not replace an existing name.
    unlink(temporary.c_str());
    if (symlink(target.c_str(), temporary.c_str()) != 0 || rename(temporary.c_str(), link.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        throw Failed{"không ghi được " + link + ": " + std::strerror(error)};
    }
}

// Fills the outcome in place, so the commit found so far survives a throw. The ref is written
// after the loop, and not at all when the revision is itself the commit.
void fetchFiles(const HubFetch& fetch, HttpPerform perform, HubFetchOutcome& outcome)
{
    const std::string model = fetch.repo + "@" + fetch.revision;
    if (fetch.hub.offline) {
        // The cache alone, as the hub's clients do.
        const ModelLookup lookup = locateModel(model, fetch.hub, "");
        if (!lookup.files)
            throw Failed{"HF_HUB_OFFLINE đặt, mà cache chưa có " + model};
        // What follows the label's last "@"; without one, npos + 1 wraps to 0 and the whole label
        // is taken.
        outcome.commit = lookup.files->label.substr(lookup.files->label.rfind('@') + 1);
        return;
    }
    HubClient client(fetch, perform);
    const std::string repoFolder = hubRepoFolder(fetch.hub, fetch.repo);
    for (const HubFile& file : fetch.files) {
        // The first answer with a commit sets it for the whole fetch. Later ones must repeat it,
        // though a missing file's answer may carry none.
        const HubClient::FileAnswer answer = client.resolve(file.path);
        // Every file of one fetch from one commit, even if the branch
        // moves meanwhile.
        if (outcome.commit.empty() && isHex(answer.commit, 40)) {
            outcome.commit = answer.commit;
        } else if (!answer.commit.empty() && answer.commit != outcome.commit) {
            throw Failed{model + " đổi giữa lúc tải: chạy lại lệnh"};
        }
        if (answer.missing) {
            if (file.needed)
                throw Failed{"hub không có " + file.path + " trong " + model + " (404)"};
            // The mark lies under the commit, so without a known commit there is nowhere to put
            // it.
            if (!outcome.commit.empty())
                writeSmallFile(repoFolder + "/.no_exist/" + outcome.commit + "/" + file.path, "");
            continue;
        }
        fetchBlob(client, fetch, repoFolder, file.path, answer);
        linkSnapshot(repoFolder, outcome.commit, file.path, answer.etag);
    }
    // The revision's name leads to its commit once its files are there.
    if (fetch.revision != outcome.commit)
        writeSmallFile(repoFolder + "/refs/" + fetch.revision, outcome.commit);
}

}  // namespace

HubFetchOutcome fetchFromHub(const HubFetch& fetch)
{
    HubFetchOutcome outcome;
    std::string failure;
    // Offline needs no HTTP library, so none is loaded; otherwise a null result means that it
    // could not be, with the reason in failure.
    const HttpPerform perform = fetch.hub.offline ? nullptr : httpTransfer(failure);
    if (!fetch.hub.offline && !perform) {
        outcome.failure = "không tải được thư viện " + failure;
        return outcome;
    }
    try {
        // Only Failed is caught around this call; std::bad_alloc goes on to the caller.
        fetchFiles(fetch, perform, outcome);
    } catch (const Failed& failed) {
        outcome.failure = failed.message;
    }
    return outcome;
}
