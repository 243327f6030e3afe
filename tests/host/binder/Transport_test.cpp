/*
 * Exercises binder calls over Unix domain sockets and the registry of services, with service and
 * clients in one process. The fixture registers a TestService under the running test's name and
 * connects a proxy to it; a call goes through the socket to a server thread, which runs onTransact
 * and sends back status and reply. Tests that need broken, slow or joined frames write to a raw
 * socket instead. Test and server threads meet in TestService, whose atomics count calls and whose
 * gate holds kBlock calls; it must be opened before client threads are joined.
 */
#include <binder/Binder.h>
#include <binder/BpBinder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <binder/Status.h>
#include <binder/host_test.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <testing/LogCapture.h>
#include <testing/RootEnvironment.h>
#include <testing/timing.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

using namespace android;
using quenvar::testing::RootEnvironment;
using namespace std::chrono_literals;
using quenvar::testing::LogCapture;
using quenvar::testing::scaled;
using quenvar::testing::waitUntil;

namespace {

constexpr uint32_t kEcho = IBinder::FIRST_CALL_TRANSACTION;         // replies with the request
constexpr uint32_t kFail = IBinder::FIRST_CALL_TRANSACTION + 1;     // fails with BAD_VALUE
constexpr uint32_t kBlock = IBinder::FIRST_CALL_TRANSACTION + 2;    // waits for the gate
constexpr uint32_t kCaller = IBinder::FIRST_CALL_TRANSACTION + 3;   // replies with the caller
constexpr uint32_t kWriteFd = IBinder::FIRST_CALL_TRANSACTION + 4;  // writes to the descriptor

// A test service that records what it is asked.
class TestService : public BBinder {
  public:
    const String16& getInterfaceDescriptor() const override { return mDescriptor; }

    // Server threads change these counters while the test thread reads them, hence the atomics.
    // This one counts what reaches onTransact, one-way calls included.
    std::atomic<int> calls{0};
    // The number of kBlock calls that have arrived and not yet passed the gate.
    std::atomic<int> inside{0};
    // The highest value inside has reached. It never falls, so a brief excess shows even if the
    // test was not looking at that moment.
    std::atomic<int> maxInside{0};
    std::atomic<int> oneway{0};

    // The gate is not closed again, so later kBlock calls pass straight through. Setting the flag
    // under the lock keeps a waiter from missing the wake-up between its check and its sleep.
    void openGate() {
        std::lock_guard<std::mutex> lock(mGateLock);
        mGateOpen = true;
        mGate.notify_all();
    }

    // Writes its arguments to fd, one per line.
    status_t dump(int fd, const Vector<String16>& args) override {
        // Arguments follow the word on the same line, each after a space, so "-v" and "stats" give
        // "dump -v stats".
        std::string text = "dump";
        for (size_t i = 0; i < args.size(); ++i)
            text += std::string(" ") + String8(args[i]).string();
        text += "\n";
        return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? NO_ERROR
                                                                                        : -errno;
    }

