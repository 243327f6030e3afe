/*
 * Drives the property getters, the setter and the property-area lookup against a build.prop
 * written under a temporary root. writeBuildProp replaces the whole file, and the next getter call
 * must reflect the new content with no reset in between. The value tables pass a default that no
 * accepted value in them yields (-99 or -1), so getting it back shows that the value was refused
 * rather than parsed.
 */
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/system_properties.h>
#include <testing/TempRoot.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

class PropertiesTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes gtest skip the test body, so nothing is written below an
    // unusable root.
    void SetUp() override { ASSERT_TRUE(mRoot.ok()); }

    // The content is the complete file: truncation drops the keys of an earlier call. The unnamed
    // stream is destroyed at the end of its statement, which flushes and closes the file before a
    // getter reads it.
    void writeBuildProp(const std::string& content) {
        std::filesystem::create_directories(mRoot.path() + "/system");
        std::ofstream(mRoot.path() + "/system/build.prop", std::ios::trunc) << content;
    }

    // Built anew with the fixture for each test, so a test starts without a build.prop until it
    // writes one.
    quenvar::testing::TempRoot mRoot;
};

TEST_F(PropertiesTest, Int32ParsesAsStrtoimaxWithBaseZero) {
    struct Case {
        std::string value;  // as written after "ro.test.value="
        int32_t expected;
    };
    // The prefix picks the base, so "0x10" is 16 and "010" is 8. Trailing garbage is ignored, but
    // a value without digits or outside int32 gives the default: 0xffffffff is 4294967295, above
    // 2147483647, and must yield -99 instead of wrapping to -1.
    const std::vector<Case> cases{
            {"1", 1},
            {"0", 0},
            {"-5", -5},
            {"+7", 7},
            {"0x10", 16},
            {"0X1f", 31},
            {"010", 8},
            {"08", 0},  // octal parsing stops at '8'
            {"12abc", 12},
            {"2147483647", 2147483647},
            {"-2147483648", -2147483647 - 1},
            {"2147483648", -99},
            {"-2147483649", -99},
            {"99999999999999999999999", -99},
            {"abc", -99},
            {"", -99},
            {"-", -99},
            {"0x", 0},  // "0" parsed, "x" is trailing garbage
            {" 42", 42},
            {"0xffffffff", -99},
    };
    for (const auto& c : cases) {
        // The other key comes first so that a lookup which took the first line regardless of its
        // key would return 3, a number no case expects.
        writeBuildProp("ro.other=3\nro.test.value=" + c.value + "\n");
        EXPECT_EQ(property_get_int32("ro.test.value", -99), c.expected)
                << "case \"" << c.value << "\"";
    }
}

TEST_F(PropertiesTest, Int64ParsesTheWholeRange) {
    struct Case {
        std::string value;
        int64_t expected;
    };
    // 2147483648 is refused by the 32-bit getter but valid here; the refusal starts at
    // 9223372036854775808, one above INT64_MAX.
    const std::vector<Case> cases{
            {"2147483648", 2147483648LL},
            {"-9223372036854775808", INT64_MIN},
            {"9223372036854775807", INT64_MAX},
            {"9223372036854775808", -1},
            {"0x7fffffffffffffff", INT64_MAX},
            {"12junk", 12},
            {"junk", -1},
    };
    for (const auto& c : cases) {
        writeBuildProp("ro.test.value=" + c.value + "\n");
        EXPECT_EQ(property_get_int64("ro.test.value", -1), c.expected)
                << "case \"" << c.value << "\"";
    }
}

// The first check has to precede writeBuildProp, since nothing removes the file again within a
// test.
TEST_F(PropertiesTest, MissingFileOrKeyGivesTheDefault) {
    EXPECT_EQ(property_get_int32("ro.tevra.feature.quenvar", 7), 7) << "no build.prop at all";
    writeBuildProp("ro.something.else=1\n");
    EXPECT_EQ(property_get_int32("ro.tevra.feature.quenvar", 7), 7) << "key absent";
    EXPECT_EQ(property_get_int32(nullptr, 7), 7) << "null key";
    EXPECT_EQ(property_get_int64("ro.tevra.feature.quenvar", -3), -3);
    EXPECT_EQ(property_get_bool("ro.tevra.feature.quenvar", 1), 1);
}

TEST_F(PropertiesTest, FileFormat) {
    // Blanks and the carriage return around key and value are trimmed, the last of two equal keys
    // wins, and the line splits at its first '=', so ro.d is "a=b". A key must match as a whole:
    // ro.prefix does not find ro.prefix.long.
    writeBuildProp(
            "# comment=1\n"
            "\n"
            "ro.a=1\r\n"
            "  ro.b = 2  \n"
            "ro.c=first\n"
            "ro.c=second\n"
            "no equals sign\n"
            "ro.d=a=b\n"
            "ro.prefix.long=5\n"
            "ro.last=9");  // no final newline
    // property_get is given no buffer size, so the caller must provide PROPERTY_VALUE_MAX bytes.
    char value[PROPERTY_VALUE_MAX];
    struct Case {
        std::string key;
        std::string expected;
    };
    const std::vector<Case> cases{
            {"ro.a", "1"},    {"ro.b", "2"},        {"ro.c", "second"},   {"ro.d", "a=b"},
            {"ro.last", "9"}, {"ro.prefix", "def"}, {"# comment", "def"},
    };
    for (const auto& c : cases) {
        int len = property_get(c.key.c_str(), value, "def");
        EXPECT_EQ(std::string(value), c.expected) << "case " << c.key;
        // The result is the length of what was copied, also for the default: 3 for "def".
        EXPECT_EQ(len, static_cast<int>(c.expected.size())) << "case " << c.key;
    }
}

