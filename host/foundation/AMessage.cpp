// Implements messages that carry named, typed items to a handler, and the tokens that bring an
// answer back. post() queues the message on the target's looper, whose loop calls deliver() when
// it is due, and that hands it to the handler. For a blocking call, postAndAwaitResponse stores a
// token under "replyID" and waits; the handler takes the token with senderAwaitsResponse and
// answers by calling postReply on the reply message. Handler and looper are held weakly, so a
// queued message keeps neither alive. The items have no lock of their own.
#define LOG_TAG "AMessage"
#include <media/stagefright/foundation/ADebug.h>
#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <string.h>
#include <utils/Log.h>

#include "RefBaseTsan.h"

namespace android {

void AReplyToken::onLastStrongRef(const void* id) {
    foundation_tsan_last_strong_ref(static_cast<const RefBase*>(this));
    RefBase::onLastStrongRef(id);
}

// Runs under the looper's mRepliesLock, as setReply does. The first call after the reply arrives
// hands it over and drops the token's reference; a later call still returns true but gives a null
// reply.
bool AReplyToken::retrieveReply(sp<AMessage>* reply) {
    if (mReplied) {
        *reply = mReply;
        mReply.clear();
    }
    return mReplied;
}

// The flag is separate from mReply, so a null reply also counts as an answer. It is never reset
// here: a second reply gets -EBUSY and the first one stands.
status_t AReplyToken::setReply(const sp<AMessage>& reply) {
    if (mReplied) {
        ALOGE("trying to post a duplicate reply");
        return -EBUSY;
    }
    mReply = reply;
    mReplied = true;
    return OK;
}

// Without a target, post() returns -ENOENT until setTarget names a registered handler.
AMessage::AMessage() : mWhat(0), mTarget(0) {}

AMessage::AMessage(uint32_t what, const sp<const AHandler>& handler) : mWhat(what), mTarget(0) {
    setTarget(handler);
}

AMessage::~AMessage() = default;

void AMessage::onLastStrongRef(const void* id) {
    foundation_tsan_last_strong_ref(static_cast<const RefBase*>(this));
    RefBase::onLastStrongRef(id);
}

void AMessage::setWhat(uint32_t what) {
    mWhat = what;
}

uint32_t AMessage::what() const {
    return mWhat;
}

// Takes a snapshot of the handler's id and looper. A handler registered after this call is not
// noticed: mLooper stays null and post() fails, so register first or set the target again.
void AMessage::setTarget(const sp<const AHandler>& handler) {
    if (handler == nullptr) {
        mTarget = 0;
        mHandler.clear();
        mLooper.clear();
        return;
    }
    handler->getTarget(&mTarget, &mLooper);
    mHandler = handler->getHandler();
}

// Drops the items only; what and target stay, so the message can be filled and posted again.
void AMessage::clear() {
    mItems.clear();
}

// Finds or adds the item called name and returns it blank, with the new type. Reusing the slot
// whatever its old type keeps names unique, which lets the lookups stop at the first match, and
// keeps entries in order of first insertion.
AMessage::Item* AMessage::allocateItem(const char* name, Type type) {
    Item* item = nullptr;
    for (Item& existing : mItems) {
        if (existing.mName == name) {
            item = &existing;
            break;
        }
    }
    if (item == nullptr) {
        // Only a new name counts against the limit; a full message can still overwrite its
        // entries.
        LOG_ALWAYS_FATAL_IF(mItems.size() >= kMaxNumItems,
                            "AMessage already holds %d items, cannot add \"%s\"",
                            static_cast<int>(kMaxNumItems), name);
        mItems.emplace_back();
        item = &mItems.back();
        item->mName = name;
    }
    item->mType = type;
    // Wipes every kind of storage, since the old type may have used another one: an object entry
    // overwritten with an int32 must not go on holding its object.
    memset(&item->u, 0, sizeof(item->u));
    item->mString.clear();
    item->mObject.clear();
    return item;
}

// A name stored with another type counts as not found, with no conversion.
const AMessage::Item* AMessage::findItem(const char* name, Type type) const {
    for (const Item& item : mItems) {
        if (item.mName == name) return item.mType == type ? &item : nullptr;
    }
    return nullptr;
}

bool AMessage::contains(const char* name) const {
    for (const Item& item : mItems) {
        if (item.mName == name) return true;
    }
    return false;
}

// Each pair matches on the exact type and leaves *value untouched on a miss. After setInt32("n",
// 5), findInt64("n") returns false, while findAsInt64("n") gives 5.
#define BASIC_TYPE(NAME, FIELDNAME, TYPENAME)                            \
    void AMessage::set##NAME(const char* name, TYPENAME value) {         \
        allocateItem(name, kType##NAME)->u.FIELDNAME = value;            \
    }                                                                    \
    bool AMessage::find##NAME(const char* name, TYPENAME* value) const { \
        const Item* item = findItem(name, kType##NAME);                  \
        if (item == nullptr) return false;                               \
        *value = item->u.FIELDNAME;                                      \
        return true;                                                     \
    }

BASIC_TYPE(Int32, int32Value, int32_t)
BASIC_TYPE(Int64, int64Value, int64_t)
BASIC_TYPE(Size, sizeValue, size_t)
BASIC_TYPE(Float, floatValue, float)
BASIC_TYPE(Double, doubleValue, double)
BASIC_TYPE(Pointer, ptrValue, void*)

#undef BASIC_TYPE

void AMessage::setString(const char* name, const char* s, ssize_t len) {
    Item* item = allocateItem(name, kTypeString);
    // The entry already exists at this point, so a null s is stored as an empty string that
    // findString does find.
    if (s == nullptr) return;
    // A negative len means s ends at its terminator; otherwise exactly len bytes are taken.
    item->mString.setTo(s, len < 0 ? strlen(s) : static_cast<size_t>(len));
}

void AMessage::setString(const char* name, const AString& s) {
    allocateItem(name, kTypeString)->mString = s;
}

bool AMessage::findString(const char* name, AString* value) const {
    const Item* item = findItem(name, kTypeString);
    if (item == nullptr) return false;
    *value = item->mString;
    return true;
}

void AMessage::setObject(const char* name, const sp<RefBase>& obj) {
    allocateItem(name, kTypeObject)->mObject = obj;
}

bool AMessage::findObject(const char* name, sp<RefBase>* obj) const {
    const Item* item = findItem(name, kTypeObject);
    if (item == nullptr) return false;
    *obj = item->mObject;
    return true;
}

// Shares mObject with setObject but has its own type, so findObject does not return nested
// messages, and dup() and debugString() know which objects they may cast to AMessage.
void AMessage::setMessage(const char* name, const sp<AMessage>& obj) {
    allocateItem(name, kTypeMessage)->mObject = obj;
}

// Returns true with a null *obj when a null message was stored.
bool AMessage::findMessage(const char* name, sp<AMessage>* obj) const {
    const Item* item = findItem(name, kTypeMessage);
    if (item == nullptr) return false;
    *obj = static_cast<AMessage*>(item->mObject.get());
    return true;
}

void AMessage::setRect(const char* name, int32_t left, int32_t top, int32_t right, int32_t bottom) {
    allocateItem(name, kTypeRect)->u.rectValue = Rect{left, top, right, bottom};
}

bool AMessage::findRect(const char* name, int32_t* left, int32_t* top, int32_t* right,
                        int32_t* bottom) const {
    const Item* item = findItem(name, kTypeRect);
    if (item == nullptr) return false;
    *left = item->u.rectValue.mLeft;
    *top = item->u.rectValue.mTop;
    *right = item->u.rectValue.mRight;
    *bottom = item->u.rectValue.mBottom;
    return true;
}

// Widens an int32 but refuses the other types, size_t included.
bool AMessage::findAsInt64(const char* name, int64_t* value) const {
    for (const Item& item : mItems) {
        if (item.mName != name) continue;
        switch (item.mType) {
            case kTypeInt64:
                *value = item.u.int64Value;
                return true;
            case kTypeInt32:
                *value = item.u.int32Value;
                return true;
            default:
                return false;
        }
    }
    return false;
}

// Accepts every numeric type, at float precision: an int32 of 16777217 comes back as 16777216.
bool AMessage::findAsFloat(const char* name, float* value) const {
    for (const Item& item : mItems) {
        if (item.mName != name) continue;
        switch (item.mType) {
            case kTypeFloat:
                *value = item.u.floatValue;
                return true;
            case kTypeDouble:
                *value = static_cast<float>(item.u.doubleValue);
                return true;
            case kTypeInt64:
                *value = static_cast<float>(item.u.int64Value);
                return true;
            case kTypeInt32:
                *value = static_cast<float>(item.u.int32Value);
                return true;
            case kTypeSize:
                *value = static_cast<float>(item.u.sizeValue);
                return true;
            default:
                return false;
        }
    }
    return false;
}

size_t AMessage::countEntries() const {
    return mItems.size();
}

// An index past the end gives null and still sets *type. The returned name belongs to the message
// and must not outlive its entry.
const char* AMessage::getEntryNameAt(size_t index, Type* type) const {
    if (index >= mItems.size()) {
        *type = kTypeInt32;
        return nullptr;
    }
    *type = mItems[index].mType;
    return mItems[index].mName.c_str();
}

void AMessage::deliver() {
    // The strong reference keeps the handler alive until its callback returns, even if its owner
    // lets go meanwhile.
    sp<AHandler> handler = mHandler.promote();
    if (handler == nullptr) {
        ALOGW("failed to deliver message as target handler %d is gone.", mTarget);
        return;
    }
    handler->deliverMessage(this);
}

// post, postAndAwaitResponse and postReply take a reference first: a message made with new
// and posted straight away is owned by nobody else, and must not leak when the post fails.

status_t AMessage::post(int64_t delayUs) {
    sp<AMessage> self = this;
    sp<ALooper> looper = mLooper.promote();
    if (looper == nullptr) {
        ALOGW("failed to post message as target looper for handler %d is gone.", mTarget);
        return -ENOENT;
    }
    looper->post(self, delayUs);
    return OK;
}

status_t AMessage::postAndAwaitResponse(sp<AMessage>* response) {
    sp<AMessage> self = this;
    sp<ALooper> looper = mLooper.promote();
    if (looper == nullptr) {
        ALOGW("failed to post message as target looper for handler %d is gone.", mTarget);
        return -ENOENT;
    }
    // The thread that would answer is the one that would block.
    if (looper->isCurrentThread()) {
        ALOGE("postAndAwaitResponse to handler %d from its own looper thread", mTarget);
        return INVALID_OPERATION;
    }
    sp<AReplyToken> token = looper->createReplyToken();
    if (token == nullptr) {
        ALOGE("failed to create reply token");
        return -ENOMEM;
    }
    // Must be stored before posting, since the looper thread may deliver the message at once. It
    // replaces any earlier "replyID" entry.
    setObject("replyID", token);
    looper->post(self, 0);
    // Blocks until the reply arrives, or returns -ENOENT if the looper has no thread of its own,
    // which includes one run by start() on its caller's thread. The message stays queued in that
    // case.
    return looper->awaitResponse(token, response);
}

// Takes the token out, leaving a null object under "replyID", so only the first call returns true
// and the caller then holds the token.
bool AMessage::senderAwaitsResponse(sp<AReplyToken>* replyID) {
    sp<RefBase> tmp;
    if (!findObject("replyID", &tmp)) return false;
    *replyID = static_cast<AReplyToken*>(tmp.get());
    tmp.clear();
    setObject("replyID", tmp);
    return *replyID != nullptr;
}

status_t AMessage::postReply(const sp<AReplyToken>& replyID) {
    sp<AMessage> self = this;
    if (replyID == nullptr) {
        ALOGW("failed to post reply to a NULL token");
        return -ENOENT;
    }
    // The looper comes from the token, where the sender is waiting, so the reply itself needs no
    // target.
    sp<ALooper> looper = replyID->getLooper();
    if (looper == nullptr) {
        ALOGW("failed to post reply as target looper is gone.");
        return -ENOENT;
    }
    return looper->postReply(replyID, self);
}

// The copy's target is read afresh from the handler; if that is gone, the copy has none and cannot
// be posted.
sp<AMessage> AMessage::dup() const {
    sp<AMessage> msg = new AMessage(mWhat, mHandler.promote());
    msg->mItems = mItems;
    for (Item& item : msg->mItems) {
        // Nested messages are copied at every depth, so changing one copy leaves the other alone.
        // Plain objects remain shared.
        if (item.mType == kTypeMessage && item.mObject != nullptr) {
            item.mObject = static_cast<AMessage*>(item.mObject.get())->dup();
        }
    }
    return msg;
}

void AMessage::extend(const sp<AMessage>& other) {
    // Extending a message with itself would blank each item in allocateItem before its value was
    // read.
    if (other == nullptr || other.get() == this) return;
    // Same-named entries are overwritten whatever their type. Unlike dup(), nested messages are
    // shared, not copied.
    for (const Item& from : other->mItems) {
        Item* to = allocateItem(from.mName.c_str(), from.mType);
        to->u = from.u;
        to->mString = from.mString;
        to->mObject = from.mObject;
    }
}

namespace {

void appendIndent(AString* s, int32_t indent) {
    for (int32_t i = 0; i < indent; ++i) s->append(' ');
}

}  // namespace

// The first line gets no indent because a nested message continues its parent's line. With indent
// 0, items start at column 2; a nested message is printed with indent 2, so its items start at 4
// and its closing brace at 2.
AString AMessage::debugString(int32_t indent) const {
    AString s = AStringPrintf("AMessage(what = 0x%08x", mWhat);
    if (mTarget != 0) s.append(AStringPrintf(", target = %d", mTarget));
    s.append(") = {\n");
    for (const Item& item : mItems) {
        appendIndent(&s, indent + 2);
        const char* n = item.mName.c_str();
        switch (item.mType) {
            case kTypeInt32:
                s.append(AStringPrintf("int32_t %s = %d", n, item.u.int32Value));
                break;
            case kTypeInt64:
                s.append(AStringPrintf("int64_t %s = %lld", n,
                                       static_cast<long long>(item.u.int64Value)));
                break;
            case kTypeSize:
                s.append(AStringPrintf("size_t %s = %zu", n, item.u.sizeValue));
                break;
            case kTypeFloat:
                s.append(AStringPrintf("float %s = %f", n, static_cast<double>(item.u.floatValue)));
                break;
            case kTypeDouble:
                s.append(AStringPrintf("double %s = %f", n, item.u.doubleValue));
                break;
            case kTypePointer:
                s.append(AStringPrintf("void *%s = %p", n, item.u.ptrValue));
                break;
            case kTypeString:
                s.append(AStringPrintf("string %s = \"%s\"", n, item.mString.c_str()));
                break;
            case kTypeObject:
                s.append(AStringPrintf("RefBase *%s = %p", n, item.mObject.get()));
                break;
            case kTypeMessage:
                s.append(AStringPrintf("AMessage %s = ", n));
                if (item.mObject != nullptr) {
                    s.append(static_cast<AMessage*>(item.mObject.get())->debugString(indent + 2));
                } else {
                    s.append("null");
                }
                break;
            case kTypeRect:
                s.append(AStringPrintf("Rect %s(%d, %d, %d, %d)", n, item.u.rectValue.mLeft,
                                       item.u.rectValue.mTop, item.u.rectValue.mRight,
                                       item.u.rectValue.mBottom));
                break;
            case kTypeBuffer:
                s.append(AStringPrintf("ABuffer *%s = %p", n, item.mObject.get()));
                break;
        }
        s.append("\n");
    }
    appendIndent(&s, indent);
    s.append("}");
    return s;
}

}  // namespace android
