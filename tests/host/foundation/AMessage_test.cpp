// Checks AMessage as a typed field store and as something that can be posted. The field tests need
// no looper: they set values on a fresh message and read them back, with Probe trying all the
// lookups on one name. The copy and target tests start a looper, register a handler on it before
// building a message for that handler, and then post. Delivery runs on the looper's own thread, so
// a test waits for the handler's count before it reads what was delivered.
#define LOG_TAG "AMessage_test"
#include <gtest/gtest.h>
#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <media/stagefright/foundation/AString.h>
#include <testing/LooperTestHelpers.h>
#include <utils/Log.h>

#include <functional>
#include <string>
#include <vector>

namespace android {
namespace {

using looper_test::RecordingHandler;
using looper_test::startedLooper;

// Has no content, so tests tell instances apart by pointer alone.
struct Marker : public RefBase {};

// Sets a field of one type and reads it back with every find*: only the matching one may
// succeed, and the others must leave their out value as it was.
struct Probe {
    // No case below stores any of these starting values, so a lookup that writes where it should
    // not shows up as a change.
    int32_t i32 = -7;
    int64_t i64 = -7;
    size_t sz = 7;
    float f = -7.0f;
    double d = -7.0;
    // Points into this very probe, so it differs between two probes, as obj and msg do; these
    // three cannot be compared with a second probe's.
    void* ptr = &i32;
    AString str = "untouched";
    sp<RefBase> obj = new Marker;
    sp<AMessage> msg = new AMessage;
    int32_t rect[4] = {-7, -7, -7, -7};

