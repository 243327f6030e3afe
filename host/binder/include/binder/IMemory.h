#pragma once

// Shared memory interfaces, declared so that APIs taking them (AudioTrack::set's shared buffer)
// keep the platform's signatures. The host stand-ins never create or map shared memory.

#include <binder/IInterface.h>
#include <stdint.h>
#include <sys/types.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android {

class IMemoryHeap : public IInterface {
  public:
    DECLARE_META_INTERFACE(MemoryHeap)

    virtual int getHeapID() const = 0;
    virtual void* getBase() const = 0;
    virtual size_t getSize() const = 0;
    virtual uint32_t getFlags() const = 0;
    virtual off_t getOffset() const = 0;
};

class IMemory : public IInterface {
  public:
    DECLARE_META_INTERFACE(Memory)

    virtual sp<IMemoryHeap> getMemory(ssize_t* offset = nullptr, size_t* size = nullptr) const = 0;
};

}  // namespace android
