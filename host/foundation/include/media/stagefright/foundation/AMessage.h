#pragma once

#include <media/stagefright/foundation/ABase.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AString.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

#include <string>
#include <vector>

namespace android {

struct AHandler;

// The waiter's side of one request/reply exchange. It takes exactly one reply.
struct AReplyToken : public RefBase {
    explicit AReplyToken(const sp<ALooper>& looper) : mLooper(looper), mReplied(false) {}

  protected:
    void onLastStrongRef(const void* id) override;

  private:
    friend struct AMessage;
    friend struct ALooper;

    wp<ALooper> mLooper;
    // Both guarded by the looper's replies lock.
    sp<AMessage> mReply;
    bool mReplied;

    sp<ALooper> getLooper() const { return mLooper.promote(); }
    // True once replied; hands the reply over the first time.
    bool retrieveReply(sp<AMessage>* reply);
    // -EBUSY when a reply was already set.
    status_t setReply(const sp<AMessage>& reply);
};

// A code, a target and named typed fields. Not thread-safe: one owner at a time, the poster
// until the looper takes it, then the handler.
struct AMessage : public RefBase {
    AMessage();
    AMessage(uint32_t what, const sp<const AHandler>& handler);

    void setWhat(uint32_t what);
    uint32_t what() const;

    // Takes the handler's id and looper as they are now; null clears the target.
    void setTarget(const sp<const AHandler>& handler);

    void clear();

    void setInt32(const char* name, int32_t value);
    void setInt64(const char* name, int64_t value);
    void setSize(const char* name, size_t value);
    void setFloat(const char* name, float value);
    void setDouble(const char* name, double value);
    void setPointer(const char* name, void* value);
    void setString(const char* name, const char* s, ssize_t len = -1);
    void setString(const char* name, const AString& s);
    void setObject(const char* name, const sp<RefBase>& obj);
    void setMessage(const char* name, const sp<AMessage>& obj);
    void setRect(const char* name, int32_t left, int32_t top, int32_t right, int32_t bottom);

    bool contains(const char* name) const;

    // Each succeeds only for a field of exactly that type; the out value is untouched otherwise.
    bool findInt32(const char* name, int32_t* value) const;
    bool findInt64(const char* name, int64_t* value) const;
    bool findSize(const char* name, size_t* value) const;
    bool findFloat(const char* name, float* value) const;
    bool findDouble(const char* name, double* value) const;
    bool findPointer(const char* name, void** value) const;
    bool findString(const char* name, AString* value) const;
    bool findObject(const char* name, sp<RefBase>* obj) const;
    bool findMessage(const char* name, sp<AMessage>* obj) const;
    bool findRect(const char* name, int32_t* left, int32_t* top, int32_t* right,
                  int32_t* bottom) const;

    // Widening lookups: int32 or int64 fields; float, double, int32, int64 or size fields.
    bool findAsInt64(const char* name, int64_t* value) const;
    bool findAsFloat(const char* name, float* value) const;

    // -ENOENT when the target's looper is gone. A gone handler is found out at delivery.
    status_t post(int64_t delayUs = 0);

    // Posts and blocks until the target replies. -ENOENT when the target's looper is gone or
    // has no thread (stopped, or never started) while waiting.
    status_t postAndAwaitResponse(sp<AMessage>* response);

    // Takes the reply token out of a received message ("replyID" becomes a null object).
    bool senderAwaitsResponse(sp<AReplyToken>* replyID);

    // Answers with this message. -ENOENT for a null token or a gone looper, -EBUSY when the
    // token was already answered.
    status_t postReply(const sp<AReplyToken>& replyID);

    // Deep copy: strings copied, nested messages dup'ed, objects shared. The target is taken
    // again from the handler, so a copy of a message for a gone handler has none.
    sp<AMessage> dup() const;

    // Copies every field of other in, replacing fields of the same name.
    void extend(const sp<AMessage>& other);

    AString debugString(int32_t indent = 0) const;

    enum Type {
        kTypeInt32,
        kTypeInt64,
        kTypeSize,
        kTypeFloat,
        kTypeDouble,
        kTypePointer,
        kTypeString,
        kTypeObject,
        kTypeMessage,
        kTypeRect,
        kTypeBuffer,
    };

    struct Rect {
        int32_t mLeft, mTop, mRight, mBottom;
    };

    size_t countEntries() const;
    const char* getEntryNameAt(size_t index, Type* type) const;

  protected:
    virtual ~AMessage();
    void onLastStrongRef(const void* id) override;

  private:
    friend struct ALooper;  // deliver

    enum { kMaxNumItems = 64 };

    struct Item {
        std::string mName;
        Type mType;
        union {
            int32_t int32Value;
            int64_t int64Value;
            size_t sizeValue;
            float floatValue;
            double doubleValue;
            void* ptrValue;
            Rect rectValue;
        } u;
        AString mString;
        sp<RefBase> mObject;  // kTypeObject and kTypeMessage
    };

    uint32_t mWhat;
    ALooper::handler_id mTarget;
    wp<AHandler> mHandler;
    wp<ALooper> mLooper;
    std::vector<Item> mItems;

    // Replaces a field of that name or adds one (a 65th name is fatal), reset to type.
    Item* allocateItem(const char* name, Type type);
    const Item* findItem(const char* name, Type type) const;

    void deliver();

    DISALLOW_EVIL_CONSTRUCTORS(AMessage);
};

}  // namespace android
