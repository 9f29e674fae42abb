// The D-Bus comparison for the call rate: a small echo service on a
// private bus, and clients that call it the way bench-calls calls a
// kestle host, through the bus daemon.
//
// usage: bench-dbus serve ADDRESS
//            Owns the bus name, prints "ready", and echoes every Echo call
//            until the bus goes away.
//        bench-dbus rate ADDRESS CALLS CLIENTS...
//            For each count of client processes, each making CALLS calls of
//            a 44-byte array, prints "CLIENTS CALLS_PER_SECOND".
#include <dbus/dbus.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "bench/rate.h"

namespace {

constexpr const char* kBusName = "tovik.bench.Echo";
constexpr const char* kPath = "/tovik/bench/Echo";
constexpr const char* kInterface = "tovik.bench.Echo";
constexpr const char* kMethod = "Echo";

struct ConnectionCloser {
    void operator()(DBusConnection* c) const {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;

struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// A private connection to the bus at `address`, registered with it.
Connection connectBus(const char* address) {
    DBusError error;
    dbus_error_init(&error);
    Connection connection(dbus_connection_open_private(address, &error));
    if (connection == nullptr || !dbus_bus_register(connection.get(), &error)) {
        std::fprintf(stderr, "bench-dbus: cannot connect to %s: %s\n", address,
                     dbus_error_is_set(&error) ? error.message : "no connection");
        dbus_error_free(&error);
        return nullptr;
    }
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
    return connection;
}

int serve(const char* address) {
    Connection bus = connectBus(address);
    if (bus == nullptr) {
        return 1;
    }
    DBusError error;
    dbus_error_init(&error);
    if (dbus_bus_request_name(bus.get(), kBusName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        std::fprintf(stderr, "bench-dbus: cannot own %s: %s\n", kBusName,
                     dbus_error_is_set(&error) ? error.message : "taken");
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    // One thread, as the bus daemon is: read, answer, flush.
    while (dbus_connection_read_write(bus.get(), -1)) {
        for (;;) {
            Message call(dbus_connection_pop_message(bus.get()));
            if (call == nullptr) {
                break;
            }
            if (!dbus_message_is_method_call(call.get(), kInterface, kMethod)) {
                continue;
            }
            const unsigned char* bytes = nullptr;
            int count = 0;
            Message reply;
            if (dbus_message_get_args(call.get(), nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &bytes,
                                      &count, DBUS_TYPE_INVALID)) {
                reply.reset(dbus_message_new_method_return(call.get()));
                if (reply != nullptr) {
                    dbus_message_append_args(reply.get(), DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &bytes,
                                             count, DBUS_TYPE_INVALID);
                }
            } else {
                reply.reset(dbus_message_new_error(call.get(), DBUS_ERROR_INVALID_ARGS,
                                                   "expected an array of bytes"));
            }
            if (reply != nullptr) {
                dbus_connection_send(bus.get(), reply.get(), nullptr);
                dbus_connection_flush(bus.get());
            }
        }
    }
    return 0;
}

// One call of Echo with the payload; true when the same bytes came back.
bool echo(DBusConnection* bus) {
    static const unsigned char kBytes[bench::kCallPayload] = {1, 2, 3, 4};
    Message call(dbus_message_new_method_call(kBusName, kPath, kInterface, kMethod));
    const unsigned char* bytes = kBytes;
    if (call == nullptr ||
        !dbus_message_append_args(call.get(), DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &bytes,
                                  static_cast<int>(sizeof kBytes), DBUS_TYPE_INVALID)) {
        return false;
    }
    Message reply(dbus_connection_send_with_reply_and_block(bus, call.get(), 10000, nullptr));
    if (reply == nullptr) {
        return false;
    }
    const unsigned char* got = nullptr;
    int count = 0;
    return dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &got,
                                 &count, DBUS_TYPE_INVALID) &&
           count == static_cast<int>(sizeof kBytes) && std::memcmp(got, kBytes, sizeof kBytes) == 0;
}

int usage() {
    std::fputs("usage: bench-dbus serve ADDRESS | rate ADDRESS CALLS CLIENTS...\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "serve") == 0) {
        return serve(argv[2]);
    }
    if (argc < 5 || std::strcmp(argv[1], "rate") != 0) {
        return usage();
    }
    const char* address = argv[2];
    long calls;
    std::vector<long> clients;
    if (!bench::parseRateArgs(argc, argv, 3, &calls, &clients)) {
        return usage();
    }
    // Held by each client process for its whole run.
    static Connection bus;
    return bench::printRates("bench-dbus", clients, calls,
                             [address](long) -> std::function<bool()> {
                                 bus = connectBus(address);
                                 if (bus == nullptr) {
                                     return nullptr;
                                 }
                                 return [] { return echo(bus.get()); };
                             });
}
