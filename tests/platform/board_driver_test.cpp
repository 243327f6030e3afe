/*
 * Checks how commands are written to the board driver and how its state is read back, using plain
 * files, FIFOs and a symlink under a temporary root. A command test puts a node at commandPath(),
 * sends through the driver functions and compares return code and bytes; the node has to exist
 * first, because sending never creates it. A state test writes content with writeState, opens it
 * through openState and reads by descriptor, so the file offset is shared between successive
 * reads. The last test checks the starting values of the platform settings.
 */
#include "platform/board_driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <testing/TempRoot.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/settings.h"

namespace {

namespace fs = std::filesystem;
using quenvar::testing::TempRoot;
using Bytes = std::vector<char>;

// Copies the characters without a terminator, so a test that expects zero bytes has to add them
// itself.
Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Binary mode and a byte vector keep embedded zeros. A file that cannot be opened gives an empty
// result, the same as an empty file.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class BoardDriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(mRoot.ok());
        // Only the directories are made. The command and state files start out missing, which the
        // tests for failed opens depend on.
        fs::create_directories(mRoot.at("/proc"));
        fs::create_directories(mRoot.at("/sys/devices/platform/tevra-driver"));
    }

    void TearDown() override {
        // This also runs after a failed ASSERT has ended a test early, so descriptors kept in mFds
        // are closed on that path too.
        for (int fd : mFds) close(fd);
    }

    std::string commandPath() const { return mRoot.path() + kTevraDriverPath; }

    // The temporary stream creates the file, or empties an existing one, and closes it at the end
    // of the statement.
    void makeCommandFile() { std::ofstream(commandPath(), std::ios::binary); }

    // Rewrites the state file in place, as the driver does: same inode, from offset 0.
    void writeState(const char* fixed, const std::string& content) {
        std::string path = mRoot.path() + fixed;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
    }

    // Takes the fixed path without the root, since board_open_state resolves it. A failed open is
    // returned but not stored, so TearDown closes real descriptors only.
    int openState(const char* fixed) {
        int fd = board_open_state(fixed);
        if (fd >= 0) mFds.push_back(fd);
        return fd;
    }

    TempRoot mRoot;
    std::vector<int> mFds;
};

TEST_F(BoardDriverTest, ResolvesFixedPathsUnderTheRoot) {
    EXPECT_EQ(resolve_path(kTevraDriverPath), mRoot.path() + "/proc/tevra_driver");
    EXPECT_EQ(resolve_path(kAudioStatePath),
              mRoot.path() + "/sys/devices/platform/tevra-driver/audio_state");
    // A root that ends in a slash must not put a double slash into the result.
    setenv("QUENVAR_ROOT", (mRoot.path() + "/").c_str(), 1);
    EXPECT_EQ(resolve_path(kSourceInStatePath),
              mRoot.path() + "/sys/devices/platform/tevra-driver/source_in_state");
    // A root of "/" alone leaves the fixed path as it is, and so does an unset variable below.
    setenv("QUENVAR_ROOT", "/", 1);
    EXPECT_EQ(resolve_path(kPlaybackStatePath),
              "/sys/devices/platform/tevra-driver/playback_state");
    unsetenv("QUENVAR_ROOT");
    EXPECT_EQ(resolve_path("/proc/asound/card0/id"), "/proc/asound/card0/id");
}

TEST_F(BoardDriverTest, SourceInCommandIsTheTextAndItsZeroByte) {
    struct Case {
        int source;
        std::string text;
    };
    const std::vector<Case> cases{
            {5, "SET_SOURCE_IN 5"},
            {12, "SET_SOURCE_IN 12"},
            {0, "SET_SOURCE_IN 0"},
            {-1, "SET_SOURCE_IN -1"},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty file, so the 17 bytes for source 12 cannot leave a tail
        // behind the 16 bytes for source 0.
        fs::remove(commandPath());
        makeCommandFile();
        Bytes expected = bytes_of(c.text);
        expected.push_back('\0');
        EXPECT_EQ(board_send_source_in(c.source), static_cast<int>(expected.size()))
                << "case " << c.source;
        EXPECT_EQ(read_file(commandPath()), expected) << "case " << c.source;
    }
    // Worked size: the text is 15 characters, and its zero byte makes 16, which is also the return
    // value for source 5.
    EXPECT_EQ(bytes_of("SET_SOURCE_IN 5").size() + 1, 16u);
}

