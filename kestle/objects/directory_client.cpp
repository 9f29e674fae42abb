// The client of the service directory, and the process's hosting state.
#include "kestle/objects/directory_client.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "kestle/IServiceDirectory.h"
#include "kestle/objects/connection.h"
#include "kestle/objects/host.h"
#include "kestle/objects/protocol.h"
#include "kestle/objects/remote_kestle.h"
#include "kestle/wire/limits.h"

namespace kestle {

namespace {

constexpr const char* kDefaultDirectoryPath = "/run/kestle/directory";

class DirectoryClient final : public IServiceDirectory {
  public:
    explicit DirectoryClient(sp<Connection> connection) : mDirectory(std::move(connection)) {}

    sp<IKestle> findService(const String16& name) override;
    Vector<String16> listServiceNames() override;
    status_t addService(const String16& name, const sp<LocalKestle>& service) override;
    status_t serve() override;

  private:
    status_t find(const String16& name, uint32_t flags, int32_t* host, int32_t* object,
                  UniqueFd* link);

    std::mutex mLock;
    sp<Connection> mDirectory;
    std::map<int32_t, sp<Connection>> mHosts;  // one connection per host process
    std::vector<sp<LocalKestle>> mLocal;       // objects of this process, by number
    int32_t mSelf = -1;                        // this process's host id, once it registered
};

status_t DirectoryClient::find(const String16& name, uint32_t flags, int32_t* host, int32_t* object,
                               UniqueFd* link) {
    Parcel data;
    status_t status = data.writeString16(name);
    if (status != OK) {
        return status;
    }
    Parcel reply;
    status = mDirectory->transact(directory::kObject, directory::kFind, data, &reply, flags, link);
    if (status != OK) {
        return status;
    }
    if (reply.readInt32(host) != OK || reply.readInt32(object) != OK || *object < 0) {
        return BAD_DATA;
    }
    return OK;
}

sp<IKestle> DirectoryClient::findService(const String16& name) {
    std::lock_guard<std::mutex> hold(mLock);
    int32_t host, object;
    UniqueFd link;
    if (find(name, 0, &host, &object, &link) != OK) {
        return nullptr;
    }
    if (host == mSelf) {
        return static_cast<size_t>(object) < mLocal.size() ? sp<IKestle>(mLocal[object]) : nullptr;
    }
    auto it = mHosts.find(host);
    if (!link.valid() && (it == mHosts.end() || it->second->dead())) {
        // The directory believes we are linked to this host, but we hold no
        // usable connection: ask for a fresh one.
        if (find(name, directory::kFindNewLink, &host, &object, &link) != OK || !link.valid()) {
            return nullptr;
        }
        it = mHosts.find(host);
    }
    if (link.valid()) {
        sp<Connection> connection(new Connection(std::move(link), false));
        if (it == mHosts.end()) {
            it = mHosts.emplace(host, connection).first;
        } else {
            it->second = connection;
        }
    }
    return sp<IKestle>(new RemoteKestle(it->second, static_cast<uint32_t>(object)));
}

Vector<String16> DirectoryClient::listServiceNames() {
    std::lock_guard<std::mutex> hold(mLock);
    Vector<String16> names;
    bool more = true;
    while (more) {
        Parcel data;
        if (names.empty()) {
            data.writeNullString16();
        } else {
            data.writeString16(names[names.size() - 1]);
        }
        Parcel reply;
        if (mDirectory->transact(directory::kObject, directory::kList, data, &reply, 0) != OK) {
            return Vector<String16>();
        }
        int32_t count;
        if (reply.readInt32(&count) != OK || count < 0) {
            return Vector<String16>();
        }
        for (int32_t i = 0; i < count; ++i) {
            String16 name;
            if (reply.readString16(&name) != OK) {
                return Vector<String16>();
            }
            names.add(std::move(name));
        }
        int32_t follows;
        if (reply.readInt32(&follows) != OK) {
            return Vector<String16>();
        }
        // A page that adds nothing cannot advance the cursor.
        more = follows != 0 && count > 0;
    }
    return names;
}

status_t DirectoryClient::addService(const String16& name, const sp<LocalKestle>& service) {
    if (service == nullptr) {
        return BAD_ARGUMENT;
    }
    std::lock_guard<std::mutex> hold(mLock);
    Parcel data;
    data.writeString16(name);
    data.writeInt32(static_cast<int32_t>(mLocal.size()));
    if (data.error() != OK) {
        return data.error();
    }
    Parcel reply;
    status_t status =
            mDirectory->transact(directory::kObject, directory::kRegister, data, &reply, 0);
    if (status != OK) {
        return status;
    }
    if (reply.readInt32(&mSelf) != OK) {
        return BAD_DATA;
    }
    mLocal.push_back(service);
    return OK;
}

status_t DirectoryClient::serve() {
    std::lock_guard<std::mutex> hold(mLock);
    if (mLocal.empty()) {
        return BAD_ARGUMENT;
    }
    return Host::run(*mDirectory, mLocal);
}

}  // namespace

const char* directoryPath() {
    const char* path = std::getenv("KESTLE_DIRECTORY");
    return path != nullptr && path[0] != '\0' ? path : kDefaultDirectoryPath;
}

sp<IServiceDirectory> connectDirectory(const char* path) {
    UniqueFd fd = connectUnix(path);
    if (!fd.valid()) {
        return nullptr;
    }
    sp<Connection> connection(new Connection(std::move(fd), true));
    // A greeting proves that what listens there speaks the protocol.
    Parcel data;
    data.writeInt32(directory::kProtocolVersion);
    Parcel reply;
    int32_t version;
    if (connection->transact(directory::kObject, directory::kHello, data, &reply, 0, nullptr,
                             kHelloTimeoutMs) != OK ||
        reply.readInt32(&version) != OK || version != directory::kProtocolVersion) {
        return nullptr;
    }
    return sp<IServiceDirectory>(new DirectoryClient(std::move(connection)));
}

sp<IServiceDirectory> defaultServiceManager() {
    static std::mutex lock;
    static sp<IServiceDirectory> directory;
    std::lock_guard<std::mutex> hold(lock);
    if (directory == nullptr) {
        directory = connectDirectory(directoryPath());
    }
    return directory;
}

}  // namespace kestle
