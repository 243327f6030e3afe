/*
 * Checks the bytes a Parcel produces, how its readers treat good, short and malformed data, and
 * how BBinder answers built-in transactions. Most tests are tables: a callback or word list fills
 * a fresh Parcel, and a loop compares bytes, statuses and positions, naming the case on failure.
 * Writing leaves the position at the end, so a test moves it back before reading the same Parcel.
 * Besides its bytes a Parcel keeps a record of which offsets hold objects, and several tests copy
 * just the bytes to show that the record stays behind.
 */
#include <binder/Binder.h>
#include <binder/IBinder.h>
#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <binder/Stability.h>
#include <binder/host_test.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <testing/HexBytes.h>
#include <testing/LogCapture.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

using namespace android;
using quenvar::testing::hexBytes;

namespace {

// A local binder with nothing but a chosen descriptor. The getter returns a reference to the
// member, so the result must not outlive the binder.
class NamedBinder : public BBinder {
  public:
    explicit NamedBinder(const char* name) : mName(name) {}
    const String16& getInterfaceDescriptor() const override { return mName; }

  private:
    String16 mName;
};

}  // namespace

TEST(ParcelWire, WritesItemsInPlatformLayout) {
    struct Case {
        const char* name;
        std::function<void(Parcel&)> write;
        const char* bytes;
    };
    // The hex is in memory order, so int32 -2 appears as feffffff. A string16 is a unit count, the
    // units, a zero unit and zero padding to four bytes: "hello" needs 12 bytes after its count
    // and no padding, while "ab" needs 6 and is padded to 8. An empty string still has its
    // terminator word, whereas a null one is the length -1 alone.
    const std::vector<Case> cases{
            {"int32", [](Parcel& p) { p.writeInt32(-2); }, "feffffff"},
            {"uint32", [](Parcel& p) { p.writeUint32(0x11223344u); }, "44332211"},
            {"int64", [](Parcel& p) { p.writeInt64(0x0102030405060708ll); }, "08070605 04030201"},
            {"bool", [](Parcel& p) { p.writeBool(true); }, "01000000"},
            {"string16 hello", [](Parcel& p) { p.writeString16(String16("hello")); },
             "05000000 68006500 6c006c00 6f000000"},
            {"string16 even length", [](Parcel& p) { p.writeString16(String16("ab")); },
             "02000000 61006200 00000000"},
            {"empty string16", [](Parcel& p) { p.writeString16(String16()); }, "00000000 00000000"},
            {"null string16", [](Parcel& p) { p.writeString16(std::unique_ptr<String16>()); },
             "ffffffff"},
            {"interface token", [](Parcel& p) { p.writeInterfaceToken(String16("a.b.IFoo")); },
             "00000080 ffffffff 54535953 08000000 61002e00 62002e00 49004600 6f006f00 00000000"},
            {"null strong binder", [](Parcel& p) { p.writeStrongBinder(nullptr); },
             "852a6273 13010000 00000000 00000000 00000000 00000000 00000000"},
            {"padded raw bytes", [](Parcel& p) { p.write("abcde", 5); }, "61626364 65000000"},
            {"no exception", [](Parcel& p) { p.writeNoException(); }, "00000000"},
    };
    for (const auto& c : cases) {
        Parcel p;
        c.write(p);
        EXPECT_EQ(hexBytes(p), c.bytes) << "case " << c.name;
        // Items keep the Parcel aligned for whatever follows; the five raw bytes, for example,
        // grow to eight.
        EXPECT_EQ(p.dataSize() % 4, 0u) << "case " << c.name;
    }
}