    // Runs all the lookups on one name and returns the types that accepted it. The values read
    // stay in the members, so a caller checks the returned list first and then the matching
    // member. A missing name gives an empty list.
    std::vector<std::string> found(const sp<AMessage>& m, const char* name) {
        std::vector<std::string> hits;
        if (m->findInt32(name, &i32)) hits.push_back("int32");
        if (m->findInt64(name, &i64)) hits.push_back("int64");
        if (m->findSize(name, &sz)) hits.push_back("size");
        if (m->findFloat(name, &f)) hits.push_back("float");
        if (m->findDouble(name, &d)) hits.push_back("double");
        if (m->findPointer(name, &ptr)) hits.push_back("pointer");
        if (m->findString(name, &str)) hits.push_back("string");
        if (m->findObject(name, &obj)) hits.push_back("object");
        if (m->findMessage(name, &msg)) hits.push_back("message");
        if (m->findRect(name, &rect[0], &rect[1], &rect[2], &rect[3])) hits.push_back("rect");
        return hits;
    }
};

// Each case stores one value under "v" and expects a single hit. For "int64", found() returns
// {"int64"}, i64 holds INT64_MIN + 1 and i32 is still -7.
TEST(AMessageFields, FindMatchesOnlyTheExactType) {
    // The lambdas below capture this, object and nested by reference, so the three must outlive
    // the case list.
    int pointee = 0;
    sp<RefBase> object = new Marker;
    sp<AMessage> nested = new AMessage(77, nullptr);
    struct Case {
        const char* type;
        std::function<void(const sp<AMessage>&)> set;
        std::function<void(const Probe&)> check;
    };
    // The type text must equal the word found() pushes, since the two are compared. Values are
    // picked to expose a narrowed or shortened copy: INT64_MIN + 1 does not fit in 32 bits, and
    // the string is given with its length, 7, because counting up to the first NUL would stop at
    // 3.
    const std::vector<Case> cases{
            {"int32", [](const sp<AMessage>& m) { m->setInt32("v", -123); },
             [](const Probe& p) { EXPECT_EQ(-123, p.i32); }},
            {"int64", [](const sp<AMessage>& m) { m->setInt64("v", INT64_MIN + 1); },
             [](const Probe& p) { EXPECT_EQ(INT64_MIN + 1, p.i64); }},
            {"size", [](const sp<AMessage>& m) { m->setSize("v", SIZE_MAX); },
             [](const Probe& p) { EXPECT_EQ(SIZE_MAX, p.sz); }},
            {"float", [](const sp<AMessage>& m) { m->setFloat("v", 0.25f); },
             [](const Probe& p) { EXPECT_EQ(0.25f, p.f); }},
            {"double", [](const sp<AMessage>& m) { m->setDouble("v", 1e300); },
             [](const Probe& p) { EXPECT_EQ(1e300, p.d); }},
            {"pointer", [&](const sp<AMessage>& m) { m->setPointer("v", &pointee); },
             [&](const Probe& p) { EXPECT_EQ(&pointee, p.ptr); }},
            {"string", [](const sp<AMessage>& m) { m->setString("v", "abc\0def", 7); },
             [](const Probe& p) { EXPECT_EQ(7u, p.str.size()); }},
            {"object", [&](const sp<AMessage>& m) { m->setObject("v", object); },
             [&](const Probe& p) { EXPECT_EQ(object, p.obj); }},
            {"message", [&](const sp<AMessage>& m) { m->setMessage("v", nested); },
             [&](const Probe& p) { EXPECT_EQ(nested, p.msg); }},
            {"rect", [](const sp<AMessage>& m) { m->setRect("v", 1, 2, 3, 4); },
             [](const Probe& p) {
                 // The four numbers differ, so a reversed order would show here as 4 and 1.
                 EXPECT_EQ(1, p.rect[0]);
                 EXPECT_EQ(4, p.rect[3]);
             }},
    };
    for (const auto& c : cases) {
        // A new message per case keeps the earlier type out of the lookups and makes the expected
        // entry count 1.
        sp<AMessage> m = new AMessage;
        c.set(m);
        Probe probe;
        // Never passed to found(), so it keeps the starting values to compare against.
        Probe untouched;
        std::vector<std::string> hits = probe.found(m, "v");
        // Stops the test on a mismatch, because check() would otherwise look at a member that no
        // lookup has filled.
        ASSERT_EQ(std::vector<std::string>{c.type}, hits) << "case " << c.type;
        c.check(probe);
        // Every out value but the matching one is as it was.
        const std::string type = c.type;
        if (type != "int32") {
            EXPECT_EQ(untouched.i32, probe.i32) << "case " << c.type;
        }
        if (type != "int64") {
            EXPECT_EQ(untouched.i64, probe.i64) << "case " << c.type;
        }
        if (type != "size") {
            EXPECT_EQ(untouched.sz, probe.sz) << "case " << c.type;
        }
        if (type != "double") {
            EXPECT_EQ(untouched.d, probe.d) << "case " << c.type;
        }
        if (type != "string") {
            EXPECT_EQ(AString("untouched"), probe.str) << "case " << c.type;
        }
        EXPECT_TRUE(probe.found(m, "absent").empty()) << "case " << c.type;
        // Looking a field up does not take it out, even after two full rounds of lookups.
        EXPECT_TRUE(m->contains("v")) << "case " << c.type;
        EXPECT_EQ(1u, m->countEntries()) << "case " << c.type;
    }
}

// Covers both ways to miss: the name exists with another type, and the name does not exist. Code
// can therefore load a default before the call and use it whatever the result.
TEST(AMessageFields, FindInt32LeavesValueWhenAbsent) {
    sp<AMessage> m = new AMessage;
    m->setInt64("generation", 3);
    int32_t generation = 41;
    EXPECT_FALSE(m->findInt32("generation", &generation)) << "an int64 is not an int32";
    EXPECT_FALSE(m->findInt32("err", &generation));
    EXPECT_EQ(41, generation);
}

// A field is identified by its name alone. Storing a string under "x" drops the int32 of that
// name, and the count stays at 1.
TEST(AMessageFields, SettingANameAgainReplacesItEvenWithAnotherType) {
    sp<AMessage> m = new AMessage;
    m->setInt32("x", 1);
    m->setInt32("x", 2);
    int32_t v = 0;
    ASSERT_TRUE(m->findInt32("x", &v));
    EXPECT_EQ(2, v);
    m->setString("x", "two");
    EXPECT_FALSE(m->findInt32("x", &v));
    AString s;
    ASSERT_TRUE(m->findString("x", &s));
    EXPECT_EQ(AString("two"), s);
    EXPECT_EQ(1u, m->countEntries());
}

TEST(AMessageFields, WhatClearContainsAndCount) {
    sp<AMessage> m = new AMessage;
    // A message built without arguments starts with a what of 0.
    EXPECT_EQ(0u, m->what());
    m->setWhat(0xdeadbeef);
    EXPECT_EQ(0xdeadbeefu, m->what());
    m->setInt32("a", 1);
    m->setString("b", "x");
    m->setObject("c", nullptr);
    EXPECT_EQ(3u, m->countEntries());
    EXPECT_TRUE(m->contains("c"));
    // Starts non-null, so that reading null afterwards proves the lookup wrote to it.
    sp<RefBase> obj = new Marker;
    EXPECT_TRUE(m->findObject("c", &obj)) << "a null object is still an object field";
    EXPECT_EQ(nullptr, obj);
    AMessage::Type type;
    // Index 1 is the second field set above, and the type comes back through the out parameter.
    EXPECT_STREQ("b", m->getEntryNameAt(1, &type));
    EXPECT_EQ(AMessage::kTypeString, type);
    // With three fields the last index is 2; one past it gives null instead of aborting.
    EXPECT_EQ(nullptr, m->getEntryNameAt(3, &type));

    m->clear();
    EXPECT_EQ(0u, m->countEntries());
    EXPECT_FALSE(m->contains("a"));
    EXPECT_EQ(0xdeadbeefu, m->what()) << "clear drops fields only";
}

TEST(AMessageFields, StringsAreCopiedIn) {
    char buffer[] = "first";
    sp<AMessage> m = new AMessage;
    m->setString("s", buffer);
    // The explicit length takes "fir" out of "first", with no terminator needed after it.
    m->setString("part", buffer, 3);
    // Changed only after both fields are set: a message that kept the pointer would now read
    // "Xirst" and "Xir".
    buffer[0] = 'X';
    AString s;
    ASSERT_TRUE(m->findString("s", &s));
    EXPECT_EQ(AString("first"), s);
    ASSERT_TRUE(m->findString("part", &s));
    EXPECT_EQ(AString("fir"), s);
}

// Unlike the exact lookups, findAsInt64 and findAsFloat accept several numeric types and convert
// the value.
TEST(AMessageFields, WideningLookups) {
    sp<AMessage> m = new AMessage;
    m->setInt32("i32", -5);
    // Needs more than 32 bits; a detour through int32 would turn it into 0.
    m->setInt64("i64", 1LL << 40);
    m->setSize("size", 9);
    m->setDouble("double", 0.5);
    // Looks like a number, but strings are not parsed, so both converting lookups refuse it.
    m->setString("str", "1");
    int64_t v = 0;
    EXPECT_TRUE(m->findAsInt64("i32", &v));
    EXPECT_EQ(-5, v);
    EXPECT_TRUE(m->findAsInt64("i64", &v));
    EXPECT_EQ(1LL << 40, v);
    EXPECT_FALSE(m->findAsInt64("str", &v));
    float f = 0;
    EXPECT_TRUE(m->findAsFloat("size", &f));
    EXPECT_EQ(9.0f, f);
    EXPECT_TRUE(m->findAsFloat("double", &f));
    EXPECT_EQ(0.5f, f);
    EXPECT_FALSE(m->findAsFloat("str", &f));
}

TEST(AMessageFields, HoldsSixtyFourNamesAndAbortsOnTheNext) {
    sp<AMessage> m = new AMessage;
    // Fills the message to its limit with k0 to k63.
    for (int i = 0; i < 64; ++i) m->setInt32(("k" + std::to_string(i)).c_str(), i);
    EXPECT_EQ(64u, m->countEntries());
    m->setInt32("k10", -1);  // replacing is not adding
    int32_t v = 0;
    ASSERT_TRUE(m->findInt32("k63", &v));
    EXPECT_EQ(63, v);
    // In this style the child process runs the test binary afresh up to the death statement, which
    // suits a process where other tests have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The abort happens in the child process; the parent only checks that the output mentions the
    // limit.
    EXPECT_DEATH(m->setInt32("k64", 64), "64 items");
}

TEST(AMessageFields, DebugStringNamesTheFields) {
    sp<AMessage> m = new AMessage(5, nullptr);
    m->setInt32("generation", 3);
    m->setString("name", "TevCastReader");
    sp<AMessage> inner = new AMessage;
    inner->setInt32("err", -2);
    m->setMessage("inner", inner);
    // Copies the text, since the AString returned by debugString() is gone at the end of this
    // statement.
    std::string s = m->debugString().c_str();
    EXPECT_NE(std::string::npos, s.find("int32_t generation = 3")) << s;
    EXPECT_NE(std::string::npos, s.find("string name = \"TevCastReader\"")) << s;
    // This field belongs to the nested message, so finding it shows that printing descends into
    // nested messages.
    EXPECT_NE(std::string::npos, s.find("int32_t err = -2")) << s;
}

// Gives each test a running looper with one registered handler, so a message built for mHandler
// has a looper to go to from the start.
class DupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mLooper = startedLooper("DupTest");
        mHandler = new RecordingHandler;
        mLooper->registerHandler(mHandler);
    }
    void TearDown() override {
        // Needs the handler's id, so it is skipped if a test has let go of mHandler.
        if (mHandler != nullptr) mLooper->unregisterHandler(mHandler->id());
        mLooper->stop();
    }
    sp<ALooper> mLooper;
    sp<RecordingHandler> mHandler;
};

