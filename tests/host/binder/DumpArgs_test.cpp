// The built-in dump transaction reads only the arguments the request really holds.
#include <binder/Binder.h>
#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <testing/LogCapture.h>

#include <functional>
#include <string>
#include <vector>

using namespace android;
using quenvar::testing::LogCapture;

namespace {

// Stands in for a real service: each case hand-writes a dump request, sends it through transact(),
// and the base class unpacks it and calls the override here, which records what arrived. The test
// then compares that record with the arguments the parcel truly held, whatever count it declared.
class DumpRecorder : public BBinder {
  public:
    // The descriptor goes unused, as the requests written here hold only a count and strings. Text
    // is converted to UTF-8 so it compares with plain literals.
    status_t dump(int /*fd*/, const Vector<String16>& args) override {
        ++calls;
        // Keeps only the latest call's arguments, while calls keeps adding up.
        seen.clear();
        for (size_t i = 0; i < args.size(); ++i) seen.push_back(String8(args[i]).string());
        return NO_ERROR;
    }
    int calls = 0;
    std::vector<std::string> seen;
};

// The request as a dump caller lays it out, up to the count; the rest is up to the case.
void writeDumpHead(Parcel& p, int32_t argc) {
    p.writeInt32(argc);
}

}  // namespace

TEST(DumpTransaction, ReadsOnlyTheArgumentsThatArePresent) {
    // write fills the parcel; args is what dump() must then receive, in order.
    struct Case {
        const char* name;
        std::function<void(Parcel&)> write;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases{
            {"two of two",
             [](Parcel& p) {
                 writeDumpHead(p, 2);
                 p.writeString16(String16("-a"));
                 p.writeString16(String16("--proto"));
             },
             {"-a", "--proto"}},
            {"one of two declared, the rest missing",
             [](Parcel& p) {
                 writeDumpHead(p, 2);
                 p.writeString16(String16("x"));
             },
             {"x"}},
            {"more present than declared",
             [](Parcel& p) {
                 writeDumpHead(p, 1);
                 p.writeString16(String16("x"));
                 p.writeString16(String16("y"));
             },
             {"x"}},
            {"huge count and two stray bytes",
             [](Parcel& p) {
                 writeDumpHead(p, 0x7fffffff);
                 const uint8_t two[2] = {1, 2};
                 p.write(two, 2);
                 // write() pads to four bytes, so the position is 4 + 4 = 8; cutting to 6 leaves
                 // the count and two bytes, too few for a string length.
                 p.setDataSize(p.dataPosition() - 2);
             },
             {}},
            {"huge count after one argument",
             [](Parcel& p) {
                 writeDumpHead(p, 0x7fffffff);
                 p.writeString16(String16("only"));
                 p.writeInt32(1 << 30);  // a string length far past the end
             },
             {"only"}},
            {"negative count", [](Parcel& p) { writeDumpHead(p, -1); }, {}},
            {"no count at all", [](Parcel&) {}, {}},
            {"null string ends the list",
             [](Parcel& p) {
                 writeDumpHead(p, 3);
                 p.writeString16(String16("a"));
                 // A length of -1 marks a null string; "c" after it must not be delivered.
                 p.writeInt32(-1);
                 p.writeString16(String16("c"));
             },
             {"a"}},
    };
    for (const auto& c : cases) {
        // A fresh recorder per case, so calls starts at zero.
        sp<DumpRecorder> b = new DumpRecorder();
        Parcel data;
        c.write(data);
        Parcel reply;
        LogCapture log;
        EXPECT_EQ(b->transact(IBinder::DUMP_TRANSACTION, data, &reply), NO_ERROR) << c.name;
        // Even a malformed or empty request must reach dump(), exactly once.
        EXPECT_EQ(b->calls, 1) << c.name;
        EXPECT_EQ(b->seen, c.args) << c.name;
        EXPECT_LE(log.lines().size(), 1u) << "never a line per argument, case " << c.name;
    }
}