// A failed read must leave the output and the position as they were, so that the caller can still
// read the data as something else. The int64 needs 8 bytes and finds 4, and the int32 read after
// it still gets the 7.
TEST(ParcelRead, ShortReadsFailWithoutMoving) {
    Parcel p;
    p.writeInt32(7);
    p.setDataPosition(0);
    int64_t v64 = 99;
    EXPECT_EQ(p.readInt64(&v64), NOT_ENOUGH_DATA);
    EXPECT_EQ(v64, 99);
    EXPECT_EQ(p.dataPosition(), 0u);
    int32_t v = 0;
    ASSERT_EQ(p.readInt32(&v), NO_ERROR);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(p.readInt32(&v), NOT_ENOUGH_DATA);
    EXPECT_EQ(p.dataPosition(), 4u);
    // The value forms have no way to report a status, so the end of the data looks like a stored 0
    // or false. A caller that must tell these apart needs the pointer form.
    EXPECT_EQ(p.readInt32(), 0) << "the value form gives 0 at the end";
    EXPECT_EQ(p.dataPosition(), 4u);
    EXPECT_FALSE(p.readBool());
}

// Plain values carry no type tag, so the reads must repeat the order and types of the writes. The
// UTF-8 string is stored as UTF-16 and needs the matching reader.
TEST(ParcelRead, RoundTripsValues) {
    Parcel p;
    p.writeInt32(-5);
    p.writeInt64(-6);
    p.writeString16(String16("quenvar"));
    p.writeUtf8AsUtf16(std::string("ok"));
    p.writeDouble(1.5);
    p.setDataPosition(0);
    EXPECT_EQ(p.readInt32(), -5);
    EXPECT_EQ(p.readInt64(), -6);
    String16 s;
    ASSERT_EQ(p.readString16(&s), NO_ERROR);
    EXPECT_EQ(s, String16("quenvar"));
    std::string u;
    ASSERT_EQ(p.readUtf8FromUtf16(&u), NO_ERROR);
    EXPECT_EQ(u, "ok");
    EXPECT_EQ(p.readDouble(), 1.5);
    // Nothing left over means that the readers consumed padding and terminators as well as the
    // values.
    EXPECT_EQ(p.dataAvail(), 0u);
}

TEST(ParcelRead, RejectsMalformedStrings) {
    struct Case {
        const char* name;
        std::vector<int32_t> words;
    };
    // The words are written as they stand. A length of 10 needs 22 bytes with its terminator, but
    // 4 follow. A length of 2 puts the terminator in the third unit, which is the low half of
    // 0x00640063 and not zero. These faults are reported just like a real null, so a caller cannot
    // tell them apart by status.
    const std::vector<Case> cases{
            {"null marker", {-1}},
            {"negative length", {-7}},
            {"length beyond data", {10, 0x00620061}},
            {"missing terminator", {2, 0x00620061, 0x00640063}},
            {"nothing at all", {}},
    };
    for (const auto& c : cases) {
        Parcel p;
        for (int32_t w : c.words) p.writeInt32(w);
        p.setDataPosition(0);
        String16 s;
        EXPECT_EQ(p.readString16(&s), UNEXPECTED_NULL) << "case " << c.name;
        p.setDataPosition(0);
        // Starts at 99 to show that a failed read sets the length to 0, unlike the int64 output
        // above, which keeps its value.
        size_t len = 99;
        EXPECT_EQ(p.readString16Inplace(&len), nullptr) << "case " << c.name;
        EXPECT_EQ(len, 0u) << "case " << c.name;
    }
}