  protected:
    // Runs on server threads, possibly several at once for the same object, so what it changes
    // must be atomic or guarded by the gate's lock. Codes without a case go to the base class,
    // which answers built-in ones and refuses the rest.
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        ++calls;
        if ((flags & FLAG_ONEWAY) != 0) ++oneway;
        switch (code) {
            case kEcho:
                // Copies plain bytes without any record of objects, so an echoed descriptor or
                // binder would come back as mere data.
                return reply->write(data.data(), data.dataSize());
            case kFail:
                reply->writeInt32(1);  // dropped: a failed call carries no reply data
                return BAD_VALUE;
            case kBlock: {
                const int now = ++inside;
                int seen = maxInside.load();
                // Raises the maximum without a lock. A failed exchange reloads seen, so with now
                // at 3 and seen at 2 the thread either stores 3 or, if another has stored 4
                // meanwhile, sees 4 and stops.
                while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
                }
                std::unique_lock<std::mutex> lock(mGateLock);
                // The predicate covers a gate that is already open as well as spurious wake-ups.
                mGate.wait(lock, [this] { return mGateOpen; });
                --inside;
                return reply->writeInt32(7);
            }
            case kWriteFd: {
                // Has to be read first: a descriptor can be read only at the exact offset of its
                // object, which here lies behind this word.
                const int32_t skip = data.readInt32();
                const int fd = data.readFileDescriptor();
                // A negative value is the read's own status, so a request without a descriptor
                // ends as BAD_TYPE at the client. The descriptor is not closed here because the
                // request Parcel owns it.
                if (fd < 0) return fd;
                reply->writeInt32(skip);
                return write(fd, "x", 1) == 1 ? NO_ERROR : -errno;
            }
            case kCaller:
                reply->writeInt32(IPCThreadState::self()->getCallingPid());
                return reply->writeInt32(
                        static_cast<int32_t>(IPCThreadState::self()->getCallingUid()));
        }
        return BBinder::onTransact(code, data, reply, flags);
    }

  private:
    const String16 mDescriptor{"quenvar.test.ITransport"};
    std::mutex mGateLock;
    std::condition_variable mGate;
    bool mGateOpen = false;
};

::testing::Environment* const kRoot =
        ::testing::AddGlobalTestEnvironment(new RootEnvironment("quenvar-binder"));

// Gives each test its own service, socket and proxy, so that call counts start at 0.
class TransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        name = String16(::testing::UnitTest::GetInstance()->current_test_info()->name());
        service = new TestService();
        ASSERT_EQ(defaultServiceManager()->addService(name, service), 0);
        // Connects through the socket on purpose. checkService would return the local object
        // itself, and the calls would then bypass the transport under test.
        remote = host_binder_connect(name);
        ASSERT_NE(remote, nullptr);
    }
    void TearDown() override {
        // Frees any kBlock call still waiting, for instance after a failed assertion, before the
        // service is withdrawn.
        service->openGate();
        host_binder_remove_service(name);
    }

    // A raw client socket to the service, for frames no proxy would send.
    int rawConnect() {
        const std::string path = host_binder_socket_path(name);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The structure starts zeroed, so leaving out the last byte of the array keeps the path
        // terminated.
        strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        // Turns a server that never answers into a failed recv instead of a hung test. The time is
        // cut to whole seconds; 10000 ms without scaling gives 10.
        timeval tv{static_cast<time_t>(quenvar::testing::scaled(10000ms).count() / 1000), 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        return fd;
    }

    String16 name;
    sp<TestService> service;
    sp<IBinder> remote;
};

// Sends just the sixteen header bytes: code, flags, body size and number of descriptors. The body
// is left to the caller, so the announced sizes can disagree with what follows.
void writeRequest(int fd, uint32_t code, uint32_t flags, uint32_t size, uint32_t fds = 0) {
    const uint32_t header[4] = {code, flags, size, fds};
    // MSG_NOSIGNAL makes a send to a closed connection return an error; otherwise SIGPIPE could
    // end the whole test process.
    ASSERT_EQ(send(fd, header, sizeof(header), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(header)));
}

}  // namespace

TEST_F(TransportTest, RoundTripCarriesTheParcelAndTheStatus) {
    Parcel data;
    data.writeInt32(-3);
    data.writeString16(String16("hello"));
    data.writeInt64(1ll << 40);
    Parcel reply;
    ASSERT_EQ(remote->transact(kEcho, data, &reply), NO_ERROR);
    ASSERT_EQ(reply.dataSize(), data.dataSize());
    EXPECT_EQ(memcmp(reply.data(), data.data(), data.dataSize()), 0);
    EXPECT_EQ(reply.readInt32(), -3);
    EXPECT_EQ(reply.readString16(), String16("hello"));

    Parcel failed;
    EXPECT_EQ(remote->transact(kFail, data, &failed), BAD_VALUE);
    // The status is kept in the reply Parcel as well, so code that holds only the reply can find
    // it.
    EXPECT_EQ(failed.errorCheck(), BAD_VALUE);
    EXPECT_EQ(failed.dataSize(), 0u) << "a failed call carries only its status";

    Parcel unknown;
    EXPECT_EQ(remote->transact(99, data, &unknown), UNKNOWN_TRANSACTION);
}