// The length is fixed whatever the text: "CS_MUTE 1" is 9 characters, followed by 23 zero bytes.
TEST_F(BoardDriverTest, MuteCommandIsZeroPaddedTo32Bytes) {
    for (int value : {1, 0}) {
        fs::remove(commandPath());
        makeCommandFile();
        Bytes expected = bytes_of("CS_MUTE " + std::to_string(value));
        expected.resize(32, '\0');
        EXPECT_EQ(board_send_mute(value), 32) << "case " << value;
        EXPECT_EQ(read_file(commandPath()), expected) << "case " << value;
    }
}

TEST_F(BoardDriverTest, CommandArrivesInOneWriteThroughAFifo) {
    // The simulator serves the command file as a FIFO it reads.
    ASSERT_EQ(mkfifo(commandPath().c_str(), 0600), 0);
    // The read end is opened first and without blocking: this succeeds with no writer present, and
    // gives the command's own open a reader to find.
    int reader = open(commandPath().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    mFds.push_back(reader);

    EXPECT_EQ(board_send_source_in(12), 17);
    char buf[64];
    // The send has returned, so its bytes are already in the pipe. The buffer is larger than the
    // command, so surplus bytes would show up as a count above 17.
    ssize_t n = read(reader, buf, sizeof(buf));
    ASSERT_EQ(n, 17);
    EXPECT_EQ(Bytes(buf, buf + n), (Bytes{'S', 'E', 'T', '_', 'S', 'O', 'U', 'R', 'C', 'E', '_',
                                          'I', 'N', ' ', '1', '2', '\0'}));

    EXPECT_EQ(board_send_mute(1), 32);
    n = read(reader, buf, sizeof(buf));
    ASSERT_EQ(n, 32);
    // The string stops at the first zero byte, so this checks the 9 text characters; the next
    // check covers the 23 bytes of padding from index 9.
    EXPECT_EQ(std::string(buf), "CS_MUTE 1");
    EXPECT_EQ(Bytes(buf + 9, buf + 32), Bytes(23, '\0'));
}

// A driver that reads no commands fails them at once rather than holding the caller: nobody
// reading the FIFO is a failed open, a reader that has stopped reading a failed write.
TEST_F(BoardDriverTest, ACommandNobodyReadsFailsWithoutWaiting) {
    ASSERT_EQ(mkfifo(commandPath().c_str(), 0600), 0);
    struct Case {
        const char* name;
        bool reader;  // a reader that has the FIFO open but reads nothing
        int expected;
    };
    const std::vector<Case> cases{{"no reader", false, -2}, {"reader not reading", true, -3}};
    for (const Case& c : cases) {
        int reader = -1;
        if (c.reader) {
            reader = open(commandPath().c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);
            // Fill the pipe as a driver that stopped reading leaves it.
            int filler = open(commandPath().c_str(), O_WRONLY | O_NONBLOCK);
            // A non-blocking open for writing fails on a FIFO without a reader, so this relies on
            // the reader opened just above.
            ASSERT_GE(filler, 0);
            const std::vector<char> block(4096, 'x');
            // Ends when the pipe has no room for another block and the non-blocking write returns
            // -1.
            while (write(filler, block.data(), block.size()) > 0) {
            }
            // The queued bytes stay in the pipe because the reader is still open, so the command
            // meets a full pipe.
            close(filler);
        }
        // The command runs on its own thread, so that one that blocks shows up as a timeout
        // instead of hanging the whole test. The thread uses done by reference, so both branches
        // join it before the case ends.
        std::promise<int> done;
        std::future<int> result = done.get_future();
        std::thread t([&] { done.set_value(board_send_mute(1)); });
        const bool returned =
                result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!returned) {
            // Let the blocked command go so that the test can end.
            int unblock = open(commandPath().c_str(), O_RDONLY | O_NONBLOCK);
            char sink[65536];
            // Draining makes room for a blocked write, and in the case without a reader the open
            // above releases a blocked open. The loop ends when the pipe has nothing more to give.
            while (read(reader >= 0 ? reader : unblock, sink, sizeof(sink)) > 0) {
            }
            t.join();
            close(unblock);
        } else {
            t.join();
        }
        EXPECT_TRUE(returned) << "case " << c.name << ": the command waited for the driver";
        EXPECT_EQ(result.get(), c.expected) << "case " << c.name;
        if (reader >= 0) close(reader);
    }
}

