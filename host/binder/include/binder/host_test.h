#pragma once

// Host-only test hooks of the binder stand-in.

#include <binder/IBinder.h>
#include <binder/Parcel.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace android {

// A proxy for the service's socket even when the service lives in this process (checkService
// returns the local object then), so tests can drive the real transport in one process.
sp<IBinder> host_binder_connect(const String16& name);
// A proxy for whatever serves socketPath, connecting lazily (DEAD_OBJECT when nobody does).
sp<IBinder> host_binder_proxy(const std::string& socketPath);
// Path of a service's socket under the current root.
std::string host_binder_socket_path(const String16& name);
// Withdraws a service this process published: closes its socket and removes it.
void host_binder_remove_service(const String16& name);
// Largest request or reply frame the transport accepts, in bytes.
size_t host_binder_max_frame();
// How long the serving side gives a request to arrive whole and a reply to be taken (5 s);
// returns the time it gave before.
std::chrono::milliseconds host_binder_set_frame_timeout(std::chrono::milliseconds timeout);
// Stability level a binder carries: 0 undeclared, 0b000011 vendor, 0b001100 system, 0b111111 vintf.
int16_t host_binder_stability_level(const IBinder* binder);

// What the transport sends of a parcel's objects: binders, which cannot leave the process, and
// the offsets and numbers of its file descriptors, in parcel order.
size_t host_parcel_binder_count(const Parcel& parcel);
std::vector<std::pair<size_t, int>> host_parcel_fds(const Parcel& parcel);
// Makes the descriptor objects at offsets (as sent, in order) refer to fds, which the parcel then
// owns, as the driver installs them on the device. On failure nothing is adopted.
status_t host_parcel_adopt_fds(Parcel* parcel, const std::vector<uint32_t>& offsets,
                               const std::vector<int>& fds);

}  // namespace android