TEST_F(TransportTest, ServesBuiltInsAndTellsTheCaller) {
    EXPECT_EQ(remote->pingBinder(), NO_ERROR);
    EXPECT_EQ(remote->getInterfaceDescriptor(), String16("quenvar.test.ITransport"));
    pid_t pid = 0;
    ASSERT_EQ(remote->getDebugPid(&pid), NO_ERROR);
    EXPECT_EQ(pid, getpid());

    Parcel data;
    Parcel reply;
    ASSERT_EQ(remote->transact(kCaller, data, &reply), NO_ERROR);
    // Client and server share a process, so the caller reported by the service must be this very
    // process and user.
    EXPECT_EQ(reply.readInt32(), getpid());
    EXPECT_EQ(reply.readInt32(), static_cast<int32_t>(getuid()));
}

TEST_F(TransportTest, SocketsAreOwnerOnly) {
    struct stat dir {};
    ASSERT_EQ(stat((RootEnvironment::root + "/dev/binder").c_str(), &dir), 0);
    // The mask drops the file type bits. With 0700 on the directory and 0600 on the socket, other
    // ordinary users can neither enter the one nor connect to the other.
    EXPECT_EQ(dir.st_mode & 0777, 0700u);
    struct stat sock {};
    ASSERT_EQ(stat(host_binder_socket_path(name).c_str(), &sock), 0);
    EXPECT_TRUE(S_ISSOCK(sock.st_mode));
    EXPECT_EQ(sock.st_mode & 0777, 0600u);
}

TEST_F(TransportTest, LargestFrameGoesThroughAndALargerOneIsRefused) {
    const size_t max = host_binder_max_frame();
    EXPECT_EQ(max, 1u << 20);
    Parcel data;
    // The limit is a multiple of four, so writing this many bytes adds no padding and the body is
    // exactly 1048576 bytes. The echo makes the reply just as large.
    std::vector<uint8_t> bytes(max, 0x5a);
    data.write(bytes.data(), bytes.size());
    Parcel reply;
    ASSERT_EQ(remote->transact(kEcho, data, &reply), NO_ERROR);
    EXPECT_EQ(reply.dataSize(), max);

    // Takes the body to 1048580 bytes, four over the limit.
    data.writeInt32(1);
    const int before = service->calls;
    EXPECT_EQ(remote->transact(kEcho, data, &reply), FAILED_TRANSACTION);
    EXPECT_EQ(service->calls, before) << "an oversized request never leaves the client";
}