// A token is a policy word, a work source word, a header word and the descriptor. The first two
// may hold other values than writeInterfaceToken gives them; acceptance rests on the header and an
// exact match of the descriptor, length included.
TEST(ParcelInterfaceToken, AcceptsOnlyTheExactDescriptorAfterTheSystemHeader) {
    const String16 desc("com.tevra.service.quenvar.IQuenvar");
    struct Case {
        const char* name;
        std::function<void(Parcel&)> write;
        bool accepted;
    };
    const std::vector<Case> cases{
            {"own token", [&](Parcel& p) { p.writeInterfaceToken(desc); }, true},
            {"any policy and work source",
             [&](Parcel& p) {
                 p.writeInt32(0x12345);
                 p.writeInt32(1000);
                 p.writeInt32(0x53595354);
                 p.writeString16(desc);
             },
             true},
            {"other descriptor",
             [](Parcel& p) { p.writeInterfaceToken(String16("com.tevra.service.quenvar.IOther")); },
             false},
            {"same length, one unit differs",
             [](Parcel& p) {
                 p.writeInterfaceToken(String16("com.tevra.service.quenvar.IQuenvaR"));
             },
             false},
            {"prefix only",
             [](Parcel& p) { p.writeInterfaceToken(String16("com.tevra.service.quenvar")); },
             false},
            {"vendor header",
             [&](Parcel& p) {
                 p.writeInt32(0);
                 p.writeInt32(-1);
                 p.writeInt32(0x564E4452);
                 p.writeString16(desc);
             },
             false},
            {"token without header",
             [&](Parcel& p) {
                 // With the header word left out, the descriptor's length, 34, stands where the
                 // header is expected.
                 p.writeInt32(0);
                 p.writeInt32(-1);
                 p.writeString16(desc);
             },
             false},
            {"null descriptor",
             [](Parcel& p) {
                 // The header is right here, so the refusal comes from the null string, written as
                 // length -1.
                 p.writeInt32(0);
                 p.writeInt32(-1);
                 p.writeInt32(0x53595354);
                 p.writeInt32(-1);
             },
             false},
            {"empty parcel", [](Parcel&) {}, false},
    };
    // Has the same descriptor as desc, so checkInterface, which takes the expected name from the
    // binder, must agree with enforceInterface on each case.
    sp<NamedBinder> binder = new NamedBinder("com.tevra.service.quenvar.IQuenvar");
    for (const auto& c : cases) {
        Parcel p;
        c.write(p);
        p.setDataPosition(0);
        EXPECT_EQ(p.enforceInterface(desc), c.accepted) << "case " << c.name;
        // The first check has read into the token, so the second must start again from the
        // beginning.
        p.setDataPosition(0);
        EXPECT_EQ(p.checkInterface(binder.get()), c.accepted) << "case " << c.name;
    }
}

// Any client can send a wrong token as often as it likes: each kind of refusal is logged once
// in a while, not once per request.
TEST(ParcelInterfaceToken, RefusalsAreLoggedPaced) {
    struct Case {
        const char* name;
        const char* text;  // of the refusal's log line
        std::function<void(Parcel&)> write;
    };
    const std::vector<Case> cases{
            {"another descriptor", "enforceInterface() expected",
             [](Parcel& p) { p.writeInterfaceToken(String16("other")); }},
            {"wrong header", "Mixing copies of libbinder",
             [](Parcel& p) {
                 // The third word alone decides this case, and no descriptor needs to follow it.
                 p.writeInt32(0);
                 p.writeInt32(-1);
                 p.writeInt32(0x12345678);
             }},
    };
    for (const auto& c : cases) {
        // A capture for each case keeps the lines of one kind of refusal out of the other's count.
        quenvar::testing::LogCapture log;
        for (int i = 0; i < 1000; ++i) {
            Parcel p;
            c.write(p);
            p.setDataPosition(0);
            ASSERT_FALSE(p.enforceInterface(String16("x"))) << "case " << c.name;
        }
        // Earlier tests may have had the first line already.
        EXPECT_LE(log.countContaining("Parcel", c.text), 1u) << "case " << c.name;
    }
}

// Accepting a token has a side effect: its first word becomes the strict mode policy of the
// calling thread.
TEST(ParcelInterfaceToken, InstallsTheCallersStrictModePolicy) {
    Parcel p;
    p.writeInt32(0x42);
    p.writeInt32(-1);
    p.writeInt32(0x53595354);
    p.writeString16(String16("x"));
    p.setDataPosition(0);
    ASSERT_TRUE(p.enforceInterface(String16("x")));
    EXPECT_EQ(IPCThreadState::self()->getStrictModePolicy(), 0x42);
    // The policy belongs to the thread and would otherwise carry over into later tests that run on
    // it.
    IPCThreadState::self()->setStrictModePolicy(0);
}

