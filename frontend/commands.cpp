// The commands: check, list and call, with the intent record of a call.
#include <getopt.h>

#include <cstdint>
#include <cstring>

#include "frontend/plain_text.h"
#include "frontend/run_state.h"
#include "kestle/IKestle.h"
#include "kestle/Parcel.h"
#include "kestle/Status.h"
#include "kestle/String16.h"
#include "kestle/TextOutput.h"
#include "kestle/Vector.h"

namespace tovik {

using kestle::IKestle;
using kestle::IServiceDirectory;
using kestle::Parcel;
using kestle::sp;
using kestle::status_t;
using kestle::String16;
using kestle::terr;
using kestle::tout;

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a number as atoi does (leading blanks, a sign, decimal digits up to
// the first other character; no number gives 0), but defined for every
// input: the result is the low 32 bits of the value in two's complement, so
// 4294967295 gives -1 and no text can overflow.
int32_t toInt32(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    while (isBlank(*text)) {
        ++text;
    }
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') {
        ++text;
    }
    uint32_t value = 0;  // unsigned, so the arithmetic wraps modulo 2^32
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + static_cast<uint32_t>(*text - '0');
    }
    return static_cast<int32_t>(negative ? 0u - value : value);
}

void commandLineError() {
    exitStatus = kStatusBadCommand;
    showUsage = true;
}

// The directory failed while the command asked it: the command has no
// result to give, and the run ends as one without a directory.
void lostDirectory(status_t status) {
    terr << "tovik: Lost the service manager: " << kestle::statusText(status) << "\n";
    exitStatus = kStatusNoDirectory;
}

// The run's first request failed. The handle was made without waiting for
// the greeting, so NO_DIRECTORY here is what a null handle is at the start.
void firstRequestFailed(status_t status) {
    if (status == kestle::NO_DIRECTORY) {
        noDirectory();
    } else {
        lostDirectory(status);
    }
}

// An absent value is the null string, -1; a present one a string.
void writeNullableString(Parcel& parcel, const char* value) {
    if (value == nullptr) {
        parcel.writeInt32(-1);
    } else {
        parcel.writeString16(String16(value));
    }
}

// Reads KEY=VALUE arguments from optind on, up to the first argument without
// a key, and writes the intent record. Every argument with a key is taken,
// known or not, so an intent ends the call's arguments.
void writeIntent(Parcel& data, int argc, char** argv) {
    ++optind;
    const char* action = nullptr;
    const char* uri = nullptr;
    const char* type = nullptr;
    int32_t launchFlags = 0;
    const char* component = nullptr;
    while (optind < argc) {
        // strtok_r skips leading and repeated '=', and splits in place.
        char* context = nullptr;
        const char* key = strtok_r(argv[optind], "=", &context);
        if (key == nullptr) {
            break;
        }
        const char* value = strtok_r(nullptr, "=", &context);
        if (std::strcmp(key, "action") == 0) {
            action = value;
        } else if (std::strcmp(key, "data") == 0) {
            uri = value;
        } else if (std::strcmp(key, "type") == 0) {
            type = value;
        } else if (std::strcmp(key, "launchFlags") == 0) {
            launchFlags = toInt32(value);  // no value gives 0
        } else if (std::strcmp(key, "component") == 0) {
            component = value;
        }
        // "categories" and unknown keys leave the record as it is.
        ++optind;
    }
    writeNullableString(data, action);
    writeNullableString(data, uri);
    writeNullableString(data, type);
    data.writeInt32(launchFlags);
    writeNullableString(data, component);
    data.writeInt32(0);
    data.writeInt32(-1);
}

