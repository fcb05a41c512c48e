/*
 * Moves whole buffers over a socket by repeating send or recv until no bytes are left.
 */
#include "video_channel.h"

#include <sys/socket.h>

#include <cerrno>

namespace {

// `transfer` (send or recv of some of the bytes) until all have gone.
template <typename Byte, typename Transfer>
bool whole(Byte* at, size_t size, Transfer transfer)
{
    while (size > 0) {
        const ssize_t done = transfer(at, size);
        if (done < 0 && errno == EINTR)
            continue;
        // Zero from recv means the other end has closed; a size of zero never gets here and
        // succeeds.
        if (done <= 0)
            return false;
        at += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

}  // namespace

bool sendAll(int fd, const void* bytes, size_t size)
{
    // With MSG_NOSIGNAL a closed peer makes send fail instead of raising SIGPIPE.
    return whole(static_cast<const char*>(bytes), size,
                 [fd](const char* at, size_t left) { return send(fd, at, left, MSG_NOSIGNAL); });
}

bool receiveAll(int fd, void* bytes, size_t size)
{
    return whole(static_cast<char*>(bytes), size, [fd](char* at, size_t left) { return recv(fd, at, left, 0); });
}
