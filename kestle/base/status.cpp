/*
 * Maps a status code to a short text: a fixed string for the listed codes, otherwise the number
 * itself.
 */
#include "kestle/Status.h"

#include <cstdio>

namespace kestle {

const char* statusText(status_t status) {
    switch (status) {
        case OK:
            return "ok";
        case UNKNOWN_ERROR:
            return "unknown error";
        case DEAD_PEER:
            return "dead peer";
        case UNKNOWN_CODE:
            return "unknown code";
        case BAD_DATA:
            return "bad data";
        case TOO_LARGE:
            return "too large";
        case PERMISSION_DENIED:
            return "permission denied";
        case NO_SUCH_NAME:
            return "no such name";
        case PROTOCOL_ERROR:
            return "protocol error";
        case NAME_TAKEN:
            return "name taken";
        case INVALID_NAME:
            return "invalid name";
        case OVER_LIMIT:
            return "over limit";
        case NO_DIRECTORY:
            return "no directory";
        case BAD_ARGUMENT:
            return "bad argument";
        case TIMED_OUT:
            return "timed out";
    }
    // One buffer per thread, so threads cannot overwrite each other's text, but the next unlisted
    // status in the same thread replaces it. The longest text, "status -2147483648", takes 19
    // bytes with its NUL.
    thread_local char text[24];
    std::snprintf(text, sizeof text, "status %d", static_cast<int>(status));
    return text;
}

}  // namespace kestle