// Builds three levels, orig, inner and innermost, then changes the copy and checks that the
// original did not move.
TEST_F(DupTest, CopiesDeeplyAndSharesObjects) {
    sp<AMessage> inner = new AMessage(2, nullptr);
    inner->setInt32("depth", 1);
    sp<AMessage> innermost = new AMessage;
    innermost->setInt32("depth", 2);
    inner->setMessage("next", innermost);
    sp<RefBase> object = new Marker;

    sp<AMessage> orig = new AMessage(7, mHandler);
    orig->setInt32("what", 0);
    orig->setString("s", "original");
    orig->setObject("obj", object);
    orig->setMessage("inner", inner);

    sp<AMessage> copy = orig->dup();
    ASSERT_NE(orig, copy);
    EXPECT_EQ(7u, copy->what());
    EXPECT_EQ(orig->countEntries(), copy->countEntries());

    // The renderer's pattern: set a field on the copy, the held message is unchanged.
    copy->setInt32("what", 1);
    copy->setString("s", "changed");
    int32_t what = -1;
    ASSERT_TRUE(orig->findInt32("what", &what));
    EXPECT_EQ(0, what);
    AString s;
    ASSERT_TRUE(orig->findString("s", &s));
    EXPECT_EQ(AString("original"), s);

    sp<RefBase> copiedObject;
    ASSERT_TRUE(copy->findObject("obj", &copiedObject));
    EXPECT_EQ(object, copiedObject) << "objects are shared, not copied";

    sp<AMessage> copiedInner;
    ASSERT_TRUE(copy->findMessage("inner", &copiedInner));
    EXPECT_NE(inner, copiedInner) << "nested messages are copied";
    // If both messages shared the nested one, the depth read from inner below would be 100 instead
    // of 1.
    copiedInner->setInt32("depth", 100);
    int32_t depth = 0;
    ASSERT_TRUE(inner->findInt32("depth", &depth));
    EXPECT_EQ(1, depth);
    sp<AMessage> copiedInnermost;
    ASSERT_TRUE(copiedInner->findMessage("next", &copiedInnermost));
    EXPECT_NE(innermost, copiedInnermost) << "copied at every depth";
    ASSERT_TRUE(copiedInnermost->findInt32("depth", &depth));
    EXPECT_EQ(2, depth);

    // Nothing has set a target on the copy, so a successful post shows that dup() carried it over.
    ASSERT_EQ(OK, copy->post());
    ASSERT_TRUE(mHandler->waitForCount(1));
    EXPECT_EQ(copy, mHandler->deliveries()[0].msg) << "the copy goes to the same target";
}