TEST(ParcelBinder, LocalObjectsComeBackButForeignBytesNeverBecomeObjects) {
    sp<IBinder> b = new NamedBinder("x");
    Parcel p;
    p.writeInt32(1);
    ASSERT_EQ(p.writeStrongBinder(b), NO_ERROR);
    EXPECT_EQ(p.objectsCount(), 1u);
    // Skips the int32, so that the read starts exactly at the offset recorded for the object.
    p.setDataPosition(4);
    sp<IBinder> back;
    ASSERT_EQ(p.readStrongBinder(&back), NO_ERROR);
    EXPECT_EQ(back, b);
    EXPECT_EQ(host_binder_stability_level(b.get()), 0) << "writing does not mark the binder";

    // setData brings over the bytes but not the object record. The copy therefore holds an
    // identical flat object at offset 4 and must still refuse to turn it into a pointer, without
    // moving.
    Parcel copy;
    copy.setData(p.data(), p.dataSize());
    copy.setDataPosition(4);
    EXPECT_EQ(copy.readNullableStrongBinder(&back), BAD_TYPE);
    EXPECT_EQ(copy.dataPosition(), 4u);

    // The two readers differ just in their view of null: the strict one reports an error, the
    // nullable one succeeds and sets its output to null.
    Parcel null;
    null.writeStrongBinder(nullptr);
    null.setDataPosition(0);
    EXPECT_EQ(null.readStrongBinder(&back), UNEXPECTED_NULL);
    null.setDataPosition(0);
    EXPECT_EQ(null.readNullableStrongBinder(&back), NO_ERROR);
    EXPECT_EQ(back, nullptr);
}