TEST_F(PropertiesTest, GetCopiesValueOrDefault) {
    writeBuildProp("ro.empty=\nro.long=" + std::string(200, 'x') + "\n");
    char value[PROPERTY_VALUE_MAX];
    // The fill leaves no terminator in the buffer, so the first string comparison passes only if
    // property_get writes one itself.
    std::memset(value, 'z', sizeof(value));

    EXPECT_EQ(property_get("ro.empty", value, "fallback"), 8);
    EXPECT_STREQ(value, "fallback");

    EXPECT_EQ(property_get("ro.missing", value, nullptr), 0);
    EXPECT_STREQ(value, "");

    // Values and defaults are cut alike to leave room for the terminator: of 200 characters 91
    // remain, and 91 is also the returned length.
    EXPECT_EQ(property_get("ro.long", value, nullptr), PROPERTY_VALUE_MAX - 1);
    EXPECT_EQ(std::string(value), std::string(PROPERTY_VALUE_MAX - 1, 'x'));

    const std::string longDefault(150, 'd');
    EXPECT_EQ(property_get("ro.missing", value, longDefault.c_str()), PROPERTY_VALUE_MAX - 1);
    EXPECT_EQ(std::string(value), std::string(PROPERTY_VALUE_MAX - 1, 'd'));
}

// property_get gives the default for an empty value; only the property area tells that it is set.
TEST_F(PropertiesTest, FindTellsAnEmptyValueFromAnUnsetOne) {
    EXPECT_EQ(__system_property_find("ro.empty"), nullptr) << "no build.prop at all";
    writeBuildProp("ro.empty=\nro.blank=   \nro.set=x\n# ro.commented=1\nro.noequals\n");
    struct Case {
        const char* key;
        bool set;
    };
    // A value of blanks still counts as set, whereas a commented line or one without '=' defines
    // no key. "ro" shows that a mere prefix of existing keys is not found.
    const std::vector<Case> cases{
            {"ro.empty", true},    {"ro.blank", true},      {"ro.set", true},
            {"ro.missing", false}, {"ro.commented", false}, {"ro.noequals", false},
            {"ro", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(__system_property_find(c.key) != nullptr, c.set) << "case " << c.key;
    }
    EXPECT_EQ(__system_property_find(nullptr), nullptr);
}

TEST_F(PropertiesTest, BoolAcceptsTheFixedWords) {
    struct Case {
        std::string value;
        int8_t expected;
    };
    // Words match whole and in lower case only: "of" is too short, "yes!" too long, and "2" is not
    // taken as true just for being nonzero.
    const std::vector<Case> cases{
            {"1", 1},     {"y", 1},  {"yes", 1}, {"true", 1},  {"on", 1},
            {"0", 0},     {"n", 0},  {"no", 0},  {"false", 0}, {"off", 0},
            {"TRUE", -1}, {"2", -1}, {"", -1},   {"yes!", -1}, {"of", -1},
    };
    for (const auto& c : cases) {
        writeBuildProp("ro.test.flag=" + c.value + "\n");
        EXPECT_EQ(property_get_bool("ro.test.flag", -1), c.expected)
                << "case \"" << c.value << "\"";
    }
}

TEST_F(PropertiesTest, ReadAtEachCall) {
    writeBuildProp("ro.tevra.feature.quenvar=0\n");
    EXPECT_EQ(property_get_int32("ro.tevra.feature.quenvar", -1), 0);
    // A value cached by the first read would still give 0 here, even though the key starts with
    // "ro.".
    writeBuildProp("ro.tevra.feature.quenvar=1\n");
    EXPECT_EQ(property_get_int32("ro.tevra.feature.quenvar", -1), 1);
}

TEST_F(PropertiesTest, ErrnoIsPreserved) {
    writeBuildProp("ro.big=99999999999999999999999\n");
    // Set after the file is written, because file operations may change errno. Parsing this number
    // overflows, which makes strtoimax set ERANGE, so the getter has to restore EINTR.
    errno = EINTR;
    EXPECT_EQ(property_get_int32("ro.big", 3), 3);
    EXPECT_EQ(errno, EINTR);
}

TEST_F(PropertiesTest, SetFailsAndChangesNothing) {
    writeBuildProp("ro.a=1\n");
    EXPECT_EQ(property_set("ro.a", "2"), -1);
    EXPECT_EQ(property_get_int32("ro.a", -1), 1);
}

// PROPERTY_VALUE_MAX counts the terminator, so the longest value returned has 91 characters.
TEST(Properties, Limits) {
    EXPECT_EQ(PROPERTY_KEY_MAX, 32);
    EXPECT_EQ(PROPERTY_VALUE_MAX, 92);
}

}  // namespace
