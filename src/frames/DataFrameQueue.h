#pragma once

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <utils/RefBase.h>

#include <atomic>

#include "frames/DataFrame.h"
#include "frames/list.h"

namespace android {
struct AMessage;
}

// A named, thread-safe FIFO of frame pointers. The queue owns every frame it holds. The bounds
// never make enqueue refuse a frame; they only feed isWritable and isFull, which producers consult.
//
// Results: 0 success, 1 no list (or a null argument), 2 no memory for the list node.
class DataFrameQueue {
  public:
    DataFrameQueue(const char* name, unsigned long maxFrames, unsigned long maxBytes);
    // Releases every frame still queued.
    ~DataFrameQueue();

    // Takes ownership on 0 only; on any other result the frame stays with the caller.
    int enqueue(DataFrame* frame);
    // Hands the head frame to the caller, or stores null when the queue is empty (still 0).
    int dequeue(DataFrame** frame);
    // The same, and when the frame was enqueued (CLOCK_MONOTONIC, microseconds) if it is not null.
    int dequeue(DataFrame** frame, int64_t* enqueuedUs);
    // Releases every queued frame.
    int removeAll();

    // Answers can be stale by the time the caller acts on them.
    bool isReadable();
    bool isWritable();  // frameCount < maxFrames - 1 and byteCount < maxBytes
    bool isFull();      // !isWritable()
    uint64_t bytes();   // bytes of all queued frames
    // When the newest queued frame was queued (as dequeue tells), or -1: empty, or it has no time.
    int64_t newestEnqueuedUs();

    // Depth and bounds for the service's dump, read without the lock (so possibly a step behind).
    uint64_t depthFrames() const { return shownFrames.load(std::memory_order_relaxed); }
    uint64_t depthBytes() const { return shownBytes.load(std::memory_order_relaxed); }
    uint64_t frameBound() const { return maxFrames; }
    uint64_t byteBound() const { return maxBytes; }

    // Lets a consumer wait for data without polling. On an empty queue, keeps wake and returns
    // false: the next enqueue posts it, once, after releasing the lock, so no frame can slip in
    // between the check and the wait. On a readable queue keeps nothing and returns true. A later
    // call replaces a kept message; removeAll leaves it kept.
    bool postWhenReadable(const android::sp<android::AMessage>& wake);

  private:
    const char* name;  // stored, never read
    list_t* list;      // null when its creation failed
    uint64_t frameCount;
    uint64_t maxFrames;
    uint64_t byteCount;
    uint64_t maxBytes;
    pthread_mutex_t lock;  // guards list, frameCount, byteCount and wake
    std::atomic<uint64_t> shownFrames{0};
    std::atomic<uint64_t> shownBytes{0};
    android::sp<android::AMessage> wake;  // posted by the next enqueue
    // When each queued frame was queued, oldest first, under the lock: a ring that only grows,
    // so steady streaming allocates nothing. A frame queued while it could not grow has no time.
    struct TimeRing {
        int64_t* slots = nullptr;
        size_t size = 0;
        size_t head = 0;
        size_t count = 0;
        ~TimeRing() { free(slots); }
        bool push(int64_t t);  // false when it was full and could not grow
        bool pop(int64_t* t);
        void clear() { head = count = 0; }
    } enqueuedUs;
    uint64_t untimedFrames = 0;  // the oldest queued frames, whose times were lost that way

    // Called with the lock held after every change of the counts.
    void showDepth() {
        shownFrames.store(frameCount, std::memory_order_relaxed);
        shownBytes.store(byteCount, std::memory_order_relaxed);
    }

    friend struct DataFrameQueuePeer;  // tests read the fields

    DataFrameQueue(const DataFrameQueue&) = delete;
    DataFrameQueue& operator=(const DataFrameQueue&) = delete;
};
