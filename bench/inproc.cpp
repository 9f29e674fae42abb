// In-process figures, with Google Benchmark:
//   SocketPairRoundTrip   64 bytes there and back over a socket pair between
//                         this process and a forked child that echoes them:
//                         the floor of one call between two processes.
//   FrameRoundTrip        the same through kestle's HostLink and
//                         FrameStream, with a forked child that answers
//                         frames: what the runtime adds to one round trip.
//   EchoServer            64 bytes there and back, one connection per
//                         thread, to one forked single-threaded epoll server
//                         that echoes them: the floor of a daemon answering
//                         many clients, run with 8 threads as the finds are.
//   DirectoryFind         findService in a loop on the directory at
//                         $KESTLE_DIRECTORY, one connection per thread, for
//                         the name in $BENCH_FIND_NAME (skipped when unset).
//   InProcessCall         a call of 44 bytes to an echoing object of this
//                         process, registered with the directory at
//                         $KESTLE_DIRECTORY and found through it, so the
//                         call goes straight to the object (skipped when
//                         no directory answers there).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "bench/floor_io.h"
#include "kestle/IServiceDirectory.h"
#include "kestle/objects/directory_client.h"
#include "kestle/objects/host_link.h"

namespace {

using bench::kMessage;
using bench::readAll;
using bench::roundTrip;

// A child that runs `serve` on its end of a fresh socket pair; the parent
// gets the other end. The child ends when the parent closes its end.
template <typename Serve>
pid_t forkPeer(int* parentEnd, Serve serve) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
        return -1;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pair[0]);
        serve(pair[1]);
        ::_exit(0);
    }
    ::close(pair[1]);
    *parentEnd = pair[0];
    return pid;
}

void reap(pid_t pid) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void SocketPairRoundTrip(benchmark::State& state) {
    int fd = -1;
    pid_t pid = forkPeer(&fd, [](int end) {
        char buffer[kMessage];
        while (readAll(end, buffer, kMessage)) {
            if (::write(end, buffer, kMessage) != static_cast<ssize_t>(kMessage)) {
                break;
            }
        }
    });
    if (pid < 0) {
        state.SkipWithError("socketpair or fork failed");
        return;
    }
    char buffer[kMessage] = "request";
    for (auto _ : state) {
        if (!roundTrip(fd, buffer)) {
            state.SkipWithError("the echo child went away");
            break;
        }
    }
    ::close(fd);
    reap(pid);
}
BENCHMARK(SocketPairRoundTrip)->UseRealTime();

void FrameRoundTrip(benchmark::State& state) {
    using namespace kestle;
    int fd = -1;
    pid_t pid = forkPeer(&fd, [](int end) {
        // A blocking stand-in for the host loop: read a frame, reply with
        // its payload.
        FrameStream stream{UniqueFd(end), false};
        for (;;) {
            Frame frame;
            bool got = false;
            if (stream.next(&frame, &got) != OK) {
                return;
            }
            if (!got) {
                if (stream.receive() != OK) {
                    return;
                }
                continue;
            }
            FrameHeader header = FrameHeader::reply(OK, 0, frame.header.size);
            if (stream.send(header, frame.payload) != OK) {
                return;
            }
        }
    });
    if (pid < 0) {
        state.SkipWithError("socketpair or fork failed");
        return;
    }
    {
        sp<HostLink> connection = makeStrong<HostLink>(UniqueFd(fd));
        Parcel data;
        // 20 bytes of header and 44 of data: 64 bytes on the wire, as above.
        for (int i = 0; i < 11; ++i) {
            data.writeInt32(i);
        }
        for (auto _ : state) {
            Parcel reply;
            if (connection->transact(1, 1, data, &reply, 0) != OK) {
                state.SkipWithError("the frame child went away");
                break;
            }
        }
    }  // the connection closes its end, so the child ends
    reap(pid);
}
BENCHMARK(FrameRoundTrip)->UseRealTime();

// The echo server of EchoServer: started once, on a socket in a private
// folder, and stopped at exit.
struct EchoServer {
    std::string folder;
    std::string path;
    pid_t pid = -1;

