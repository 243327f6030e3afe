// The stub's dispatch, in one process and with the platform's API only, so that it runs on the
// device too: every code, the interface token check, argument and reply encoding.
#include "service/IQuenvar.h"

#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <gtest/gtest.h>
#include <utils/String16.h>

#include <string>
#include <vector>

namespace {

using ::android::BAD_TYPE;
using ::android::IBinder;
using ::android::NOT_ENOUGH_DATA;
using ::android::OK;
using ::android::Parcel;
using ::android::sp;
using ::android::status_t;
using ::android::String16;
using ::android::UNKNOWN_TRANSACTION;
using ::android::binder::Status;
using com::tevra::service::quenvar::BnQuenvar;
using com::tevra::service::quenvar::BpQuenvar;

// Service side of the tests: each method logs its call with any argument, and the replies differ
// so that a mixed-up dispatch shows.
class RecordingQuenvar : public BnQuenvar {
  public:
    Status startCast() override {
        calls.push_back("start");
        return Status::ok();
    }
    Status stopCast() override {
        calls.push_back("stop");
        // A failing status, to show that the error code travels in the reply while the transaction
        // itself still succeeds.
        return Status::fromServiceSpecificError(7);
    }
    // Source 9 is refused with -2 in the result, yet the status stays ok: a refusal is a value
    // here, not an exception.
    Status setSourceIn(int32_t source, int32_t* result) override {
        calls.push_back("source " + std::to_string(source));
        *result = source == 9 ? -2 : 0;
        return Status::ok();
    }
    std::vector<std::string> calls;
};

// What is written at the head of the request: the service's own descriptor, another interface's,
// or nothing.
enum class Token { kRight, kWrong, kNone };

struct Case {
    const char* name;
    uint32_t code;
    Token token;
    std::vector<int32_t> args;
    status_t transactStatus;
    const char* call;   // recorded call, or "" for none
    int32_t exception;  // of the reply's status, when the transaction succeeded
    // Set only for setSourceIn, whose reply carries an integer after the status.
    bool hasResult;
    int32_t result;
};

TEST(IQuenvarStub, DispatchesEveryCodeAndChecksTheToken) {
    // Codes count up from here in the order startCast, stopCast, setSourceIn, so first + 3 is the
    // first one with no method behind it.
    const uint32_t first = IBinder::FIRST_CALL_TRANSACTION;
    const Case cases[] = {
            {"start", first + 0, Token::kRight, {}, OK, "start", Status::EX_NONE, false, 0},
            {"stop with a service error",
             first + 1,
             Token::kRight,
             {},
             OK,
             "stop",
             Status::EX_SERVICE_SPECIFIC,
             false,
             0},
            {"source 3", first + 2, Token::kRight, {3}, OK, "source 3", Status::EX_NONE, true, 0},
            {"source refused",
             first + 2,
             Token::kRight,
             {9},
             OK,
             "source 9",
             Status::EX_NONE,
             true,
             -2},
            {"source without its argument",
             first + 2,
             Token::kRight,
             {},
             NOT_ENOUGH_DATA,
             "",
             0,
             false,
             0},
            {"wrong interface", first + 0, Token::kWrong, {}, BAD_TYPE, "", 0, false, 0},
            {"no token", first + 2, Token::kNone, {}, BAD_TYPE, "", 0, false, 0},
            {"unknown code", first + 3, Token::kRight, {}, UNKNOWN_TRANSACTION, "", 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new service for each case, so calls holds just what this transaction caused.
        sp<RecordingQuenvar> service = new RecordingQuenvar;
        Parcel data;
        if (c.token == Token::kRight) data.writeInterfaceToken(service->getInterfaceDescriptor());
        if (c.token == Token::kWrong) data.writeInterfaceToken(String16("android.os.IOther"));
        for (int32_t a : c.args) data.writeInt32(a);
        // The writes leave the position at the end, but the stub must read from the token onwards.
        data.setDataPosition(0);
        Parcel reply;
        // The service is a local object, so this runs the stub's dispatch directly on the calling
        // thread.
        EXPECT_EQ(service->transact(c.code, data, &reply), c.transactStatus);
        const std::vector<std::string> expectedCalls =
                *c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{};
        // Checked for failed transactions too: a bad token, a missing argument or an unknown code
        // must not reach a method.
        EXPECT_EQ(service->calls, expectedCalls);
        if (c.transactStatus != OK) continue;
        reply.setDataPosition(0);
        Status status;
        // The status comes first in the reply and has to be read before the result. A failure here
        // ends the whole test, including the cases still to come.
        ASSERT_EQ(status.readFromParcel(reply), OK);
        EXPECT_EQ(status.exceptionCode(), c.exception);
        // Differs from the 0 and -2 that the cases expect, so a match must come from the reply.
        int32_t result = 12345;
        // For startCast and stopCast nothing follows the status, so this read has to fail; a stray
        // extra value would be caught.
        EXPECT_EQ(reply.readInt32(&result) == OK, c.hasResult);
        if (c.hasResult) {
            EXPECT_EQ(result, c.result);
        }
    }
}

TEST(IQuenvarStub, ProxyRoundTripsThroughTheStub) {
    sp<RecordingQuenvar> service = new RecordingQuenvar;
    // The proxy wraps the local binder, so its calls are packed into parcels and unpacked by the
    // stub without leaving the process.
    sp<BpQuenvar> proxy = new BpQuenvar(service);
    EXPECT_TRUE(proxy->startCast().isOk());
    Status stop = proxy->stopCast();
    EXPECT_EQ(stop.exceptionCode(), Status::EX_SERVICE_SPECIFIC);
    EXPECT_EQ(stop.serviceSpecificErrorCode(), 7);
    // Starts at neither 0 nor -2, so the check below proves that the proxy wrote it.
    int32_t result = 1;
    EXPECT_TRUE(proxy->setSourceIn(9, &result).isOk());
    EXPECT_EQ(result, -2);
    // One service takes all three calls, so this also checks their order and that each arrived
    // once.
    EXPECT_EQ(service->calls, (std::vector<std::string>{"start", "stop", "source 9"}));
}

}  // namespace