// Both commands are 32 bytes long, so appending would leave 64 bytes with the first command in
// front.
TEST_F(BoardDriverTest, EachCommandOpensAfreshWithoutAppending) {
    makeCommandFile();
    ASSERT_EQ(board_send_mute(1), 32);
    ASSERT_EQ(board_send_mute(0), 32);
    Bytes expected = bytes_of("CS_MUTE 0");
    expected.resize(32, '\0');
    EXPECT_EQ(read_file(commandPath()), expected) << "the second command overwrote the first";
}

TEST_F(BoardDriverTest, MissingCommandFileFailsWithMinus2AndIsNotCreated) {
    EXPECT_EQ(board_send_source_in(5), -2);
    EXPECT_EQ(board_send_mute(1), -2);
    const char raw[] = "X";
    // The raw write gives the same code as the two formatted commands, so -2 means a failed open
    // whichever function was called.
    EXPECT_EQ(board_write_command(raw, 1), -2);
    EXPECT_FALSE(fs::exists(commandPath()));

    fs::remove_all(mRoot.path() + "/proc");
    EXPECT_EQ(board_send_mute(0), -2) << "no /proc directory at all";
}

// A directory in place of the file refuses opening for writing even to root, which permission bits
// would not do.
TEST_F(BoardDriverTest, CommandFileThatCannotBeOpenedForWritingFailsWithMinus2) {
    fs::create_directories(commandPath());
    EXPECT_EQ(board_send_source_in(5), -2);
}

TEST_F(BoardDriverTest, FailedWriteGivesMinus3) {
    // /dev/full opens fine and fails every write with ENOSPC.
    fs::create_symlink("/dev/full", commandPath());
    // The code is -3 and not -2 because the open has succeeded by the time the error appears.
    EXPECT_EQ(board_send_source_in(5), -3);
    EXPECT_EQ(board_send_mute(1), -3);
}

// The length argument decides how much is written: the zero in the middle does not end the
// command, and no terminator is added.
TEST_F(BoardDriverTest, WriteCommandReturnsTheBytesWritten) {
    makeCommandFile();
    const char raw[] = {'a', '\0', 'b'};
    EXPECT_EQ(board_write_command(raw, sizeof(raw)), 3);
    EXPECT_EQ(read_file(commandPath()), (Bytes{'a', '\0', 'b'}));
}

TEST_F(BoardDriverTest, StateFileContentIsParsedAsAtoi) {
    struct Case {
        std::string name;
        std::string content;
        int expected;
    };
    // At most ten bytes are read, and parsing stops at the first character that does not fit. So
    // "12345678901" gives 1234567890, and nine blanks followed by "12" give 1, because the 2 is
    // the eleventh byte. Empty content and letters both give 0.
    const std::vector<Case> cases{
            {"empty", "", 0},
            {"letters", "abc", 0},
            {"number and newline", "7\n", 7},
            {"more than 10 digits", "12345678901", 1234567890},
            {"10 digits", "2147483647", 2147483647},
            {"negative", "-3\n", -3},
            {"leading blank", " 42\n", 42},
            {"trailing garbage", "1x\n", 1},
            {"hex is not parsed", "0x10", 0},
            {"digits after the tenth byte", std::string(10, ' ') + "12", 0},
            {"the tenth byte is the last read", std::string(9, ' ') + "12", 1},
    };
    for (const auto& c : cases) {
        writeState(kAudioStatePath, c.content);
        int fd = openState(kAudioStatePath);
        ASSERT_GE(fd, 0) << "case " << c.name;
        // A fresh descriptor is at offset 0, which the read-then-seek order relies on.
        EXPECT_EQ(board_read_state_seek_after(fd), c.expected) << "case " << c.name;
        EXPECT_EQ(board_read_state_seek_after(fd), c.expected) << "case " << c.name;
        // The seek-first reads come last because they leave the offset behind the bytes. The
        // second one would find nothing if it did not seek back itself.
        EXPECT_EQ(board_read_state_seek_first(fd), c.expected) << "case " << c.name;
        EXPECT_EQ(board_read_state_seek_first(fd), c.expected) << "case " << c.name;
    }
}

