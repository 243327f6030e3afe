// Moves frame pointers between threads in arrival order, with the cursor list as storage and one
// mutex around the changing state. enqueue links a frame, records its time, updates the counts and
// then posts a waiting consumer's message; dequeue reverses that bookkeeping from the head. Times
// live in a separate ring, kept in step with the list by one rule: frameCount equals untimedFrames
// plus the ring's count, with the untimed frames at the front.
#define LOG_TAG "DataFrameQueue"
#include "frames/DataFrameQueue.h"

#include <media/stagefright/foundation/AMessage.h>
#include <utils/Log.h>

#include "frames/DataFrameUtils.h"
#include "platform/clock.h"

namespace {

// Holds the queue's mutex for one operation.
class QueueLock {
  public:
    explicit QueueLock(pthread_mutex_t* mutex) : mMutex(mutex) { pthread_mutex_lock(mMutex); }
    ~QueueLock() { pthread_mutex_unlock(mMutex); }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;

  private:
    pthread_mutex_t* mMutex;
};

}  // namespace

DataFrameQueue::DataFrameQueue(const char* name, unsigned long maxFrames, unsigned long maxBytes)
    : name(name),
      list(list_create()),
      frameCount(0),
      maxFrames(maxFrames),
      byteCount(0),
      maxBytes(maxBytes) {
    pthread_mutex_init(&lock, nullptr);
}

DataFrameQueue::~DataFrameQueue() {
    if (list != nullptr) {
        removeAll();
        list_destroy(list);
        list = nullptr;
    }
    pthread_mutex_destroy(&lock);
}

// Doubles a full ring, starting from 64 slots, and copies the times so that the oldest lands in
// slot 0: with size 64 and head 10, slot 10 goes to 0 and slot 9 to 63. On failure the old slots
// stay intact.
bool DataFrameQueue::TimeRing::push(int64_t t) {
    if (count == size) {
        const size_t grown = size == 0 ? 64 : 2 * size;
        auto* next = static_cast<int64_t*>(malloc(grown * sizeof(int64_t)));
        if (next == nullptr) return false;
        for (size_t i = 0; i < count; i++) next[i] = slots[(head + i) % size];
        free(slots);
        slots = next;
        size = grown;
        head = 0;
    }
    slots[(head + count) % size] = t;
    count++;
    return true;
}

bool DataFrameQueue::TimeRing::pop(int64_t* t) {
    if (count == 0) return false;
    *t = slots[head];
    head = (head + 1) % size;
    count--;
    return true;
}

int DataFrameQueue::enqueue(DataFrame* frame) {
    if (frame == nullptr || list == nullptr) return 1;
    android::sp<android::AMessage> woken;
    {
        QueueLock guard(&lock);
        int err = list_add_tail(list, frame);
        if (err != 0) return err;  // 2: no node; the frame stays with the caller
        if (!enqueuedUs.push(android::system_clock().nowUs())) {
            // A gap in the ring would hand later times to the wrong frames, so every queued frame
            // loses its time instead: if the 65th frame cannot grow a ring of 64, untimedFrames
            // rises by 65 and the ring restarts empty, keeping its slots.
            untimedFrames += enqueuedUs.count + 1;
            enqueuedUs.clear();
        }
        frameCount++;
        byteCount += frame->size;
        showDepth();
        woken = std::move(wake);
        wake.clear();
    }
    // Outside the lock: posting takes the consumer looper's own.
    if (woken != nullptr) woken->post();
    return 0;
}

int DataFrameQueue::dequeue(DataFrame** frame) {
    return dequeue(frame, nullptr);
}

int DataFrameQueue::dequeue(DataFrame** frame, int64_t* enqueuedAt) {
    // A null out pointer is refused like a missing list rather than written through.
    if (list == nullptr || frame == nullptr) return 1;
    QueueLock guard(&lock);
    auto* head = static_cast<DataFrame*>(list_first(list));
    *frame = head;
    if (head != nullptr) {
        int64_t t = 0;
        // Untimed frames are older than those in the ring, so they are used up first; enqueuedAt
        // is then left unwritten, as it is on an empty queue.
        if (untimedFrames > 0) {
            untimedFrames--;
        } else if (enqueuedUs.pop(&t) && enqueuedAt != nullptr) {
            *enqueuedAt = t;
        }
        list_remove(list);
        frameCount--;
        // Subtracts what enqueue added, so a frame's size must not change while it is queued.
        byteCount -= head->size;
        showDepth();
    }
    return 0;
}

int DataFrameQueue::removeAll() {
    if (list == nullptr) return 1;
    QueueLock guard(&lock);
    // The walk reads only the nodes, so elements can be released along the way; the nodes go
    // afterwards.
    for (void* e = list_first(list); e != nullptr; e = list_next(list)) {
        DataFrameUtils::FreeDataFrame(static_cast<DataFrame*>(e));
    }
    list_remove_all(list);
    enqueuedUs.clear();
    untimedFrames = 0;
    frameCount = 0;
    byteCount = 0;
    showDepth();
    return 0;
}

bool DataFrameQueue::isReadable() {
    QueueLock guard(&lock);
    return frameCount != 0;
}

uint64_t DataFrameQueue::bytes() {
    QueueLock guard(&lock);
    return byteCount;
}

int64_t DataFrameQueue::newestEnqueuedUs() {
    QueueLock guard(&lock);
    if (enqueuedUs.count == 0) return -1;
    return enqueuedUs.slots[(enqueuedUs.head + enqueuedUs.count - 1) % enqueuedUs.size];
}

bool DataFrameQueue::isWritable() {
    QueueLock guard(&lock);
    // With maxFrames 4, the queue stops being writable at 3 frames.
    return frameCount < maxFrames - 1 && byteCount < maxBytes;
}

bool DataFrameQueue::postWhenReadable(const android::sp<android::AMessage>& message) {
    QueueLock guard(&lock);
    if (frameCount != 0) return true;
    wake = message;
    return false;
}

bool DataFrameQueue::isFull() {
    QueueLock guard(&lock);
    return frameCount >= maxFrames - 1 || byteCount >= maxBytes;
}
