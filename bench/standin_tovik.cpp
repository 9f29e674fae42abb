// A stand-in for tovik, used by bench/run only while the real tool is not
// in the tree: the same transactions in the same order (list, check, and
// call with i32, s16 and null), so the figures measure the runtime and the
// link, not the front end.
#include <cstdlib>
#include <cstring>

#include "kestle/IServiceDirectory.h"
#include "kestle/TextOutput.h"

using namespace kestle;

namespace {

// Asks the service itself for its interface name, which costs one transaction. A null service and
// a failed query both give an empty string: list shows that as empty brackets, and call takes it
// to mean that there is no such service.
String16 queryInterfaceName(const sp<IKestle>& service) {
    if (service == nullptr) {
        return String16();
    }
    Parcel data, reply;
    if (service->invoke(INTERFACE_QUERY_CODE, data, &reply, 0) != OK) {
        return String16();
    }
    return reply.readString16();
}

// Turns each UTF-16 unit into one char, with '?' for a unit from 0x80 up; a character made of a
// surrogate pair therefore shows as two. The second element of `one` stays zero and ends the
// string handed to append.
String8 plain(const String16& text) {
    String8 out;
    char one[2] = {0, 0};
    for (size_t i = 0; i < text.size(); ++i) {
        one[0] = text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
        out.append(one);
    }
    return out;
}

int list(IServiceDirectory& directory) {
    Vector<String16> names = directory.listServiceNames();
    tout << "Found " << static_cast<unsigned>(names.size()) << " services:\n";
    for (size_t i = 0; i < names.size(); ++i) {
        // A name can lose its service after the listing was made; the null pointer that
        // findService may then give is handled in queryInterfaceName.
        sp<IKestle> service = directory.findService(names[i]);
        tout << static_cast<unsigned>(i) << "\t" << plain(names[i]) << ": [";
        tout << plain(queryInterfaceName(service)) << "]\n";
    }
    return 0;
}

// The answer is only in the printed text: the status is 0 whether or not the service was found.
int check(IServiceDirectory& directory, const char* name) {
    sp<IKestle> service = directory.findService(String16(name));
    tout << "Service " << name << (service != nullptr ? ": found\n" : ": not found\n");
    return 0;
}

// main passes argv moved on by two words. For `call foo 3 i32 5`, argv[0] is "foo", argv[1] is the
// code "3", and the typed arguments start at index 2.
int call(IServiceDirectory& directory, int argc, char** argv) {
    sp<IKestle> service = directory.findService(String16(argv[0]));
    String16 interfaceName = queryInterfaceName(service);
    if (interfaceName.empty()) {
        terr << "tovik: Service " << argv[0] << " does not exist\n";
        return 10;
    }
    Parcel data, reply;
    // The token goes in ahead of the arguments, and its name is the one the service just reported.
    data.writeInterfaceToken(interfaceName);
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "i32") == 0 && i + 1 < argc) {
            data.writeInt32(std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "s16") == 0 && i + 1 < argc) {
            data.writeString16(String16(argv[++i]));
        } else if (std::strcmp(argv[i], "null") == 0) {
            data.writeStrongKestle(nullptr);
        } else {
            // A type word with no value after it also ends here, before the call itself is sent.
            terr << "tovik: unknown option " << argv[i] << "\n";
            return 10;
        }
    }
    service->invoke(static_cast<uint32_t>(std::atoi(argv[1])), data, &reply, 0);
    tout << "Result: ";
    reply.print(tout, 0);
    tout << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    sp<IServiceDirectory> directory = defaultServiceManager();
    if (directory == nullptr) {
        terr << "tovik: Unable to get default service manager!\n";
        return 20;
    }
    int status = 10;
    if (argc >= 2 && std::strcmp(argv[1], "list") == 0) {
        status = list(*directory);
    } else if (argc >= 3 && std::strcmp(argv[1], "check") == 0) {
        status = check(*directory, argv[2]);
    } else if (argc >= 4 && std::strcmp(argv[1], "call") == 0) {
        status = call(*directory, argc - 2, argv + 2);
    } else {
        terr << "usage: tovik list | check SERVICE | call SERVICE CODE [i32 N | s16 S | null]...\n";
    }
    tout.flush();
    return status;
}
