// Finds and publishes services by name, with a socket directory in place of a central manager
// process. A lookup tries the services published in this process first, then the socket that the
// name maps to, and returns a proxy if something accepts there. Publishing and withdrawing are
// left to the pool. defaultServiceManager creates the shared instance on first use, unless
// setDefaultServiceManager has installed another before.
#define LOG_TAG "ServiceManager"
#include <binder/BpBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Status.h>
#include <binder/host_test.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utils/Log.h>
#include <utils/String8.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "friends.h"
#include "pool.h"
#include "transport.h"

namespace android {

namespace {

using binder::Status;

// Five tries with a pause between them: getService sleeps about 4 seconds in total, since there is
// no pause after the last try.
constexpr int kGetServiceTries = 5;
constexpr auto kGetServiceStep = std::chrono::seconds(1);
constexpr auto kWaitForServiceStep = std::chrono::milliseconds(100);

// A proxy whose first connection is already made, or null when nobody serves the socket.
sp<IBinder> connectProxy(const std::string& path) {
    const int fd = transport::connectTo(path);
    if (fd < 0) return nullptr;
    // The connection was just a probe; the proxy opens its own when it makes its first call.
    close(fd);
    return host_binder_proxy(path);
}

// Names are found in the socket directory, so other processes' services are seen as well.
class HostServiceManager : public IServiceManager, public BBinder {
  public:
    // Both bases have a version of this; BBinder's would log a warning and return an empty string.
    const String16& getInterfaceDescriptor() const override {
        return IServiceManager::getInterfaceDescriptor();
    }
    IBinder* onAsBinder() override { return this; }

    sp<IBinder> getService(const String16& name) const override {
        for (int i = 0;; ++i) {
            sp<IBinder> b = checkService(name);
            if (b != nullptr || i + 1 >= kGetServiceTries) return b;
            ALOGI("Waiting for service '%s'...", String8(name).string());
            std::this_thread::sleep_for(kGetServiceStep);
        }
    }

    sp<IBinder> checkService(const String16& name) const override {
        // A name must pass this check before it becomes part of a path.
        if (!transport::validName(name)) return nullptr;
        sp<IBinder> b = pool::local(name);
        if (b != nullptr) return b;
        return connectProxy(host_binder_socket_path(name));
    }

    status_t addService(const String16& name, const sp<IBinder>& service, bool /*allowIsolated*/,
                        int dumpsysFlags) override {
        return pool::publish(name, service, dumpsysFlags);
    }

    Vector<String16> listServices(int dumpsysFlags) override {
        std::set<std::string> names;
        const std::map<std::string, int> local = pool::localNames();
        for (const auto& [name, flags] : local) {
            // One shared bit is enough: a service published with flags 2 is listed for a request
            // of 3 but not for 1.
            if ((flags & dumpsysFlags) != 0) names.insert(name);
        }
        const std::string dir = transport::socketDir();
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string file = e->d_name;
                if (file == "." || file == "..") continue;
                const std::string name = transport::decodeName(file);
                // Already judged by its flags above; without this skip, a local service that was
                // filtered out would return through its socket.
                if (local.count(name) != 0) continue;
                // Other processes' priorities are not known here: every live socket is listed.
                struct stat st {};
                const std::string path = dir + "/" + file;
                // lstat does not follow links, so a symbolic link is passed over even if it leads
                // to a socket.
                if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
                const int fd = transport::connectTo(path);
                if (fd < 0) continue;  // left behind by a process that is gone
                close(fd);
                names.insert(name);
            }
            closedir(d);
        }
        Vector<String16> out;
        // The set has removed duplicates and put the names in byte order.
        for (const std::string& n : names) out.add(String16(n.c_str()));
        return out;
    }

    sp<IBinder> waitForService(const String16& name) override {
        // Checked up front, because checkService gives null for a bad name each time and the loop
        // below has no limit.
        if (!transport::validName(name)) return nullptr;
        for (;;) {
            sp<IBinder> b = checkService(name);
            if (b != nullptr) return b;
            std::this_thread::sleep_for(kWaitForServiceStep);
        }
    }

    bool isDeclared(const String16& /*name*/) override { return false; }
};

std::mutex gLock;
sp<IServiceManager>* gDefault = nullptr;  // never released, like the process state

}  // namespace

const String16& IServiceManager::getInterfaceDescriptor() const {
    static const String16 descriptor("android.os.IServiceManager");
    return descriptor;
}

sp<IServiceManager> defaultServiceManager() {
    std::lock_guard<std::mutex> lock(gLock);
    if (gDefault == nullptr) gDefault = new sp<IServiceManager>(new HostServiceManager);
    return *gDefault;
}

void setDefaultServiceManager(const sp<IServiceManager>& sm) {
    std::lock_guard<std::mutex> lock(gLock);
    // Must run before the first defaultServiceManager(): replacing the instance later would leave
    // callers working with two different managers.
    LOG_ALWAYS_FATAL_IF(gDefault != nullptr,
                        "setDefaultServiceManager() called after defaultServiceManager()");
    gDefault = new sp<IServiceManager>(sm);
}

sp<IBinder> host_binder_connect(const String16& name) {
    if (!transport::validName(name)) return nullptr;
    return connectProxy(host_binder_socket_path(name));
}

std::string host_binder_socket_path(const String16& name) {
    return transport::socketDir() + "/" + transport::encodeName(name);
}

void host_binder_remove_service(const String16& name) {
    pool::withdraw(name);
}

size_t host_binder_max_frame() {
    return transport::kMaxFrameBytes;
}

}  // namespace android