TEST_F(TransportTest, BadFramesCloseOnlyTheirConnectionAndAreLoggedOnce) {
    struct Case {
        const char* name;
        std::function<void(int)> send;
        const char* log;
    };
    // Each case breaks one rule of the frame format and names a piece of the log line it should
    // cause.
    const std::vector<Case> cases{
            {"frame over the limit", [](int fd) { writeRequest(fd, kEcho, 0, (1u << 20) + 4); },
             "over the"},
            {"truncated header",
             [](int fd) {
                 // Five of the sixteen header bytes. Shutting down just the sending side shows the
                 // server the end of input while the client can still see the connection close.
                 ASSERT_EQ(send(fd, "\x01\x00\x00\x00\x00", 5, MSG_NOSIGNAL), 5);
                 shutdown(fd, SHUT_WR);
             },
             "truncated request header"},
            {"truncated body",
             [](int fd) {
                 writeRequest(fd, kEcho, 0, 64);
                 ASSERT_EQ(send(fd, "abcd", 4, MSG_NOSIGNAL), 4);
                 shutdown(fd, SHUT_WR);
             },
             "truncated request ("},
            {"descriptor announced but not sent",
             [](int fd) {
                 // The bytes of this frame are complete: header, one 24-byte flat object and its
                 // four-byte offset. What is absent is the descriptor itself, which would have to
                 // travel as ancillary data of the socket.
                 writeRequest(fd, kEcho, 0, 24, 1);
                 Parcel p;
                 p.writeFileDescriptor(0);
                 ASSERT_EQ(send(fd, p.data(), 24, MSG_NOSIGNAL), 24);
                 const uint32_t offset = 0;
                 ASSERT_EQ(send(fd, &offset, 4, MSG_NOSIGNAL), 4);
             },
             "request with 0 descriptors for 1 objects"},
            {"too many descriptors", [](int fd) { writeRequest(fd, kEcho, 0, 0, 17); },
             "over the limit of 16"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        const int fd = rawConnect();
        c.send(fd);
        char b;
        // Blocks until the server closes. The log is examined right after this, so the server has
        // to write its lines before it closes the connection.
        EXPECT_EQ(recv(fd, &b, 1, 0), 0) << "the server closes the connection, case " << c.name;
        close(fd);
        EXPECT_EQ(log.countContaining("binder", c.log), 1u) << "case " << c.name;
        EXPECT_EQ(log.countContaining("binder", "closing the connection"), 1u) << "case " << c.name;
        EXPECT_EQ(service->calls, 0) << "case " << c.name;
        Parcel data;
        Parcel reply;
        EXPECT_EQ(remote->transact(kEcho, data, &reply), NO_ERROR)
                << "other connections still served, case " << c.name;
        // The echo above was counted, and the next case expects to start from 0.
        service->calls = 0;
    }
}

TEST_F(TransportTest, ClientVanishingMidCallDoesNotHurtTheServer) {
    LogCapture log;
    const int fd = rawConnect();
    writeRequest(fd, kBlock, 0, 0);
    // Makes sure the call is running before the client leaves; closing earlier could test a
    // different path.
    ASSERT_TRUE(waitUntil([&] { return service->inside == 1; }));
    close(fd);
    // Opened after the close, so that the service finishes its work when nobody is left to take
    // the reply.
    service->openGate();
    ASSERT_TRUE(waitUntil([&] { return log.countContaining("binder", "went away") == 1; }));
    EXPECT_EQ(log.countContaining("binder", "closing the connection"), 1u);
    EXPECT_EQ(remote->pingBinder(), NO_ERROR);
}

TEST_F(TransportTest, DumpReachesTheServiceWithADescriptorItClosesAfterwards) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    Vector<String16> args;
    args.add(String16("-v"));
    args.add(String16("stats"));
    ASSERT_EQ(remote->dump(pipeFds[1], args), NO_ERROR);
    // The test's own write end has to go as well, or the pipe would never reach end of file.
    close(pipeFds[1]);
    // End of file only once the service has let go of its copy too.
    std::string text;
    for (;;) {
        pollfd p{pipeFds[0], POLLIN, 0};
        // Bounds the wait, since a plain read would hang forever if some copy of the write end
        // stayed open.
        ASSERT_EQ(poll(&p, 1, static_cast<int>(quenvar::testing::scaled(10000ms).count())), 1)
                << "the service still holds the descriptor; got: " << text;
        char buf[64];
        const ssize_t n = read(pipeFds[0], buf, sizeof(buf));
        ASSERT_GE(n, 0);
        // The text may arrive in pieces, so the loop goes on until end of file and not just to the
        // first data.
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    EXPECT_EQ(text, "dump -v stats\n");

    // A descriptor also travels inside an ordinary call, behind other data.
    ASSERT_EQ(pipe(pipeFds), 0);
    Parcel data;
    data.writeInt32(5);
    ASSERT_EQ(data.writeFileDescriptor(pipeFds[1]), NO_ERROR);
    Parcel reply;
    ASSERT_EQ(remote->transact(kWriteFd, data, &reply), NO_ERROR);
    EXPECT_EQ(reply.readInt32(), 5);
    char c = 0;
    EXPECT_EQ(read(pipeFds[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    close(pipeFds[0]);
    close(pipeFds[1]);

    // The same int32 without an object behind it. The service's negative read result comes back as
    // the status of the call.
    Parcel none;
    none.writeInt32(5);
    EXPECT_EQ(remote->transact(kWriteFd, none, &reply), BAD_TYPE)
            << "bytes alone are no descriptor";
}

TEST_F(TransportTest, OneWayCallsDoNotWaitForAReply) {
    Parcel data;
    data.writeInt32(1);
    EXPECT_EQ(remote->transact(kEcho, data, nullptr, IBinder::FLAG_ONEWAY), NO_ERROR);
    // transact returned without hearing from the service, so its arrival has to be waited for.
    EXPECT_TRUE(waitUntil([&] { return service->oneway == 1; }));
    Parcel reply;
    EXPECT_EQ(remote->transact(kEcho, data, &reply), NO_ERROR) << "connection reusable";
    EXPECT_EQ(reply.readInt32(), 1);
}

TEST_F(TransportTest, PoolServesFifteenCallsAtOnce) {
    // One client more than the pool has threads, so that one call has to wait its turn.
    constexpr int kClients = 16;
    std::vector<std::thread> clients;
    std::atomic<int> done{0};
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            // A proxy for each thread, so that the calls do not depend on sharing one.
            sp<IBinder> own = host_binder_connect(name);
            Parcel data;
            Parcel reply;
            EXPECT_EQ(own->transact(kBlock, data, &reply), NO_ERROR);
            EXPECT_EQ(reply.readInt32(), 7);
            ++done;
        });
    }
    // A plain expectation and not an assertion: returning early would destroy joinable threads,
    // which ends the process.
    EXPECT_TRUE(waitUntil([&] { return service->inside == 15; }, 20000ms))
            << "inside: " << service->inside;
    // A window for a sixteenth thread to show up if the pool had no bound.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(service->maxInside, 15);
    // The gate is still shut, so no call can have finished. Opening it must come before the joins,
    // or they would wait forever.
    EXPECT_EQ(done, 0);
    service->openGate();
    for (auto& t : clients) t.join();
    EXPECT_EQ(done, kClients);
    // Checked again because the sixteenth call has now run too, and it must have used a thread
    // that became free.
    EXPECT_EQ(service->maxInside, 15);
}

TEST(ServiceManager, ValidatesNamesAndBinders) {
    sp<IServiceManager> sm = defaultServiceManager();
    sp<IBinder> b = new TestService();
    struct Case {
        const char* name;
        String16 service;
        bool nullBinder;
        int32_t result;
    };
    // The length limit lies between 127 and 128 characters. Slashes and dots are allowed, so even
    // ".." is a valid name.
    const std::vector<Case> cases{
            {"plain", String16("quenvar_ok"), false, 0},
            {"all allowed characters", String16("Aa0_./-z"), false, 0},
            {"slash inside", String16("vendor.foo/default"), false, 0},
            {"parent directory", String16(".."), false, 0},
            {"longest", String16(std::string(127, 'n').c_str()), false, 0},
            {"empty", String16(""), false, binder::Status::EX_ILLEGAL_ARGUMENT},
            {"too long", String16(std::string(128, 'n').c_str()), false,
             binder::Status::EX_ILLEGAL_ARGUMENT},
            {"space", String16("a b"), false, binder::Status::EX_ILLEGAL_ARGUMENT},
            {"colon", String16("a:b"), false, binder::Status::EX_ILLEGAL_ARGUMENT},
            {"null binder", String16("nullone"), true, binder::Status::EX_ILLEGAL_ARGUMENT},
    };
    for (const auto& c : cases) {
        const status_t r = sm->addService(c.service, c.nullBinder ? nullptr : b);
        const std::string path = host_binder_socket_path(c.service);
        // The path also needs its terminating zero in sun_path, hence the comparison with >=. A
        // valid name can therefore still fail, depending on how long the root directory is, and
        // that counts as an illegal state and not as a bad argument.
        const bool tooLongForSocket = path.size() >= sizeof(sockaddr_un::sun_path);
        if (c.result == 0 && tooLongForSocket) {
            EXPECT_EQ(r, binder::Status::EX_ILLEGAL_STATE) << "case " << c.name;
            continue;
        }
        EXPECT_EQ(r, c.result) << "case " << c.name;
        if (c.result != 0) {
            EXPECT_EQ(sm->checkService(c.service), nullptr) << "case " << c.name;
            continue;
        }
        EXPECT_EQ(sm->checkService(c.service), b) << "local lookups give the object itself";
        // Matters for names such as ".." and "vendor.foo/default", which would lead elsewhere if
        // they were used as paths unchanged.
        EXPECT_EQ(std::filesystem::path(path).parent_path(),
                  std::filesystem::path(RootEnvironment::root + "/dev/binder"))
                << "the socket stays in its directory, case " << c.name;
        sp<IBinder> proxy = host_binder_connect(c.service);
        ASSERT_NE(proxy, nullptr) << "case " << c.name;
        EXPECT_EQ(proxy->pingBinder(), NO_ERROR) << "case " << c.name;
        // Also keeps the registry empty for the listing test, which expects exactly its own two
        // names.
        host_binder_remove_service(c.service);
        EXPECT_EQ(sm->checkService(c.service), nullptr) << "case " << c.name;
    }
}

TEST(ServiceManager, ListsServicesSortedAndReplacesOnReAdd) {
    sp<IServiceManager> sm = defaultServiceManager();
    sp<TestService> first = new TestService();
    sp<TestService> second = new TestService();
    ASSERT_EQ(sm->addService(String16("zeta"), first), 0);
    ASSERT_EQ(sm->addService(String16("alpha"), first), 0);
    // Adding a name again replaces the binder and does not list the name twice.
    ASSERT_EQ(sm->addService(String16("zeta"), second), 0);
    Vector<String16> names = sm->listServices();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], String16("alpha"));
    EXPECT_EQ(names[1], String16("zeta"));
    EXPECT_EQ(sm->checkService(String16("zeta")), second);
    // The local lookup and the socket are separate ways to a service, so the replacement is
    // checked through both.
    sp<IBinder> proxy = host_binder_connect(String16("zeta"));
    Parcel data;
    Parcel reply;
    ASSERT_EQ(proxy->transact(kEcho, data, &reply), NO_ERROR);
    EXPECT_EQ(second->calls, 1);
    EXPECT_EQ(first->calls, 0);
    EXPECT_EQ(sm->checkService(String16("missing")), nullptr);
    host_binder_remove_service(String16("zeta"));
    host_binder_remove_service(String16("alpha"));
    EXPECT_EQ(sm->listServices().size(), 0u);
}

