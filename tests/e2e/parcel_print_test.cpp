/*
 * Fills parcels in memory and compares the exact text that parcel_to_string makes of them. A table
 * pairs a function that writes into a fresh Parcel with the string expected for it. The rows go
 * from an empty parcel over one-line and two-line dumps to parcels that carry an error instead of
 * data.
 */
#include "parcel_print.h"

#include <binder/Parcel.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace android;

TEST(ParcelPrint, MatchesThePlatformServiceTool) {
    struct Case {
        const char* name;
        std::function<void(Parcel&)> fill;
        const char* text;
    };
    const std::vector<Case> cases{
            {"empty", [](Parcel&) {}, "Parcel(NULL)"},
            {"status only", [](Parcel& p) { p.writeInt32(0); }, "Parcel(00000000    '....')"},
            {"status and result",
             [](Parcel& p) {
                 p.writeInt32(0);
                 p.writeInt32(42);
             },
             "Parcel(00000000 0000002a   '....*...')"},
            {"four words",
             [](Parcel& p) {
                 // Four words make 16 bytes, the most that still fits the one-line form.
                 p.writeInt32(-4);
                 p.writeInt32(0);
                 p.writeInt32(0);
                 p.writeInt32(0);
             },
             "Parcel(fffffffc 00000000 00000000 00000000 '................')"},
            {"two lines",
             [](Parcel& p) {
                 p.writeInt32(0);
                 // Writes the length 5, then UTF-16 units packed two to a little-endian word: "he"
                 // becomes 00650068. The last word holds "o" and the terminator, 0000006f, and
                 // starts the second line.
                 p.writeString16(String16("hello"));
             },
             "Parcel(\n"
             "  0x00000000: 00000000 00000005 00650068 006c006c '........h.e.l.l.'\n"
             "  0x00000010: 0000006f                            'o...            ')"},
            {"unknown transaction", [](Parcel& p) { p.setError(UNKNOWN_TRANSACTION); },
             "Parcel(Error: 0xffffffffffffffb6 \"Bad message\")"},
            {"bad type", [](Parcel& p) { p.setError(BAD_TYPE); },
             "Parcel(Error: 0xffffffff80000001 \"Unknown error 2147483647\")"},
    };
    for (const auto& c : cases) {
        Parcel p;
        c.fill(p);
        EXPECT_EQ(parcel_to_string(p), c.text) << "case " << c.name;
    }
}
