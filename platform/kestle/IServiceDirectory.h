// The service directory: names of services, and the means to reach them.
#pragma once

#include "kestle/IKestle.h"
#include "kestle/RefBase.h"
#include "kestle/Status.h"
#include "kestle/String16.h"
#include "kestle/Vector.h"

namespace kestle {

class IServiceDirectory : public RefBase {
  public:
    // The object registered under `name`, or null when there is none (or the
    // directory cannot be asked).
    virtual sp<IKestle> findService(const String16& name) = 0;
    // Every registered name in ascending order of code units; empty when the
    // directory cannot be asked.
    virtual Vector<String16> listServiceNames() = 0;
    // Registers an object of this process under `name`. NAME_TAKEN,
    // INVALID_NAME, PERMISSION_DENIED or a transport failure. The name stays
    // registered until this process exits or loses its directory connection.
    // Calls reach the object once serve() runs.
    virtual status_t addService(const String16& name, const sp<LocalKestle>& service) = 0;
    // Serves calls to this process's objects on the calling thread until the
    // directory connection is lost; returns DEAD_PEER then, or another
    // failure. Needs at least one addService first (BAD_ARGUMENT otherwise).
    // While it runs, the handle belongs to it: register every object before.
    virtual status_t serve() = 0;
};

// The process's handle on the directory at $KESTLE_DIRECTORY, or at
// /run/kestle/directory when that is unset or empty. Null when nothing there
// speaks the protocol. The first successful call connects; later calls give
// the same handle.
sp<IServiceDirectory> defaultServiceManager();

}  // namespace kestle