TEST(ServiceManager, WithdrawnOrUnservedServicesCannotBeReached) {
    sp<IServiceManager> sm = defaultServiceManager();
    sp<TestService> svc = new TestService();
    ASSERT_EQ(sm->addService(String16("shortlived"), svc), 0);
    sp<IBinder> proxy = host_binder_connect(String16("shortlived"));
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->pingBinder(), NO_ERROR);
    host_binder_remove_service(String16("shortlived"));
    EXPECT_EQ(host_binder_connect(String16("shortlived")), nullptr);
    EXPECT_FALSE(std::filesystem::exists(host_binder_socket_path(String16("shortlived"))));

    // A proxy can be made for a path where nothing listens; the call is what reports the dead
    // object.
    sp<IBinder> nobody = host_binder_proxy(RootEnvironment::root + "/dev/binder/nobody");
    Parcel data;
    Parcel reply;
    EXPECT_EQ(nobody->transact(kEcho, data, &reply), DEAD_OBJECT);
    EXPECT_FALSE(nobody->isBinderAlive());
}

TEST_F(TransportTest, IncompleteRequestsHoldNoCallThread) {
    // More half-sent requests than the pool has threads...
    std::vector<int> partial;
    for (int i = 0; i < 20; ++i) {
        const int fd = rawConnect();
        // Five of the sixteen header bytes, enough to start a request but not to say how long it
        // is.
        const uint8_t head[5] = {static_cast<uint8_t>(kEcho), 0, 0, 0, 0};
        ASSERT_EQ(send(fd, head, sizeof(head), MSG_NOSIGNAL), 5);
        partial.push_back(fd);
    }
    // ...and still fifteen calls run at once.
    std::vector<std::thread> clients;
    for (int i = 0; i < 15; ++i) {
        clients.emplace_back([&] {
            sp<IBinder> own = host_binder_connect(name);
            Parcel data;
            Parcel reply;
            EXPECT_EQ(own->transact(kBlock, data, &reply), NO_ERROR);
        });
    }
    EXPECT_TRUE(waitUntil([&] { return service->inside == 15; }, 20000ms))
            << "inside: " << service->inside;
    // All that while the half-sent requests were still waiting: they did not merely time out
    // first (the server's deadline for a request is seconds away).
    if (!quenvar::testing::relaxedTiming()) {
        for (int fd : partial) {
            char b;
            // With MSG_DONTWAIT an open connection that has nothing to read gives -1, while a
            // closed one gives 0.
            EXPECT_EQ(recv(fd, &b, 1, MSG_DONTWAIT), -1) << "closed already";
        }
    }
    service->openGate();
    for (auto& t : clients) t.join();
    // The half-sent requests were never served.
    EXPECT_EQ(service->calls, 15);
    for (int fd : partial) close(fd);
}

