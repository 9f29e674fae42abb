// The connect floor's client: a fresh process that connects to the Unix
// socket at $BENCH_FLOOR_SOCKET, sends one 64-byte request and reads the
// 64-byte reply. Exits 0 only when the whole reply came.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

int main() {
    const char* path = std::getenv("BENCH_FLOOR_SOCKET");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path == nullptr || std::strlen(path) >= sizeof addr.sun_path) {
        return 2;
    }
    std::strcpy(addr.sun_path, path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        return 1;
    }
    char message[64] = "request";
    if (::write(fd, message, sizeof message) != static_cast<ssize_t>(sizeof message)) {
        return 1;
    }
    size_t got = 0;
    while (got < sizeof message) {
        ssize_t n = ::read(fd, message + got, sizeof message - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return 1;
        }
        got += static_cast<size_t>(n);
    }
    return 0;
}