TEST(ParcelFileDescriptor, WritesTheFlatObjectAndReadsOnlyItsOwnObjects) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    Parcel p;
    p.writeInt32(7);
    ASSERT_EQ(p.writeFileDescriptor(pipeFds[1]), NO_ERROR);
    // A value behind the descriptor shows later that reading the descriptor moves past exactly its
    // 24-byte object.
    p.writeInt32(2);
    // type 'fd*' 0x85, flags 0x17f, handle = the number in the low half, cookie 0 (not owned).
    char fdHex[9];
    // For a descriptor below 256 this gives its 32-bit little-endian form; 5, for example, becomes
    // 05000000. The buffer holds eight digits and the terminating zero.
    snprintf(fdHex, sizeof(fdHex), "%02x000000", pipeFds[1]);
    EXPECT_EQ(hexBytes(p), std::string("07000000 852a6466 7f010000 ") + fdHex +
                                   " 00000000 00000000 00000000 02000000");
    EXPECT_EQ(p.objectsCount(), 1u);
    // A descriptor counts as an object but not as a binder.
    EXPECT_EQ(host_parcel_binder_count(p), 0u);
    EXPECT_TRUE(p.hasFileDescriptors());

    p.setDataPosition(0);
    EXPECT_EQ(p.readFileDescriptor(), BAD_TYPE) << "an int32 is not a descriptor";
    EXPECT_EQ(p.dataPosition(), 0u);
    p.setDataPosition(4);
    EXPECT_EQ(p.readFileDescriptor(), pipeFds[1]);
    EXPECT_EQ(p.readInt32(), 2);

    Parcel copy;
    copy.setData(p.data(), p.dataSize());
    copy.setDataPosition(4);
    EXPECT_EQ(copy.readFileDescriptor(), BAD_TYPE) << "foreign bytes never name a descriptor";
    EXPECT_EQ(copy.dataPosition(), 4u);
    EXPECT_FALSE(copy.hasFileDescriptors());

    EXPECT_EQ(p.writeFileDescriptor(-1), BAD_VALUE);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST(ParcelFileDescriptor, ClosesOnlyTheDescriptorsItOwns) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // Lives outside the block so that the number can be probed after the Parcel is destroyed.
    int dupped = -1;
    {
        Parcel p;
        ASSERT_EQ(p.writeFileDescriptor(pipeFds[0]), NO_ERROR);
        ASSERT_EQ(p.writeDupFileDescriptor(pipeFds[1]), NO_ERROR);
        // The borrowed descriptor's flat object fills the first 24 bytes, so the duplicate starts
        // here.
        p.setDataPosition(24);
        dupped = p.readFileDescriptor();
        ASSERT_GE(dupped, 0);
        EXPECT_NE(dupped, pipeFds[1]);
        EXPECT_NE(fcntl(dupped, F_GETFD) & FD_CLOEXEC, 0);
    }
    // F_GETFD fails once a number is closed. No descriptor may be opened between the end of the
    // block and this check, since the system could hand out the same number again.
    EXPECT_EQ(fcntl(dupped, F_GETFD), -1) << "the parcel closed its own copy";
    EXPECT_NE(fcntl(pipeFds[0], F_GETFD), -1) << "a borrowed descriptor stays open";
    EXPECT_NE(fcntl(pipeFds[1], F_GETFD), -1);

    // Adopted descriptors are owned, and the handle is rewritten to the receiver's number.
    Parcel sent;
    sent.writeInt32(1);
    // 999 need not be open, because adoption below replaces the number.
    sent.writeFileDescriptor(999);
    Parcel received;
    received.setData(sent.data(), sent.dataSize());
    const int copy = dup(pipeFds[1]);
    // Offsets and descriptors are paired one to one, and a repeated offset is refused. A refused
    // call must leave copy open and unowned, as the same descriptor is passed again until the last
    // call takes it.
    EXPECT_EQ(host_parcel_adopt_fds(&received, {0}, {copy}), BAD_TYPE) << "no object at 0";
    EXPECT_EQ(host_parcel_adopt_fds(&received, {4, 4}, {copy, copy}), BAD_VALUE);
    EXPECT_EQ(host_parcel_adopt_fds(&received, {6}, {copy}), BAD_VALUE) << "misaligned";
    EXPECT_EQ(host_parcel_adopt_fds(&received, {4}, {}), BAD_VALUE);
    ASSERT_EQ(host_parcel_adopt_fds(&received, {4}, {copy}), NO_ERROR);
    received.setDataPosition(4);
    EXPECT_EQ(received.readFileDescriptor(), copy);
    uint32_t handle = 0;
    // The object starts at 4, and 8 bytes of type and flags precede its handle, hence 12.
    memcpy(&handle, received.data() + 12, sizeof(handle));
    EXPECT_EQ(handle, static_cast<uint32_t>(copy));
    // The Parcel owns copy by now and closes it here, so the test must not close it again.
    received.freeData();
    EXPECT_EQ(fcntl(copy, F_GETFD), -1);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST(BBinderTransact, DumpGetsTheDescriptorAndTheArguments) {
    class Dumper : public NamedBinder {
      public:
        Dumper() : NamedBinder("d") {}
        // Keeps what it was given for the loop below. A request without a descriptor arrives as
        // the negative status BAD_TYPE in fd, and dump itself turns that into BAD_VALUE, which is
        // why the last case expects two different codes.
        status_t dump(int fd, const Vector<String16>& args) override {
            lastFd = fd;
            lastArgs = args;
            return fd < 0 ? BAD_VALUE : NO_ERROR;
        }
        // No case expects this number, so a dump that never ran would show.
        int lastFd = -100;
        Vector<String16> lastArgs;
    };
    sp<Dumper> d = new Dumper();
    struct Case {
        const char* name;
        std::function<void(Parcel&)> fill;
        status_t status;
        int fd;
        size_t args;
    };
    // The announced count is an upper limit. Five announced with one present gives one argument,
    // and a length of 1000 with no data behind it ends the list after "x"; neither fails the
    // transaction.
    const std::vector<Case> cases{
            {"two arguments",
             [](Parcel& p) {
                 p.writeFileDescriptor(1);
                 p.writeInt32(2);
                 p.writeString16(String16("-a"));
                 p.writeString16(String16("b"));
             },
             NO_ERROR, 1, 2},
            {"fewer strings than announced",
             [](Parcel& p) {
                 p.writeFileDescriptor(1);
                 p.writeInt32(5);
                 p.writeString16(String16("x"));
             },
             NO_ERROR, 1, 1},
            {"a broken string ends the arguments",
             [](Parcel& p) {
                 p.writeFileDescriptor(1);
                 p.writeInt32(2);
                 p.writeString16(String16("x"));
                 p.writeInt32(1000);
             },
             NO_ERROR, 1, 1},
            {"no descriptor", [](Parcel& p) { p.writeInt32(1); }, BAD_VALUE, BAD_TYPE, 0},
    };
    for (const auto& c : cases) {
        Parcel data;
        c.fill(data);
        Parcel reply;
        EXPECT_EQ(d->transact(IBinder::DUMP_TRANSACTION, data, &reply), c.status)
                << "case " << c.name;
        EXPECT_EQ(d->lastFd, c.fd) << "case " << c.name;
        EXPECT_EQ(d->lastArgs.size(), c.args) << "case " << c.name;
    }
}

