/*
 * Checks how a Status is written to and read from a Parcel, and how it and bare status codes
 * become text. The first test compares the written bytes and then reads them back into another
 * Status; the second feeds hand-made words to the reader. A transaction failure stands apart:
 * writeToParcel returns its error and writes no bytes.
 */
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <gtest/gtest.h>
#include <testing/HexBytes.h>

#include <string>
#include <vector>

using namespace android;
using android::binder::Status;
using quenvar::testing::hexBytes;

TEST(StatusWire, EncodesEachKindAsThePlatformDoes) {
    struct Case {
        const char* name;
        Status status;
        status_t written;
        const char* bytes;
        const char* text;
    };
    // After the exception code come the message as a string16 and a stack trace size of 0. A
    // service specific error adds its code: 42 with "no" gives -8, length 2, the padded text, the
    // 0 and then 2a. A parcelable adds a size word instead, and OK is a single zero word.
    const std::vector<Case> cases{
            {"ok", Status::ok(), OK, "00000000", "No error"},
            {"null pointer", Status::fromExceptionCode(Status::EX_NULL_POINTER), OK,
             "fcffffff 00000000 00000000 00000000", "Status(-4, EX_NULL_POINTER): ''"},
            {"with message", Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "bad"), OK,
             "fdffffff 03000000 62006100 64000000 00000000",
             "Status(-3, EX_ILLEGAL_ARGUMENT): 'bad'"},
            {"service specific", Status::fromServiceSpecificError(42, "no"), OK,
             "f8ffffff 02000000 6e006f00 00000000 00000000 2a000000",
             "Status(-8, EX_SERVICE_SPECIFIC): '42: no'"},
            {"parcelable", Status::fromExceptionCode(Status::EX_PARCELABLE), OK,
             "f7ffffff 00000000 00000000 00000000 00000000", "Status(-9, EX_PARCELABLE): ''"},
            {"transaction failed", Status::fromStatusT(UNKNOWN_TRANSACTION), UNKNOWN_TRANSACTION,
             "", "Status(-129, EX_TRANSACTION_FAILED): 'UNKNOWN_TRANSACTION: '"},
            {"from status OK", Status::fromStatusT(OK), OK, "00000000", "No error"},
    };
    for (const auto& c : cases) {
        Parcel p;
        EXPECT_EQ(c.status.writeToParcel(&p), c.written) << "case " << c.name;
        EXPECT_EQ(hexBytes(p), c.bytes) << "case " << c.name;
        EXPECT_STREQ(c.status.toString8().string(), c.text) << "case " << c.name;
        // Nothing was written for a transaction failure, so there is nothing to read back.
        if (c.written != OK) continue;
        p.setDataPosition(0);
        // Starts as another exception, so that state left over after reading would show in the
        // comparisons.
        Status back = Status::fromExceptionCode(Status::EX_SECURITY);
        ASSERT_EQ(back.readFromParcel(p), OK) << "case " << c.name;
        EXPECT_EQ(back.exceptionCode(), c.status.exceptionCode()) << "case " << c.name;
        EXPECT_EQ(back.serviceSpecificErrorCode(), c.status.serviceSpecificErrorCode())
                << "case " << c.name;
        EXPECT_STREQ(back.exceptionMessage().string(), c.status.exceptionMessage().string())
                << "case " << c.name;
        // The parcelable blob's size word counts itself, so a zero size leaves the position on it.
        EXPECT_EQ(p.dataAvail(), c.status.exceptionCode() == Status::EX_PARCELABLE ? 4u : 0u)
                << "case " << c.name;
    }
}

TEST(StatusWire, ReadsReplyHeadersAndRejectsBrokenOnes) {
    struct Case {
        const char* name;
        std::vector<int32_t> words;
        status_t result;
        int32_t exception;
    };
    // The header size counts its own word: 8 covers itself and the 77, and the 5 is then reply
    // data, not an exception code. Sizes of 400, -4 and 64 do not fit the words that follow and
    // must be refused before the position moves by them.
    const std::vector<Case> cases{
            {"reply header skipped", {Status::EX_HAS_REPLY_HEADER, 8, 77, 5}, OK, Status::EX_NONE},
            {"reply header too large",
             {Status::EX_HAS_REPLY_HEADER, 400},
             UNKNOWN_ERROR,
             Status::EX_TRANSACTION_FAILED},
            {"negative stack trace size",
             {Status::EX_SECURITY, 0, 0, -4},
             UNKNOWN_ERROR,
             Status::EX_TRANSACTION_FAILED},
            {"stack trace beyond data",
             {Status::EX_SECURITY, 0, 0, 64},
             UNKNOWN_ERROR,
             Status::EX_TRANSACTION_FAILED},
            {"missing message",
             {Status::EX_SECURITY},
             UNEXPECTED_NULL,
             Status::EX_TRANSACTION_FAILED},
            {"empty reply", {}, NOT_ENOUGH_DATA, Status::EX_TRANSACTION_FAILED},
    };
    for (const auto& c : cases) {
        Parcel p;
        for (int32_t w : c.words) p.writeInt32(w);
        p.setDataPosition(0);
        Status s;
        EXPECT_EQ(s.readFromParcel(p), c.result) << "case " << c.name;
        EXPECT_EQ(s.exceptionCode(), c.exception) << "case " << c.name;
        if (c.result != OK) {
            // The error is stored in the Status as well as returned, so code that sees just the
            // Status still learns of it.
            EXPECT_EQ(s.transactionError(), c.result) << "case " << c.name;
        }
    }
}

TEST(StatusText, NamesStatuses) {
    EXPECT_EQ(statusToString(UNKNOWN_TRANSACTION), "UNKNOWN_TRANSACTION");
    EXPECT_EQ(statusToString(BAD_TYPE), "BAD_TYPE");
    EXPECT_EQ(statusToString(OK), "OK");
    // A code without a name of its own falls back to its number and the system's text for errno 5.
    EXPECT_EQ(statusToString(-5), "-5 (Input/output error)");
    // With no status given, a transaction failure still reports an error and not OK.
    EXPECT_EQ(Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED).transactionError(),
              FAILED_TRANSACTION);
}