TEST_F(TransportTest, ARequestMustArriveWholeWithinItsDeadline) {
    LogCapture log;
    const int fd = rawConnect();
    // One byte a second: each read is quick, the frame as a whole is not. The server gives up
    // before the sixteen bytes of the header are in.
    const uint8_t header[16] = {static_cast<uint8_t>(kEcho)};
    size_t sent = 0;
    bool closed = false;
    while (sent < sizeof(header) && !closed) {
        if (send(fd, header + sent, 1, MSG_NOSIGNAL) != 1) {
            closed = true;
            break;
        }
        ++sent;
        pollfd p{fd, POLLIN, 0};
        // Doubles as the pause between bytes: it waits up to a second, but returns at once when
        // the server closes the connection.
        if (poll(&p, 1, static_cast<int>(scaled(1000ms).count())) == 1) {
            char b;
            // No reply is due for an unfinished request, so a result of 0 or less is taken as the
            // close.
            closed = recv(fd, &b, 1, 0) <= 0;
        }
    }
    EXPECT_TRUE(closed) << "the whole header trickled in";
    EXPECT_LT(sent, sizeof(header));
    close(fd);
    EXPECT_TRUE(
            waitUntil([&] { return log.countContaining("binder", "not complete within") == 1; }));
    EXPECT_EQ(service->calls, 0);
    EXPECT_EQ(remote->pingBinder(), NO_ERROR);
}

