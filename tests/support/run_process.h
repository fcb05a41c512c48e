#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ProcessResult {
    std::string out;
    std::string err;
    int exitCode = -1;   // -1 when ended by a signal
    int signal = 0;      // the signal that ended it, else 0
    int64_t peakRssKb = 0;
};

struct ProcessOptions {
    std::string input;               // written to the child's stdin, then closed
    int64_t addressSpaceLimit = 0;   // RLIMIT_AS in bytes, 0 for none
    int openFileLimit = 0;           // RLIMIT_NOFILE, 0 for none; the child then has only fds 0-2
    int64_t readOutputBytes = -1;    // close stdout after this many bytes (-1: read all)
    std::string workingDirectory;    // empty: inherit
    std::string killWhenOutput;      // SIGKILL the child once stdout holds this text
    std::vector<std::string> environment;  // extra NAME=VALUE entries for the child
    std::string stdinPath;           // read stdin from this path instead of `input`
    std::string stdoutPath;          // send stdout to this path (created or truncated) instead of a pipe
    bool closeStdout = false;        // start the child with stdout closed
};

// Runs a program and collects its output without deadlocking on full pipes.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