TEST_F(BoardDriverTest, ReadOrdersLeaveTheOffsetAsDescribed) {
    writeState(kSourceInStatePath, "3\n");
    int fd = openState(kSourceInStatePath);
    ASSERT_GE(fd, 0);

    EXPECT_EQ(board_read_state_seek_after(fd), 3);
    // Seeking by 0 from the current position reports the offset without moving it.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0) << "the reader seeks back after reading";

    EXPECT_EQ(board_read_state_seek_first(fd), 3);
    // The content "3\n" is two bytes long, hence offset 2. A seek-after read on this descriptor
    // would now start at the end of the file.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 2) << "the manager's read leaves the offset after the bytes";
    EXPECT_EQ(board_read_state_seek_first(fd), 3) << "and seeks first on the next read";
}

// One descriptor stays open across all the rewrites, so both read orders must fetch the content
// anew each time.
TEST_F(BoardDriverTest, ReReadsAfterTheFileIsRewrittenInPlace) {
    struct Case {
        std::string name;
        int (*read)(int);
    };
    const std::vector<Case> cases{
            {"seek first", board_read_state_seek_first},
            {"seek after", board_read_state_seek_after},
    };
    for (const auto& c : cases) {
        writeState(kPlaybackStatePath, "1\n");
        int fd = openState(kPlaybackStatePath);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(c.read(fd), 1) << "case " << c.name;
        writeState(kPlaybackStatePath, "0\n");
        EXPECT_EQ(c.read(fd), 0) << "case " << c.name;
        writeState(kPlaybackStatePath, "12\n");
        EXPECT_EQ(c.read(fd), 12) << "case " << c.name;
        // One byte replaces three. A leftover second byte from "12\n" would turn the result into
        // 52.
        writeState(kPlaybackStatePath, "5");
        EXPECT_EQ(c.read(fd), 5) << "case " << c.name << ": a shorter rewrite";
    }
}

TEST_F(BoardDriverTest, StateFilesOpenReadOnly) {
    EXPECT_EQ(board_open_state(kAudioStatePath), -1) << "missing file";
    writeState(kAudioStatePath, "1\n");
    int fd = openState(kAudioStatePath);
    ASSERT_GE(fd, 0);
    // The mask keeps just the access mode, so other flags on the descriptor do not affect the
    // comparison.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_LT(write(fd, "0", 1), 0);
}

// -1 is what board_open_state returns for a missing file, so a failed open can be passed straight
// to the readers and reads as 0.
TEST_F(BoardDriverTest, ReadingAClosedDescriptorGivesZero) {
    EXPECT_EQ(board_read_state_seek_first(-1), 0);
    EXPECT_EQ(board_read_state_seek_after(-1), 0);
}

// The plain readers give 0 both for a state of 0 and for no state; here the return value separates
// the two.
TEST_F(BoardDriverTest, TryReadTellsAStateFromNoState) {
    struct Case {
        std::string name;
        std::string content;
        bool known;
        int expected;  // when known
    };
    const std::vector<Case>
            cases{
                    {"empty", "", false, 0},     {"zero", "0\n", true, 0},
                    {"number", "4\n", true, 4},  {"negative", "-3\n", true, -3},
                    {"letters", "abc", true, 0},  // some bytes: parsed as atoi does
            };
    for (const auto& c : cases) {
        writeState(kSourceInStatePath, c.content);
        int fd = openState(kSourceInStatePath);
        ASSERT_GE(fd, 0) << "case " << c.name;
        for (int round = 0; round < 2; ++round) {  // from offset 0 every time
            // No case expects 99, so finding it afterwards proves that the output was left
            // untouched when no state was read.
            int value = 99;
            EXPECT_EQ(c.known, board_try_read_state(fd, &value)) << "case " << c.name;
            EXPECT_EQ(c.known ? c.expected : 99, value) << "case " << c.name;
        }
    }
    int value = 99;
    EXPECT_FALSE(board_try_read_state(-1, &value)) << "closed";
    EXPECT_EQ(99, value);
    // A directory opens for reading but cannot be read, which tests a failing read on a valid
    // descriptor, unlike the -1 above.
    const int dir = open(mRoot.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    EXPECT_FALSE(board_try_read_state(dir, &value)) << "a read that fails";
    close(dir);
}

// Reads the globals as they stand, so it holds only while no earlier test in the same process has
// changed them.
TEST(PlatformSettings, InitialValues) {
    EXPECT_EQ(capture_card, 0);
    EXPECT_EQ(capture_device, 0);
    EXPECT_EQ(playback_card, -1);
    EXPECT_EQ(playback_device, 0);
    EXPECT_EQ(playback_channels, 2);
}

}  // namespace