// The frame deadline runs only while a request is arriving or a reply waits to be taken: a
// connection that sits idle, from the start or after a reply, small or too large for the socket
// to take at once, lives on and is served again.
TEST_F(TransportTest, IdleAndReusedConnectionsOutliveTheFrameDeadline) {
    // A short deadline keeps the idle period below down to a few seconds.
    const std::chrono::milliseconds timeout = scaled(1000ms);
    // The setting outlives this test, so the old value is kept and put back at the end.
    const std::chrono::milliseconds old = host_binder_set_frame_timeout(timeout);
    LogCapture log;
    struct Case {
        const char* name;
        size_t replyBytes;  // 0: no call before idling
    };
    const std::vector<Case> cases{{"idle from the start", 0},
                                  {"idle after a small reply", 4},
                                  {"idle after a reply sent in parts", 600 * 1024}};
    // Sends one echo request and returns true only if status, size and content of the reply are
    // right. The pattern wraps after 256 bytes, and another seed gives other bytes, so data left
    // from an earlier call would not match.
    auto echo = [](int fd, size_t bytes, uint8_t seed) {
        std::vector<uint8_t> payload(bytes);
        for (size_t i = 0; i < bytes; ++i) payload[i] = static_cast<uint8_t>(seed + i);
        const uint32_t header[4] = {kEcho, 0, static_cast<uint32_t>(bytes), 0};
        // Sending on its own thread leaves this one free to wait and read while a large request is
        // still going out.
        std::thread sender([&] {
            send(fd, header, sizeof(header), MSG_NOSIGNAL);
            send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
        });
        // Late to read a large reply, so that the server must send it in parts.
        if (bytes > 64 * 1024) std::this_thread::sleep_for(100ms);
        // A reply starts with two words, status and body size.
        int32_t head[2] = {-1, -1};
        std::vector<uint8_t> got(bytes);
        const bool ok =
                recv(fd, head, sizeof(head), MSG_WAITALL) == static_cast<ssize_t>(sizeof(head)) &&
                head[0] == NO_ERROR && head[1] == static_cast<int32_t>(bytes) &&
                recv(fd, got.data(), bytes, MSG_WAITALL) == static_cast<ssize_t>(bytes) &&
                got == payload;
        sender.join();
        return ok;
    };
    std::vector<int> fds;
    for (const Case& c : cases) {
        const int fd = rawConnect();
        fds.push_back(fd);
        if (c.replyBytes > 0) {
            EXPECT_TRUE(echo(fd, c.replyBytes, 1)) << "case " << c.name;
        }
    }
    // The connections sit idle together, so one wait of three deadlines covers the three cases.
    std::this_thread::sleep_for(timeout * 3);
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(echo(fds[i], 8, 2)) << "case " << cases[i].name << ": dropped while idle";
        close(fds[i]);
    }
    EXPECT_EQ(log.countContaining("binder", "within"), 0u) << "no deadline was missed";
    host_binder_set_frame_timeout(old);
}

