#pragma once

// One HTTP request through libcurl, in a module of its own
// (kavmask_fetch.so) that the program loads for --fetch-model alone:
// libcurl and the libraries it brings are never mapped into a matte run.

#include <cstdint>
#include <map>
#include <string>

struct HttpRequest {
    std::string url;
    std::string token;        // "Authorization: Bearer", sent to the URL's own host only
    bool headOnly = false;    // HEAD, redirects not followed; else GET, redirects followed
    int64_t rangeFrom = 0;    // GET from this byte on ("Range: bytes=N-")
};

// What the transfer hands on as it goes; each returns false to stop it.
struct HttpSink {
    void* context = nullptr;
    // The final response's status, once its headers are in (before its body).
    bool (*started)(void* context, long status) = nullptr;
    bool (*body)(void* context, const uint8_t* bytes, size_t size) = nullptr;
    void (*progress)(void* context) = nullptr;
};

struct HttpResult {
    enum Outcome {
        done,          // a whole response
        cut,           // the connection ended or stalled within the body
        unreachable,   // no connection to the host
        stopped,       // the sink stopped it
        failed,        // anything else (message)
    };
    Outcome outcome = failed;
    long status = 0;
    std::map<std::string, std::string> headers;  // the final response's, names in lower case
    std::string message;                         // libcurl's words for what went wrong
};

using HttpPerform = void (*)(const HttpRequest& request, const HttpSink& sink, HttpResult& result);

// The module's entry; null when it cannot be loaded, with `failure` the
// module's path and the loader's reason.
HttpPerform httpTransfer(std::string& failure);
