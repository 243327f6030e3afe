#include "service/QuenvarService.h"

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <binder/Stability.h>
#include <binder/host_test.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <testing/HexBytes.h>
#include <testing/LogCapture.h>
#include <testing/RootEnvironment.h>
#include <testing/timing.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FakeTevCastManager.h"

using namespace android;
using quenvar::testing::hexBytes;
using quenvar::testing::RootEnvironment;
using namespace std::chrono_literals;
using com::tevra::service::quenvar::BpQuenvar;
using com::tevra::service::quenvar::IQuenvar;
using quenvar::testing::LogCapture;
using quenvar::testing::waitUntil;

namespace {

const char* kDescriptor = "com.tevra.service.quenvar.IQuenvar";

::testing::Environment* const kRoot =
        ::testing::AddGlobalTestEnvironment(new RootEnvironment("quenvar-service"));

class QuenvarServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        record().reset();
        service = new QuenvarService();
    }
    void TearDown() override { record().release(); }

    static FakeManagerRecord& record() { return FakeManagerRecord::get(); }

    status_t call(uint32_t code, const std::function<void(Parcel&)>& write, Parcel* reply) {
        Parcel data;
        write(data);
        return service->transact(code, data, reply);
    }

    sp<QuenvarService> service;
};

void token(Parcel& p) {
    p.writeInterfaceToken(String16(kDescriptor));
}

}  // namespace

TEST_F(QuenvarServiceTest, ConstructionInitsAndStartsTheManagerAndDestructionStopsIt) {
    EXPECT_EQ(record().events(), (std::vector<std::string>{"construct", "init", "start"}));
    service.clear();
    EXPECT_EQ(record().events(),
              (std::vector<std::string>{"construct", "init", "start", "stop", "destroy"}));
}

TEST_F(QuenvarServiceTest, StartAndStopCallTheManagerOnceAndReplyWithTheSuccessStatus) {
    struct Case {
        const char* name;
        uint32_t code;
        const char* event;
    };
    const std::vector<Case> cases{{"startCast", 1, "startCast enter"},
                                  {"stopCast", 2, "stopCast enter"}};
    for (const auto& c : cases) {
        Parcel reply;
        EXPECT_EQ(call(c.code, token, &reply), NO_ERROR) << "case " << c.name;
        EXPECT_EQ(record().count(c.event), 1u) << "case " << c.name;
        EXPECT_EQ(hexBytes(reply), "00000000") << "case " << c.name;
    }
    EXPECT_EQ(record().count("setSourceIn enter"), 0u);
}

TEST_F(QuenvarServiceTest, SetSourceInRepliesStatusThenTheManagersResult) {
    struct Case {
        const char* name;
        int32_t source;
        int result;
        const char* reply;
    };
    const std::vector<Case> cases{
            {"switched", 5, 0, "00000000 00000000"},
            {"board did not follow", 5, -2, "00000000 feffffff"},
            {"out of range passed on", 9, -1, "00000000 ffffffff"},
    };
    for (const auto& c : cases) {
        record().reset();
        record().sourceResult = c.result;
        Parcel reply;
        EXPECT_EQ(call(
                          3,
                          [&](Parcel& p) {
                              token(p);
                              p.writeInt32(c.source);
                          },
                          &reply),
                  NO_ERROR)
                << "case " << c.name;
        EXPECT_EQ(record().lastSource, c.source) << "case " << c.name;
        EXPECT_EQ(record().count("setSourceIn enter"), 1u) << "case " << c.name;
        EXPECT_EQ(hexBytes(reply), c.reply) << "case " << c.name;
    }
}

TEST_F(QuenvarServiceTest, SetSourceInWithoutItsIntegerIsRefusedBeforeTheManager) {
    Parcel reply;
    EXPECT_EQ(call(3, token, &reply), NOT_ENOUGH_DATA);
    EXPECT_EQ(reply.dataSize(), 0u);
    EXPECT_EQ(record().count("setSourceIn enter"), 0u);
}

TEST_F(QuenvarServiceTest, WrongTokenIsRefusedWithBadType) {
    struct Token {
        const char* name;
        std::function<void(Parcel&)> write;
    };
    const std::vector<Token> tokens{
            {"other descriptor",
             [](Parcel& p) {
                 p.writeInterfaceToken(String16("com.tevra.service.quenvar.IOther"));
                 p.writeInt32(1);
             }},
            {"descriptor differing in case",
             [](Parcel& p) {
                 p.writeInterfaceToken(String16("com.tevra.service.quenvar.iquenvar"));
                 p.writeInt32(1);
             }},
            {"token without header",
             [](Parcel& p) {
                 p.writeInt32(0);
                 p.writeInt32(-1);
                 p.writeString16(String16(kDescriptor));
                 p.writeInt32(1);
             }},
            {"no token", [](Parcel& p) { p.writeInt32(1); }},
            {"empty", [](Parcel&) {}},
    };
    for (uint32_t code = 1; code <= 3; ++code) {
        for (const auto& t : tokens) {
            Parcel reply;
            EXPECT_EQ(call(code, t.write, &reply), BAD_TYPE)
                    << "code " << code << ", case " << t.name;
            EXPECT_EQ(reply.dataSize(), 0u) << "code " << code << ", case " << t.name;
        }
    }
    EXPECT_EQ(record().events(), (std::vector<std::string>{"construct", "init", "start"}))
            << "the manager saw nothing";
}