TEST_F(TransportTest, PipelinedAndTornRequestsAreServedInOrder) {
    const int fd = rawConnect();
    // Three echo requests in one write, the last of them split in two writes.
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < 3; ++i) {
        // Four header words and a one-word body, 20 bytes in total. The bodies 100, 101 and 102
        // tell the replies apart.
        const uint32_t frame[5] = {kEcho, 0, 4, 0, 100 + i};
        bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(frame),
                     reinterpret_cast<const uint8_t*>(frame) + sizeof(frame));
    }
    // 60 - 7 = 53, so the first write holds two whole frames and 13 bytes of the third, which
    // breaks off inside its header.
    const size_t split = bytes.size() - 7;
    ASSERT_EQ(send(fd, bytes.data(), split, MSG_NOSIGNAL), static_cast<ssize_t>(split));
    // Gives the server time to meet the torn frame before the rest arrives.
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(send(fd, bytes.data() + split, bytes.size() - split, MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size() - split));
    for (uint32_t i = 0; i < 3; ++i) {
        // Status, body size and body, read as one reply. The bodies must come back in the order
        // sent, as a reply carries nothing else to match it to its request.
        int32_t reply[3] = {-1, -1, -1};
        ASSERT_EQ(recv(fd, reply, sizeof(reply), MSG_WAITALL), static_cast<ssize_t>(sizeof(reply)));
        EXPECT_EQ(reply[0], NO_ERROR);
        EXPECT_EQ(reply[1], 4);
        EXPECT_EQ(reply[2], static_cast<int32_t>(100 + i));
    }
    close(fd);
}
