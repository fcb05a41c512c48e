// The HTTP module (http_transfer.h): libcurl, http and https only.

#include "http_transfer.h"

#include <curl/curl.h>

#include <memory>
#include <new>
#include <string_view>

namespace {

// Performs one HTTP request synchronously and sorts its ending into an outcome. The entry point
// builds a header list and an easy handle, then blocks in curl_easy_perform, which calls back here
// with header lines, body pieces and progress ticks. Those callbacks share one Transfer: the
// header callback records the status that the body callback then relies on, and the body callback
// passes data to the caller's sink. The flags they leave behind decide the outcome once libcurl
// returns.
struct CurlCleanup {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct ListCleanup {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

// Borrows the caller's sink and result for one request. `stopped` tells a refusal by the sink from
// libcurl's own write errors; `started` limits the sink's start call to one per response.
struct Transfer {
    const HttpSink& sink;
    HttpResult& result;
    bool stopped = false;
    bool started = false;
};

// Gets one header line per call, status lines included. Returning any count other than the one
// given would make libcurl abort the transfer.
size_t takeHeader(char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // Each response of a redirect starts afresh.
        transfer.result.headers.clear();
        const size_t space = line.find(' ');
        // For "HTTP/1.1 200 OK" the space is at 8, so parsing begins at "200" and ends at the next
        // space. A status line with no space gives 0.
        transfer.result.status = space == std::string_view::npos ? 0 : std::strtol(line.data() + space + 1, nullptr, 10);
        transfer.started = false;
        return size * count;
    }
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        for (char& c : name)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        // Assignment means a repeated header keeps only its last value.
        transfer.result.headers[name] = std::string(value);
    }
    return size * count;
}

size_t takeBody(char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    // The body of a redirect is none of ours; the final response's
    // status is known before its first byte.
    const long status = transfer.result.status;
    // Claiming the whole piece as consumed keeps libcurl going on to the redirect's target.
    if (status >= 300 && status < 400)
        return size * count;
    if (!transfer.started) {
        transfer.started = true;
        if (transfer.sink.started && !transfer.sink.started(transfer.sink.context, status)) {
            transfer.stopped = true;
            // A count of 0 for a non-empty piece makes curl_easy_perform return CURLE_WRITE_ERROR,
            // which becomes `stopped` through the flag set above.
            return 0;
        }
    }
    if (transfer.sink.body && !transfer.sink.body(transfer.sink.context, reinterpret_cast<uint8_t*>(data), size * count)) {
        transfer.stopped = true;
        return 0;
    }
    return size * count;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.sink.progress)
        transfer.sink.progress(transfer.sink.context);
    // Zero means carry on, so the progress call can only observe, not cancel.
    return 0;
}

void addHeader(std::unique_ptr<curl_slist, ListCleanup>& list, const std::string& line)
{
    // On failure the old list is untouched and still owned by `list`. On success the returned head
    // already includes the old nodes, so ownership is released before the reset, which would
    // otherwise free them.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown)
        throw std::bad_alloc();
    static_cast<void>(list.release());
    list.reset(grown);
}

}  // namespace

extern "C" [[gnu::visibility("default")]] void kavmaskHttpTransfer(const HttpRequest& request, const HttpSink& sink,
                                                                  HttpResult& result)
{
    // A function-local static, so global setup runs once, even with concurrent first calls, and
    // its result is kept for later ones.
    static const CURLcode ready = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (ready != CURLE_OK)
        throw std::bad_alloc();
    const std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
    if (!curl)
        throw std::bad_alloc();
    std::unique_ptr<curl_slist, ListCleanup> headers;
    addHeader(headers, "Accept-Encoding: identity");
    // curl drops a header of ours on a redirect to another host; the token
    // is not sent to another host to begin with.
    if (!request.token.empty())
        addHeader(headers, "Authorization: Bearer " + request.token);
    // Offsets count from zero: with 1000 bytes already held, "bytes=1000-" asks for the 1001st
    // onward.
    if (request.rangeFrom > 0)
        addHeader(headers, "Range: bytes=" + std::to_string(request.rangeFrom) + "-");
    Transfer transfer{sink, result};
    // Starts empty so that the check after the transfer can tell whether libcurl wrote a detailed
    // message or the generic text is needed.
    char error[CURL_ERROR_SIZE] = "";
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "kavmask/" KAV_VERSION);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled transfer ends rather than hangs: under 1 byte a second
    // for a minute.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, takeHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, takeBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    if (request.headOnly) {
        // Without redirect following, a 3xx status and its headers stay in `result` for the caller
        // to read.
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    const CURLcode code = curl_easy_perform(c);
    if (code == CURLE_OUT_OF_MEMORY)
        throw std::bad_alloc();
    // A body of none: the sink still hears how the response began.
    if (code == CURLE_OK && !request.headOnly && !transfer.started && sink.started &&
        !(result.status >= 300 && result.status < 400))
        transfer.stopped = !sink.started(sink.context, result.status);
    result.message = error[0] ? error : curl_easy_strerror(code);
    switch (code) {
    case CURLE_OK: result.outcome = transfer.stopped ? HttpResult::stopped : HttpResult::done; break;
    // Write errors also arise without the sink's refusal, hence the flag check.
    case CURLE_WRITE_ERROR: result.outcome = transfer.stopped ? HttpResult::stopped : HttpResult::failed; break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: result.outcome = HttpResult::unreachable; break;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_OPERATION_TIMEDOUT:
        // Before any answer, the host was never reached.
        result.outcome = result.status != 0 ? HttpResult::cut : HttpResult::unreachable;
        break;
    default: result.outcome = HttpResult::failed; break;
    }
}