TEST_F(QuenvarServiceTest, OtherCodesGoToTheBuiltInHandling) {
    Parcel reply;
    EXPECT_EQ(call(4, token, &reply), UNKNOWN_TRANSACTION);
    EXPECT_EQ(reply.dataSize(), 0u);
    Parcel iface;
    EXPECT_EQ(call(
                      IBinder::INTERFACE_TRANSACTION, [](Parcel&) {}, &iface),
              NO_ERROR);
    EXPECT_EQ(iface.readString16(), String16(kDescriptor));
    Parcel ping;
    EXPECT_EQ(call(
                      IBinder::PING_TRANSACTION, [](Parcel&) {}, &ping),
              NO_ERROR);
    EXPECT_EQ(ping.dataSize(), 0u);
    EXPECT_EQ(record().events().size(), 3u);
}

TEST_F(QuenvarServiceTest, QueryLocalInterfaceAnswersOnlyItsOwnDescriptor) {
    struct Case {
        const char* name;
        const char* descriptor;
        bool self;
    };
    const std::vector<Case> cases{
            {"own", kDescriptor, true},
            {"last unit differs", "com.tevra.service.quenvar.IQuenvaR", false},
            {"prefix", "com.tevra.service.quenvar.IQuenva", false},
            {"longer", "com.tevra.service.quenvar.IQuenvar2", false},
            {"empty", "", false},
    };
    for (const auto& c : cases) {
        sp<IInterface> got = service->queryLocalInterface(String16(c.descriptor));
        if (c.self) {
            EXPECT_EQ(got.get(), static_cast<IInterface*>(service.get())) << "case " << c.name;
        } else {
            EXPECT_EQ(got, nullptr) << "case " << c.name;
        }
    }
    EXPECT_EQ(IQuenvar::asInterface(service).get(), static_cast<IQuenvar*>(service.get()));
    EXPECT_EQ(service->getInterfaceDescriptor(), String16(kDescriptor));
    EXPECT_EQ(host_binder_stability_level(service.get()), 0b001100)
            << "the stub marks its binder as a system one";
}

TEST_F(QuenvarServiceTest, ConcurrentClientsReachTheManagerOneAfterTheOther) {
    ASSERT_EQ(defaultServiceManager()->addService(String16("quenvar_serial"), service), 0);
    sp<IQuenvar> first = new BpQuenvar(host_binder_connect(String16("quenvar_serial")));
    sp<IQuenvar> second = new BpQuenvar(host_binder_connect(String16("quenvar_serial")));
    record().sourceResult = -2;
    record().hold();

    std::thread a([&] { EXPECT_TRUE(first->startCast().isOk()); });
    ASSERT_TRUE(waitUntil([&] { return record().count("startCast enter") == 1; }));
    int32_t result = 0;
    std::thread b([&] { EXPECT_TRUE(second->setSourceIn(3, &result).isOk()); });
    // A window in which the second call would show up if the service let it through.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(record().count("setSourceIn enter"), 0u);
    record().release();
    a.join();
    b.join();
    EXPECT_EQ(result, -2);
    EXPECT_EQ(
            record().events(),
            (std::vector<std::string>{"construct", "init", "start", "startCast enter",
                                      "startCast exit", "setSourceIn enter", "setSourceIn exit"}));

    // Many calls from two clients at once: never two inside the manager.
    std::vector<std::thread> clients;
    for (int t = 0; t < 2; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                int32_t r = 0;
                if (t == 0) {
                    EXPECT_TRUE(first->startCast().isOk());
                } else {
                    EXPECT_TRUE(second->setSourceIn(i % 6, &r).isOk());
                }
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(record().maxInside, 1);
    EXPECT_EQ(record().count("startCast enter"), 101u);
    EXPECT_EQ(record().count("setSourceIn enter"), 101u);
    host_binder_remove_service(String16("quenvar_serial"));
}

TEST(QuenvarServiceInstantiate, RegistersAsQuenvarAndLogsTheStatus) {
    FakeManagerRecord::get().reset();
    LogCapture log;
    QuenvarService::instantiate();
    EXPECT_EQ(log.count("QuenvarService", "addService : 0", ANDROID_LOG_DEBUG), 1u);
    sp<IBinder> b = defaultServiceManager()->checkService(String16("quenvar"));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->getInterfaceDescriptor(), String16(kDescriptor));
    sp<IQuenvar> remote = new BpQuenvar(host_binder_connect(String16("quenvar")));
    EXPECT_TRUE(remote->stopCast().isOk());
    EXPECT_EQ(FakeManagerRecord::get().count("stopCast enter"), 1u);
    host_binder_remove_service(String16("quenvar"));
}

TEST(QuenvarServiceInstantiate, LogsAFailedRegistration) {
    FakeManagerRecord::get().reset();
    // dev/binder is a file: the socket cannot be made.
    const std::string root = RootEnvironment::root + "/broken";
    std::filesystem::create_directories(root + "/dev");
    std::ofstream(root + "/dev/binder") << "x";
    setenv("QUENVAR_ROOT", root.c_str(), 1);
    LogCapture log;
    QuenvarService::instantiate();
    setenv("QUENVAR_ROOT", RootEnvironment::root.c_str(), 1);
    EXPECT_EQ(log.count("QuenvarService", "addService : -5", ANDROID_LOG_DEBUG), 1u);
    EXPECT_EQ(FakeManagerRecord::get().count("destroy"), 1u)
            << "nothing holds a service that was not registered";
}
