/*
 * Lays out sound card entries in a temporary root and checks which card number is picked as the
 * capture card. A single probe looks at cards 0 to 5, matches the start of each id and prefers a
 * matching card that has a capture node. The discovery repeats that probe and calls the given
 * function after each pass without a result, until a card turns up or the function returns false.
 * The files must be in place before the probe that is meant to see them.
 */
#include "service/card_discovery.h"

#include <android/log.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <testing/LogCapture.h>
#include <testing/TempRoot.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using quenvar::testing::LogCapture;
using quenvar::testing::TempRoot;

namespace {

class CardDiscoveryTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(mRoot.ok()); }

    // The id is written byte for byte and no newline is added, so each case decides whether its id
    // ends in one.
    void writeCard(int card, const std::string& id) {
        const std::string dir = mRoot.path() + "/proc/asound/card" + std::to_string(card);
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/id", std::ios::binary) << id;
    }
    // The card's capture node for device 0, as the board lays it out.
    void writeCaptureNode(int card) {
        std::filesystem::create_directories(mRoot.path() + "/dev/snd");
        std::ofstream(mRoot.path() + "/dev/snd/pcmC" + std::to_string(card) + "D0c");
    }
    // Keeps cards of one case out of the next. Removing a directory that does not exist is no
    // error, so the first round needs no special treatment.
    void clearCards() {
        std::filesystem::remove_all(mRoot.path() + "/proc");
        std::filesystem::remove_all(mRoot.path() + "/dev");
    }

    TempRoot mRoot;
};

}  // namespace

TEST_F(CardDiscoveryTest, FindsTheFirstCardWhoseIdStartsWithTheBoardId) {
    struct Case {
        const char* name;
        std::map<int, std::string> cards;  // "<dir>" makes the id a directory
        int expected;
    };
    // The short id with its newline is 15 characters long, just like the board id, so it must fail
    // on its content and not on its length.
    const std::vector<Case> cases{
            {"board card behind two others",
             {{0, "rockchiphdmi\n"}, {1, "rockchipspdif\n"}, {2, "rockchiptevradu\n"}},
             2},
            {"longer id matches", {{0, "rockchiptevradu-rev2\n"}}, 0},
            {"exact id without newline", {{4, "rockchiptevradu"}}, 4},
            {"id longer than the buffer",
             {{1, std::string("rockchiptevradu") + std::string(40, 'x')}},
             1},
            {"short id never matches", {{0, "rockchiptevrad\n"}, {1, "rockchiptevrad"}}, -1},
            {"prefix somewhere else", {{0, "xrockchiptevradu\n"}}, -1},
            {"first match wins", {{1, "rockchiptevradu\n"}, {3, "rockchiptevradu\n"}}, 1},
            {"empty and unreadable ids skipped",
             {{0, ""}, {1, "<dir>"}, {5, "rockchiptevradu\n"}},
             5},
            {"card 6 is never looked at", {{6, "rockchiptevradu\n"}}, -1},
            {"no cards at all", {}, -1},
    };
    for (const auto& c : cases) {
        clearCards();
        for (const auto& [card, id] : c.cards) {
            if (id == "<dir>") {
                // A directory in place of the file makes reading fail even for root, whom file
                // permissions would not stop.
                std::filesystem::create_directories(mRoot.path() + "/proc/asound/card" +
                                                    std::to_string(card) + "/id");
            } else {
                writeCard(card, id);
            }
        }
        EXPECT_EQ(probe_capture_card(), c.expected) << "case " << c.name;
    }
}

// Passes one to three find nothing, and each is followed by one log line and one wait. The third
// wait creates the card, so the fourth pass returns it and both counts stay at 3.
TEST_F(CardDiscoveryTest, ALateCardIsFoundOnThePassAfterItAppears) {
    writeCard(0, "rockchiphdmi\n");
    LogCapture log;
    int waits = 0;
    const int card = discover_capture_card([&] {
        if (++waits == 3) writeCard(3, "rockchiptevradu\n");
        return true;
    });
    EXPECT_EQ(card, 3);
    EXPECT_EQ(waits, 3);
    EXPECT_EQ(log.count("quenvar", "Can not find capture card", ANDROID_LOG_DEBUG), 3u);
}

TEST_F(CardDiscoveryTest, ABoardCardAtSixOrAboveIsNeverFound) {
    writeCard(6, "rockchiptevradu\n");
    writeCard(7, "rockchiptevradu\n");
    LogCapture log;
    int waits = 0;
    // The function agrees to go on four times and refuses at the fifth call, which ends the search
    // with -1 after five passes.
    const int card = discover_capture_card([&] { return ++waits < 5; });
    EXPECT_EQ(card, -1);
    EXPECT_EQ(waits, 5);
    EXPECT_EQ(log.count("quenvar", "Can not find capture card", ANDROID_LOG_DEBUG), 5u)
            << "one line per pass";
}

TEST_F(CardDiscoveryTest, AFoundCardNeedsNoWait) {
    writeCard(2, "rockchiptevradu\n");
    LogCapture log;
    int waits = 0;
    EXPECT_EQ(discover_capture_card([&] { return ++waits < 100; }), 2);
    EXPECT_EQ(waits, 0);
    EXPECT_EQ(log.count("quenvar", "Can not find capture card"), 0u);
}

TEST_F(CardDiscoveryTest, OfTwoBoardCardsTheOneWithTheCaptureDeviceIsTaken) {
    struct Case {
        const char* name;
        std::vector<int> boardCards;
        std::vector<int> nodes;  // cards with a capture node for device 0
        int expected;
        int other;  // the other board card, -1: none
    };
    // With board cards 0, 1 and 5 the other card reported is 1, not 0, so only one of the two
    // passed over is named.
    const std::vector<Case> cases{
            {"card 0 without the device, card 2 with it", {0, 2}, {2}, 2, 0},
            {"both with the device: the first", {1, 3}, {1, 3}, 1, 3},
            {"neither with the device: the first", {0, 4}, {}, 0, 4},
            {"one board card without the device", {3}, {}, 3, -1},
            {"a node on a card of another id does not count", {1, 2}, {0, 2}, 2, 1},
            {"three board cards, the last with the device", {0, 1, 5}, {5}, 5, 1},
    };
    for (const auto& c : cases) {
        clearCards();
        // A case that lists card 0 overwrites this id. In the others card 0 stays foreign, so its
        // capture node must not count.
        writeCard(0, "rockchiphdmi\n");
        for (int card : c.boardCards) writeCard(card, "rockchiptevradu\n");
        for (int card : c.nodes) writeCaptureNode(card);
        // No case expects -2, so a probe that left the variable unwritten would be noticed even
        // where -1 is expected.
        int other = -2;
        EXPECT_EQ(probe_capture_card(&other), c.expected) << "case " << c.name;
        EXPECT_EQ(other, c.other) << "case " << c.name;
    }
}

TEST_F(CardDiscoveryTest, ASecondBoardCardIsLoggedOnce) {
    writeCard(0, "rockchiptevradu\n");
    writeCard(2, "rockchiptevradu\n");
    writeCaptureNode(2);
    LogCapture log;
    // The first pass already succeeds, so the refusal to wait does not matter. The warning must be
    // the only line logged.
    EXPECT_EQ(discover_capture_card([] { return false; }), 2);
    EXPECT_EQ(
            log.count("quenvar", "card 0 also has the board's id; using card 2", ANDROID_LOG_WARN),
            1u);
    EXPECT_EQ(log.lines().size(), 1u);
}
