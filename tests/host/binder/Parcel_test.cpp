#include <binder/Binder.h>
#include <binder/IBinder.h>
#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <binder/Stability.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

using namespace android;

namespace {

// Raw bytes in memory order, as "05000000 68006500".
std::string hexBytes(const Parcel& p) {
    std::string out;
    static const char* kHex = "0123456789abcdef";
    for (size_t i = 0; i < p.dataSize(); ++i) {
        if (i > 0 && i % 4 == 0) out += ' ';
        out += kHex[p.data()[i] >> 4];
        out += kHex[p.data()[i] & 0xf];
    }
    return out;
}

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
        EXPECT_EQ(p.dataSize() % 4, 0u) << "case " << c.name;
    }
}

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
    EXPECT_EQ(p.readInt32(), 0) << "the value form gives 0 at the end";
    EXPECT_EQ(p.dataPosition(), 4u);
    EXPECT_FALSE(p.readBool());
}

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
    EXPECT_EQ(p.dataAvail(), 0u);
}

TEST(ParcelRead, RejectsMalformedStrings) {
    struct Case {
        const char* name;
        std::vector<int32_t> words;
    };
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
        size_t len = 99;
        EXPECT_EQ(p.readString16Inplace(&len), nullptr) << "case " << c.name;
        EXPECT_EQ(len, 0u) << "case " << c.name;
    }
}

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
                 p.writeInt32(0);
                 p.writeInt32(-1);
                 p.writeString16(desc);
             },
             false},
            {"null descriptor",
             [](Parcel& p) {
                 p.writeInt32(0);
                 p.writeInt32(-1);
                 p.writeInt32(0x53595354);
                 p.writeInt32(-1);
             },
             false},
            {"empty parcel", [](Parcel&) {}, false},
    };
    sp<NamedBinder> binder = new NamedBinder("com.tevra.service.quenvar.IQuenvar");
    for (const auto& c : cases) {
        Parcel p;
        c.write(p);
        p.setDataPosition(0);
        EXPECT_EQ(p.enforceInterface(desc), c.accepted) << "case " << c.name;
        p.setDataPosition(0);
        EXPECT_EQ(p.checkInterface(binder.get()), c.accepted) << "case " << c.name;
    }
}

TEST(ParcelInterfaceToken, InstallsTheCallersStrictModePolicy) {
    Parcel p;
    p.writeInt32(0x42);
    p.writeInt32(-1);
    p.writeInt32(0x53595354);
    p.writeString16(String16("x"));
    p.setDataPosition(0);
    ASSERT_TRUE(p.enforceInterface(String16("x")));
    EXPECT_EQ(IPCThreadState::self()->getStrictModePolicy(), 0x42);
    IPCThreadState::self()->setStrictModePolicy(0);
}

TEST(ParcelBinder, LocalObjectsComeBackButForeignBytesNeverBecomeObjects) {
    sp<IBinder> b = new NamedBinder("x");
    Parcel p;
    p.writeInt32(1);
    ASSERT_EQ(p.writeStrongBinder(b), NO_ERROR);
    EXPECT_EQ(p.objectsCount(), 1u);
    p.setDataPosition(4);
    sp<IBinder> back;
    ASSERT_EQ(p.readStrongBinder(&back), NO_ERROR);
    EXPECT_EQ(back, b);
    EXPECT_EQ(internal::Stability::getLevel(b.get()), 0) << "writing does not mark the binder";

    Parcel copy;
    copy.setData(p.data(), p.dataSize());
    copy.setDataPosition(4);
    EXPECT_EQ(copy.readNullableStrongBinder(&back), BAD_TYPE);
    EXPECT_EQ(copy.dataPosition(), 4u);

    Parcel null;
    null.writeStrongBinder(nullptr);
    null.setDataPosition(0);
    EXPECT_EQ(null.readStrongBinder(&back), UNEXPECTED_NULL);
    null.setDataPosition(0);
    EXPECT_EQ(null.readNullableStrongBinder(&back), NO_ERROR);
    EXPECT_EQ(back, nullptr);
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
        data.writeInt32(1);
        Parcel reply;
        EXPECT_EQ(b->transact(c.code, data, &reply), c.status) << "case " << c.name;
        EXPECT_EQ(data.dataPosition(), 0u) << "case " << c.name;
        EXPECT_EQ(reply.dataPosition(), 0u) << "case " << c.name;
        c.check(reply);
    }
}

TEST(Stability, KeepsTheFirstLevelAndRefusesAnother) {
    sp<BBinder> b = new BBinder();
    EXPECT_EQ(internal::Stability::getLevel(b.get()), 0);
    internal::Stability::markCompilationUnit(b.get());
    internal::Stability::markCompilationUnit(b.get());
    EXPECT_EQ(internal::Stability::getLevel(b.get()), 0b001100);
    EXPECT_DEATH(internal::Stability::markVintf(b.get()), "already marked");
}
