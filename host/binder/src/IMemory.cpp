// Registers the two shared memory interfaces under their descriptors and supplies the proxies that
// stand for remote ones. A proxy answers without calling the remote side: it has no base address,
// no size and no heap.
#define LOG_TAG "IMemory"
#include <binder/IMemory.h>
#include <utils/Log.h>

namespace android {

namespace {

// The host shares no memory between processes: a proxy maps nothing.
class BpMemoryHeap : public BpInterface<IMemoryHeap> {
  public:
    explicit BpMemoryHeap(const sp<IBinder>& impl) : BpInterface<IMemoryHeap>(impl) {}
    int getHeapID() const override { return -1; }
    void* getBase() const override { return nullptr; }
    size_t getSize() const override { return 0; }
    uint32_t getFlags() const override { return 0; }
    off_t getOffset() const override { return 0; }
};

class BpMemory : public BpInterface<IMemory> {
  public:
    explicit BpMemory(const sp<IBinder>& impl) : BpInterface<IMemory>(impl) {}
    // Clears both outputs before returning null, so a caller that reads them first sees an empty
    // range.
    sp<IMemoryHeap> getMemory(ssize_t* offset, size_t* size) const override {
        if (offset != nullptr) *offset = 0;
        if (size != nullptr) *size = 0;
        return nullptr;
    }
};

}  // namespace

IMPLEMENT_META_INTERFACE(MemoryHeap, "android.utils.IMemoryHeap");
IMPLEMENT_META_INTERFACE(Memory, "android.utils.IMemory");

}  // namespace android