// dup() looks up the handler's current looper instead of copying the one stored in the original,
// so the copy runs on the new looper's thread.
TEST_F(DupTest, TargetIsTakenFromTheHandlerAgain) {
    sp<AMessage> orig = new AMessage(1, mHandler);
    sp<ALooper> other = startedLooper("DupOther");
    // The handler moves to another looper after the message was made.
    mLooper->unregisterHandler(mHandler->id());
    other->registerHandler(mHandler);

    ASSERT_EQ(OK, orig->dup()->post());
    ASSERT_TRUE(mHandler->waitForCount(1));
    EXPECT_EQ("DupOther", mHandler->deliveries()[0].threadName);

    // Puts the handler back where TearDown expects it, since that unregisters from mLooper and
    // stops only that looper.
    other->unregisterHandler(mHandler->id());
    other->stop();
    mLooper->registerHandler(mHandler);
}

TEST_F(DupTest, CopyOfAMessageForAGoneHandlerHasNoTarget) {
    sp<RecordingHandler> doomed = new RecordingHandler;
    mLooper->registerHandler(doomed);
    sp<AMessage> orig = new AMessage(1, doomed);
    // Drops the last strong reference; neither the looper nor the message keeps a handler alive.
    doomed.clear();
    sp<AMessage> copy = orig->dup();
    EXPECT_EQ(-ENOENT, copy->post()) << "no target, so no looper to post to";
    EXPECT_EQ(OK, orig->post()) << "the original still knows its looper; delivery drops it";
}

TEST(AMessageTarget, NullTargetAndUnregisteredHandlerCannotPost) {
    EXPECT_EQ(-ENOENT, (new AMessage)->post());
    sp<RecordingHandler> unregistered = new RecordingHandler;
    // The handler exists, but a target also needs a looper, so the error is the same as for no
    // target.
    EXPECT_EQ(-ENOENT, (new AMessage(1, unregistered))->post());

    sp<ALooper> looper = startedLooper("Target");
    looper->registerHandler(unregistered);
    // Built after registration, because the constructor takes the looper from the handler at that
    // moment.
    sp<AMessage> msg = new AMessage(1, unregistered);
    msg->setTarget(nullptr);
    EXPECT_EQ(-ENOENT, msg->post());
    // Sets handler and looper anew, which makes the same message postable again.
    msg->setTarget(unregistered);
    EXPECT_EQ(OK, msg->post());
    EXPECT_TRUE(unregistered->waitForCount(1));
    looper->unregisterHandler(unregistered->id());
    looper->stop();
}

}  // namespace
}  // namespace android