    ~EchoServer() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            reap(pid);
            ::unlink(path.c_str());
            ::rmdir(folder.c_str());
        }
    }

    // Serves until the lifeline, whose other end only this process holds,
    // reports that this process is gone.
    static void serve(int listener, int lifeline) {
        int epoll = ::epoll_create1(0);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = listener;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &ev);
        ev.data.fd = lifeline;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, lifeline, &ev);
        char buffer[kMessage];
        for (;;) {
            epoll_event events[64];
            int n = ::epoll_wait(epoll, events, 64, -1);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == lifeline) {
                    return;
                }
                if (fd == listener) {
                    int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
                    if (client >= 0) {
                        ev.data.fd = client;
                        ::epoll_ctl(epoll, EPOLL_CTL_ADD, client, &ev);
                    }
                    continue;
                }
                ssize_t got = ::read(fd, buffer, sizeof buffer);
                if (got <= 0) {
                    if (got == 0 || errno != EAGAIN) {
                        ::close(fd);
                    }
                    continue;
                }
                if (::write(fd, buffer, static_cast<size_t>(got)) != got) {
                    ::close(fd);
                }
            }
        }
    }

    bool start() {
        char pattern[] = "/tmp/kestle-bench-echo.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            return false;
        }
        folder = pattern;
        path = folder + "/echo";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
            ::listen(listener, SOMAXCONN) < 0) {
            return false;
        }
        int lifeline[2];
        if (::pipe2(lifeline, O_CLOEXEC) < 0) {
            return false;
        }
        pid = ::fork();
        if (pid == 0) {
            ::close(lifeline[1]);
            serve(listener, lifeline[0]);
            ::unlink(path.c_str());
            ::rmdir(folder.c_str());
            ::_exit(0);
        }
        ::close(listener);
        ::close(lifeline[0]);
        return pid > 0;
    }
};

void EchoServerRoundTrip(benchmark::State& state) {
    static EchoServer server;
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] { started = server.start(); });
    if (!started) {
        state.SkipWithError("cannot start the echo server");
        return;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, server.path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        state.SkipWithError("cannot connect to the echo server");
        return;
    }
    char buffer[kMessage] = "request";
    for (auto _ : state) {
        if (!roundTrip(fd, buffer)) {
            state.SkipWithError("the echo server went away");
            break;
        }
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EchoServerRoundTrip)->Threads(8)->UseRealTime();

void DirectoryFind(benchmark::State& state) {
    using namespace kestle;
    const char* name = std::getenv("BENCH_FIND_NAME");
    if (name == nullptr) {
        state.SkipWithError("BENCH_FIND_NAME is not set");
        return;
    }
    sp<IServiceDirectory> directory = connectDirectory(directoryPath());
    if (directory == nullptr) {
        state.SkipWithError("no directory at $KESTLE_DIRECTORY");
        return;
    }
    const String16 service(name);
    for (auto _ : state) {
        if (directory->findService(service) == nullptr) {
            state.SkipWithError("findService failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DirectoryFind)->Threads(8)->UseRealTime();

class Echo final : public kestle::LocalKestle {
  public:
    Echo() : LocalKestle(kestle::String16("bench.IEcho")) {}

  protected:
    kestle::status_t onTransact(uint32_t, const kestle::Parcel& data, kestle::Parcel* reply,
                                uint32_t) override {
        return reply->setData(data.data(), data.dataSize());
    }
};

void InProcessCall(benchmark::State& state) {
    using namespace kestle;
    sp<IServiceDirectory> directory = defaultServiceManager();
    if (directory == nullptr) {
        state.SkipWithError("no directory at $KESTLE_DIRECTORY");
        return;
    }
    // One name per process, so runs side by side never collide.
    const String16 name(("bench.inproc." + std::to_string(::getpid())).c_str());
    static status_t added = directory->addService(name, makeStrong<Echo>());
    sp<IKestle> echo = added == OK ? directory->findService(name) : nullptr;
    if (echo == nullptr) {
        state.SkipWithError("cannot register and find the echo object");
        return;
    }
    Parcel data;
    for (int i = 0; i < 11; ++i) {
        data.writeInt32(i);
    }
    for (auto _ : state) {
        Parcel reply;
        if (echo->invoke(1, data, &reply, 0) != OK) {
            state.SkipWithError("the call failed");
            break;
        }
        benchmark::DoNotOptimize(reply.data());
    }
}
BENCHMARK(InProcessCall);

}  // namespace

BENCHMARK_MAIN();
