/*
 * Runs AString through building, comparing, searching, slicing, number formatting and trimming,
 * checking each result against literal text; the tests share no state.
 */
#include <gtest/gtest.h>
#include <media/stagefright/foundation/AString.h>

#include <string>
#include <vector>

namespace android {
namespace {

TEST(AString, BuildsAndCompares) {
    AString s;
    EXPECT_TRUE(s.empty());
    EXPECT_STREQ("", s.c_str());
    s.setTo("TevCast");
    s.append("Reader");
    EXPECT_EQ(13u, s.size());
    EXPECT_TRUE(s == "TevCastReader");
    EXPECT_TRUE(s == AString("TevCastReader"));
    EXPECT_TRUE(s != "TevCastRenderer");
    EXPECT_TRUE(AString("a") < AString("b"));
    EXPECT_EQ(0, s.compare(AString("TevCastReader")));
    EXPECT_TRUE(s.equalsIgnoreCase("tevcastreader"));
    EXPECT_TRUE(s.startsWith("TevCast"));
    EXPECT_FALSE(s.startsWith("TevCastReaderX"));
    EXPECT_TRUE(s.endsWith("Reader"));
    EXPECT_TRUE(s.endsWithIgnoreCase("READER"));
    EXPECT_EQ(7, s.find("Reader"));
    EXPECT_EQ(-1, s.find("Renderer"));
    // A start offset beyond the 13 characters finds nothing instead of failing.
    EXPECT_EQ(-1, s.find("T", 100));

    // The arguments are offset and length: 6 characters from index 7.
    AString copy(s, 7, 6);
    EXPECT_TRUE(copy == "Reader");
    // Source and destination are the same object, so the slice has to survive the overwrite:
    // "Reader" becomes "ead".
    copy.setTo(copy, 1, 3);
    EXPECT_TRUE(copy == "ead");
    copy.insert(AString("R"), 0);
    // The insert gave "Read"; this removes the character at index 3.
    copy.erase(3, 1);
    EXPECT_TRUE(copy == "Rea");
    copy.clear();
    EXPECT_TRUE(copy.empty());
}

TEST(AString, AppendsNumbers) {
    struct Case {
        const char* name;
        void (*append)(AString*);
        const char* expected;
    };
    // Suffixes and casts pick the overload under test; 4000000000 would turn negative if printed
    // as a 32-bit int.
    const std::vector<Case> cases{
            {"int", [](AString* s) { s->append(-16); }, "-16"},
            {"unsigned", [](AString* s) { s->append(4000000000u); }, "4000000000"},
            {"long", [](AString* s) { s->append(-9000000000L); }, "-9000000000"},
            {"size_t", [](AString* s) { s->append(static_cast<size_t>(65536)); }, "65536"},
            {"long long", [](AString* s) { s->append(static_cast<long long>(INT64_MIN)); },
             "-9223372036854775808"},
            {"double", [](AString* s) { s->append(0.5); }, "0.500000"},
            {"char", [](AString* s) { s->append('x'); }, "x"},
            {"counted", [](AString* s) { s->append("abcdef", 3); }, "abc"},
    };
    for (const auto& c : cases) {
        // The leading character shows that append() adds to the text and does not replace it.
        AString s("<");
        c.append(&s);
        EXPECT_EQ(std::string("<") + c.expected, s.c_str()) << "case " << c.name;
    }
}

TEST(AString, KeepsEmbeddedNulsAndTrims) {
    // The length is explicit because the text holds a NUL after its first character.
    AString s("a\0b", 3);
    EXPECT_EQ(3u, s.size());
    AString t("  \t padded \n");
    t.trim();
    EXPECT_TRUE(t == "padded");
    AString all("   ");
    all.trim();
    EXPECT_TRUE(all.empty());
    AString mixed("MiXeD");
    mixed.tolower();
    EXPECT_TRUE(mixed == "mixed");
}

TEST(AString, Printf) {
    AString s = AStringPrintf("%s %d %05.1f", "rate", 48000, 2.25);
    // 2.25 is an exact tie, rounded to the even digit as 2.2, then padded with zeros to width 5.
    EXPECT_STREQ("rate 48000 002.2", s.c_str());
    std::string longText(500, 'z');
    // A long result must come back whole, not cut to some fixed size.
    EXPECT_EQ(500u, AStringPrintf("%s", longText.c_str()).size());
}

}  // namespace
}  // namespace android
