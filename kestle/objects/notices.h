// The process's notice thread: watches names in the directory for the
// watchers of IServiceDirectory::watchService and for the death recipients
// of handles, so that both are told as things happen, whether or not the
// process makes calls. Started by the first watch; a process that watches
// nothing (tovik) starts no thread.
#pragma once

#include <string>

#include "kestle/IServiceDirectory.h"
#include "kestle/objects/directory_connection.h"
#include "kestle/objects/remote_kestle.h"

namespace kestle {

namespace notices {

// Watches `name` (empty: every name) in the directory at `path`.
status_t watch(const std::string& path, const String16& name, const sp<ServiceWatcher>& watcher);
// Ends every watch of `watcher` in the directory at `path`.
status_t unwatch(const std::string& path, const sp<ServiceWatcher>& watcher);

// Tells `links` that its host is gone (HostLinks::lost) as soon as the
// directory at `path` says that `name` of that process left.
void watchHost(const std::string& path, const String16& name, const sp<HostLinks>& links);
void unwatchHost(const std::string& path, const String16& name, const HostLinks* links);

}  // namespace notices

// A directory connection, greeted; null when nothing there speaks the
// protocol.
sp<DirectoryConnection> openDirectoryConnection(const char* path);

}  // namespace kestle
