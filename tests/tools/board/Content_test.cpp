// The one grammar of source content, as the command line and the control socket use it.

#include "tools/board/Content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenvar::board {
namespace {

// Each row states the full expected result, so a setting that its text leaves out is checked as
// well: "ramp,rate=44100" must still leave the sine at 1000 Hz and 0.5.
TEST(Content, ParsesKindAndSettingsWithCommasOrBlanks) {
    struct Case {
        const char* text;
        ContentKind kind;
        uint32_t rate;
        double freq;
        double level;
        const char* file;
    };
    // A comma with blanks around it is one separator, not two with an empty setting between. The
    // file value runs on past a comma, so "/tmp/a,b.wav" stays one path; in both wav rows file is
    // the last setting.
    const std::vector<Case> cases{
            {"ramp", ContentKind::kRamp, 48000, 1000, 0.5, ""},
            {"ramp,rate=44100", ContentKind::kRamp, 44100, 1000, 0.5, ""},
            {"sine,freq=440,level=0.25,rate=96000", ContentKind::kSine, 96000, 440, 0.25, ""},
            {"sine freq=440 level=0.25 rate=96000", ContentKind::kSine, 96000, 440, 0.25, ""},
            {"sine, freq=440 ,rate=96000", ContentKind::kSine, 96000, 440, 0.5, ""},
            {"none,rate=32000", ContentKind::kNone, 32000, 1000, 0.5, ""},
            {"wav,file=/tmp/a,b.wav", ContentKind::kWav, 48000, 1000, 0.5, "/tmp/a,b.wav"},
            {"wav rate=8000 file=/tmp/x.wav", ContentKind::kWav, 8000, 1000, 0.5, "/tmp/x.wav"},
    };
    for (const auto& c : cases) {
        // A new object for each row, because parsing keeps what the text does not set and would
        // carry a rate over from the row before.
        SourceContent content;  // defaults: ramp at 48000, sine 1000 Hz at 0.5
        std::string why;
        ASSERT_TRUE(parse_content(c.text, &content, &why)) << c.text << ": " << why;
        EXPECT_EQ(content.kind, c.kind) << c.text;
        EXPECT_EQ(content.rate, c.rate) << c.text;
        EXPECT_DOUBLE_EQ(content.sineHz, c.freq) << c.text;
        EXPECT_DOUBLE_EQ(content.sineLevel, c.level) << c.text;
        EXPECT_EQ(content.wavPath, c.file) << c.text;
    }
}

// The second parse goes into the same object and names only the level, so 96000 and 440 must
// survive from the first even though the kind is given again.
TEST(Content, SettingsNotGivenKeepTheirValue) {
    SourceContent content;
    std::string why;
    ASSERT_TRUE(parse_content("sine,freq=440,rate=96000", &content, &why));
    ASSERT_TRUE(parse_content("sine level=0.1", &content, &why));
    EXPECT_EQ(content.rate, 96000u);
    EXPECT_DOUBLE_EQ(content.sineHz, 440);
    EXPECT_DOUBLE_EQ(content.sineLevel, 0.1);
}

TEST(Content, RefusesWhatTheGrammarDoesNotSayAndLeavesTheContent) {
    struct Case {
        const char* text;
        const char* why;
    };
    // The second field is only a part of the message. For the colon form it is the same request
    // written in the grammar, so the refusal must tell the user what to type instead.
    const std::vector<Case> cases{
            {"", "no content kind"},
            {"noise", "unknown content noise"},
            {"sine:440:0.25@96000", "sine,freq=440,level=0.25,rate=96000"},  // the earlier form
            {"ramp@44100", "KIND[,KEY=VALUE...]"},
            {"sine,freq=0", "bad setting freq=0"},
            {"sine,level=2", "bad setting level=2"},
            {"ramp,rate=0", "bad setting rate=0"},
            {"ramp,rate=44100.5", "bad setting rate=44100.5"},
            {"ramp,rate=1000000", "bad setting rate=1000000"},
            {"ramp,speed=2", "bad setting speed=2"},
            {"ramp,44100", "expected key=value: 44100"},
            {"wav", "wav needs file=PATH"},
    };
    for (const auto& c : cases) {
        SourceContent content;
        // Differs from the default of 48000, so a parser that resets the content before it fails
        // is caught, as is one that stores a rate before refusing the text.
        content.rate = 44100;
        std::string why;
        EXPECT_FALSE(parse_content(c.text, &content, &why)) << c.text;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
        EXPECT_EQ(content.kind, ContentKind::kRamp) << c.text;
        EXPECT_EQ(content.rate, 44100u) << c.text;
    }
}

// The command line still reads its earlier form, through the same parser.
TEST(Content, EarlierCommandLineFormIsWrittenInTheGrammar) {
    struct Case {
        const char* old;
        const char* text;
    };
    // An '@' splits off a rate for ramp, none and sine, but in a wav description it belongs to the
    // path. A third sine field has no key to go to, so it is passed on bare.
    const std::vector<Case> cases{
            {"ramp@44100", "ramp,rate=44100"},
            {"none@32000", "none,rate=32000"},
            {"sine:440", "sine,freq=440"},
            {"sine:440:0.25@96000", "sine,freq=440,level=0.25,rate=96000"},
            {"wav:/tmp/a@b.wav", "wav,file=/tmp/a@b.wav"},
            {"sine,freq=440", "sine,freq=440"},  // already in the grammar
            {"ramp", "ramp"},
            {"sine:440:0.25:9", "sine,freq=440,level=0.25,9"},  // the parser refuses the rest
    };
    for (const auto& c : cases) EXPECT_EQ(upgrade_content_description(c.old), c.text) << c.old;
    SourceContent content;
    std::string why;
    EXPECT_TRUE(parse_content(upgrade_content_description("sine:440:0.25@96000"), &content, &why));
    EXPECT_EQ(content.rate, 96000u);
    // The rewritten text ends in a bare "9", which is not key=value. The rewriting itself reports
    // no error, so a caller learns of a bad description only from the parser.
    EXPECT_FALSE(parse_content(upgrade_content_description("sine:440:0.25:9"), &content, &why));
}

}  // namespace
}  // namespace quenvar::board