TEST(BBinderTransact, ServesBuiltInTransactions) {
    sp<NamedBinder> b = new NamedBinder("a.b.IFoo");
    struct Case {
        const char* name;
        uint32_t code;
        status_t status;
        std::function<void(const Parcel&)> check;
    };
    const std::vector<Case> cases{
            {"ping", IBinder::PING_TRANSACTION, NO_ERROR,
             [](const Parcel& r) { EXPECT_EQ(r.dataSize(), 0u) << "ping replies empty"; }},
            {"interface", IBinder::INTERFACE_TRANSACTION, NO_ERROR,
             [](const Parcel& r) { EXPECT_EQ(r.readString16(), String16("a.b.IFoo")); }},
            {"debug pid", IBinder::DEBUG_PID_TRANSACTION, NO_ERROR,
             [](const Parcel& r) { EXPECT_EQ(r.readInt32(), getpid()); }},
            {"extension", IBinder::EXTENSION_TRANSACTION, NO_ERROR,
             [](const Parcel& r) {
                 // Starts non-null, so the null found afterwards must have come from the reply.
                 sp<IBinder> ext = new NamedBinder("y");
                 EXPECT_EQ(r.readNullableStrongBinder(&ext), NO_ERROR);
                 EXPECT_EQ(ext, nullptr);
             }},
            {"sysprops", IBinder::SYSPROPS_TRANSACTION, NO_ERROR,
             [](const Parcel& r) { EXPECT_EQ(r.dataSize(), 0u); }},
            {"first call code", IBinder::FIRST_CALL_TRANSACTION, UNKNOWN_TRANSACTION,
             [](const Parcel& r) { EXPECT_EQ(r.dataSize(), 0u); }},
            {"code 4", 4, UNKNOWN_TRANSACTION,
             [](const Parcel& r) { EXPECT_EQ(r.dataSize(), 0u); }},
    };
    for (const auto& c : cases) {
        Parcel data;
        // Moves the position to 4, so that the 0 expected below shows that transact rewound the
        // request.
        data.writeInt32(1);
        Parcel reply;
        EXPECT_EQ(b->transact(c.code, data, &reply), c.status) << "case " << c.name;
        EXPECT_EQ(data.dataPosition(), 0u) << "case " << c.name;
        // The reply is rewound too, which lets check read it straight away.
        EXPECT_EQ(reply.dataPosition(), 0u) << "case " << c.name;
        c.check(reply);
    }
}

// A binder starts at level 0. Marking it again with the level it has is accepted and changes
// nothing, but a different level ends the process.
TEST(Stability, KeepsTheFirstLevelAndRefusesAnother) {
    sp<BBinder> b = new BBinder();
    EXPECT_EQ(host_binder_stability_level(b.get()), 0);
    internal::Stability::markCompilationUnit(b.get());
    internal::Stability::markCompilationUnit(b.get());
    EXPECT_EQ(host_binder_stability_level(b.get()), 0b001100);
    // The death test runs its statement in a child process, so the abort does not take this one
    // down.
    EXPECT_DEATH(internal::Stability::markVintf(b.get()), "already marked");
}