// Writes the call's arguments from optind on. False, after the message,
// when one is wrong: the caller then sends nothing, so a mistyped command
// line never reaches the service as a call the user did not mean.
bool writeCallArguments(Parcel& data, int argc, char** argv) {
    while (optind < argc) {
        const char* word = argv[optind];
        if (std::strcmp(word, "i32") == 0) {
            ++optind;
            if (optind >= argc) {
                terr << "tovik: no integer supplied for 'i32'"
                     << "\n";
                return false;
            }
            data.writeInt32(toInt32(argv[optind++]));
        } else if (std::strcmp(word, "s16") == 0) {
            ++optind;
            if (optind >= argc) {
                terr << "tovik: no string supplied for 's16'"
                     << "\n";
                return false;
            }
            data.writeString16(String16(argv[optind++]));
        } else if (std::strcmp(word, "null") == 0) {
            ++optind;
            data.writeStrongKestle(nullptr);
        } else if (std::strcmp(word, "intent") == 0) {
            writeIntent(data, argc, argv);
        } else {
            terr << "tovik: unknown option " << word << "\n";
            return false;
        }
    }
    return true;
}

}  // namespace

void checkCommand(const sp<IServiceDirectory>& directory, int argc, char** argv) {
    ++optind;
    if (optind >= argc) {
        terr << "tovik: No service specified for check"
             << "\n";
        commandLineError();
        return;
    }
    const char* name = argv[optind];
    status_t status = kestle::OK;
    // Asks for no link: the check never calls the service.
    const bool found = directory->checkService(String16(name), &status);
    if (status != kestle::OK) {
        firstRequestFailed(status);
        return;
    }
    tout << "Service " << name << (found ? ": found" : ": not found") << "\n";
}

void listCommand(const sp<IServiceDirectory>& directory, int /*argc*/, char** /*argv*/) {
    status_t status = kestle::OK;
    kestle::Vector<String16> names = directory->listServiceNames(&status);
    if (status != kestle::OK) {
        firstRequestFailed(status);
        return;
    }
    tout << "Found " << static_cast<unsigned int>(names.size()) << " services:"
         << "\n";
    for (size_t i = 0; i < names.size(); ++i) {
        String16 name = names[i];
        sp<IKestle> service = directory->findService(name, &status);
        if (status != kestle::OK) {
            // The lines so far are out already; the rest cannot be told.
            lostDirectory(status);
            return;
        }
        // The head of the line is out before the query, so a slow service
        // shows which one it is.
        tout << static_cast<unsigned int>(i) << "\t" << toPlainString(name) << ": [";
        String16 interfaceName = queryInterfaceName(service);
        tout << toPlainString(interfaceName) << "]"
             << "\n";
    }
}

void callCommand(const sp<IServiceDirectory>& directory, int argc, char** argv) {
    const int at = optind;  // the word "call"
    optind = at + 1;
    if (argc <= at + 2) {
        terr << (argc <= at + 1 ? "tovik: No service specified for call"
                                : "tovik: No code specified for call")
             << "\n";
        commandLineError();
        return;
    }
    const char* serviceName = argv[at + 1];
    optind = at + 2;
    status_t status = kestle::OK;
    sp<IKestle> service = directory->findService(String16(serviceName), &status);
    if (status != kestle::OK) {
        firstRequestFailed(status);
        return;
    }
    // Asked first: a service is callable only if it names its interface,
    // and that name heads the call.
    String16 interfaceName = queryInterfaceName(service);
    const uint32_t code = static_cast<uint32_t>(toInt32(argv[at + 2]));
    optind = at + 3;
    if (service == nullptr || interfaceName.empty()) {
        terr << "tovik: Service " << serviceName << " does not exist"
             << "\n";
        exitStatus = kStatusBadCommand;
        return;
    }

    Parcel data;
    data.writeInterfaceToken(interfaceName);
    if (!writeCallArguments(data, argc, argv)) {
        commandLineError();
        return;
    }
    // A parcel that went over the size limit while it was written carries
    // the error, and the call fails with it instead of sending part of it.
    Parcel reply;
    status = service->invoke(code, data, &reply, 0);
    tout << "Result: ";
    reply.print(tout, 0);
    tout << "\n";
    if (status != kestle::OK) {
        // The result line first, also where both streams share a terminal.
        tout.flush();
        terr << "tovik: Call to " << serviceName << " failed: " << kestle::statusText(status)
             << "\n";
        exitStatus = kStatusBadCommand;
    }
}

}  // namespace tovik
