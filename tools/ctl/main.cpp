// quenvarctl: a client of the service "quenvar": the three methods and the service's dump with a
// one-line answer each, and the platform service tool's call, list and check.
//
// Exit status: 0 done, 1 the service cannot be reached, the call failed or answered a negative
// result, or the output could not be written, 2 the command line is wrong.
#define LOG_TAG "quenvarctl"

#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <binder/Status.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>
#include <utils/Log.h>
#include <utils/String16.h>
#include <utils/String8.h>
#include <utils/Vector.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <thread>

#include "parcel_print.h"

using namespace android;

namespace {

// The service name used by every lookup of this tool's own service, and also in its messages and
// help text.
constexpr const char* kServiceName = "quenvar";
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// FIRST_CALL_TRANSACTION is 1, so the three methods are codes 1, 2 and 3. The numbers have to be
// the service's own: "quenvarctl call 3 i32 1" sends the same request as "quenvarctl source 1".
constexpr uint32_t kStartCast = IBinder::FIRST_CALL_TRANSACTION;
constexpr uint32_t kStopCast = IBinder::FIRST_CALL_TRANSACTION + 1;
constexpr uint32_t kSetSourceIn = IBinder::FIRST_CALL_TRANSACTION + 2;

// A service that accepts and never answers must not hang its caller: the whole command gets a
// deadline, far beyond any call's normal time (stop waits up to 1.5 s for the board).
constexpr double kDefaultTimeoutSec = 30;
// Upper bound for --timeout, one day. It also keeps the conversion to time_t in armTimeout well
// within range.
constexpr double kMaxTimeoutSec = 86400;
constexpr useconds_t kWaitPollUs = 50000;  // how often wait looks for the service
// Filled by armTimeout before the alarm is set and only read by onTimeout, so the signal handler
// has no text to format.
char gTimeoutMessage[512];
size_t gTimeoutMessageLen = 0;

// Where the host's binder looks for services, for messages that say a service is missing.
std::string serviceFolder() {
    const char* root = getenv("QUENVAR_ROOT");
    // An unset and an empty QUENVAR_ROOT count the same and give "/dev/binder". Trailing slashes
    // are dropped next, so "/tmp/r//" gives "/tmp/r/dev/binder" and "/" alone gives "/dev/binder"
    // again.
    std::string path = root != nullptr && *root != '\0' ? root : "";
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path + "/dev/binder";
}

// Runs as a signal handler, possibly in the middle of a stdio call or an allocation, so it keeps
// to write and _exit, which are async-signal-safe. _exit flushes no stdio buffers: output still
// held in stdout is dropped when the deadline strikes.
void onTimeout(int) {
    const ssize_t ignored = write(STDERR_FILENO, gTimeoutMessage, gTimeoutMessageLen);
    (void)ignored;
    _exit(kExitFailed);
}

// Prepares the message and starts the one timer that covers the whole command. The text is built
// here because snprintf, getenv and std::string may not be used in the handler. `waiting` picks
// the wording for a service that never appeared over one that never answered.
void armTimeout(double sec, bool waiting) {
    const int n =
            waiting ? snprintf(gTimeoutMessage, sizeof(gTimeoutMessage),
                               "quenvarctl: Service %s did not appear in %s within %g s\n",
                               kServiceName, serviceFolder().c_str(), sec)
                    : snprintf(gTimeoutMessage, sizeof(gTimeoutMessage),
                               "quenvarctl: no answer from %s within %g s\n", kServiceName, sec);
    // snprintf returns the length the full text would have had, which a long root folder can push
    // past the buffer. Capping it at 511 leaves out the terminator and keeps the handler's write
    // inside the array; a negative return gives an empty message.
    gTimeoutMessageLen = n > 0 ? std::min(static_cast<size_t>(n), sizeof(gTimeoutMessage) - 1) : 0;
    // The handler goes in before the timer starts, since the default action of SIGALRM would end
    // the process without a message.
    signal(SIGALRM, onTimeout);
    // The zeroed it_interval makes the timer fire once.
    itimerval t{};
    t.it_value.tv_sec = static_cast<time_t>(sec);
    // The fraction of the second in microseconds: 2.5 s becomes tv_sec 2 and tv_usec 500000.
    t.it_value.tv_usec =
            static_cast<suseconds_t>((sec - static_cast<double>(t.it_value.tv_sec)) * 1e6);
    // A zero it_value would disarm the timer instead of firing at once. A timeout below a
    // microsecond, such as 1e-7, truncates to 0 and 0, so it is raised to 1 us.
    if (t.it_value.tv_sec == 0 && t.it_value.tv_usec == 0) t.it_value.tv_usec = 1;
    setitimer(ITIMER_REAL, &t, nullptr);
}

// Goes to stdout when help was asked for and to stderr after a wrong command line. The trailing
// arguments fill three %s and then the %g, in that order.
void usage(FILE* out) {
    fprintf(out,
            "Usage: quenvarctl COMMAND\n"
            "  start                  start casting\n"
            "  stop                   stop casting\n"
            "  source N               switch the board's input source to N\n"
            "  dump [ARG...]          the service's state, as dumpsys %s shows it\n"
            "  call CODE [ARG...]     send transaction CODE to \"%s\" and print the raw reply;\n"
            "                         ARG is one of i32 N, i64 N, f N, d N, s16 STR, null\n"
            "  list                   list the registered services\n"
            "  check NAME             tell whether service NAME is registered\n"
            "  wait                   wait until %s is registered and answers\n"
            "  --timeout S COMMAND    COMMAND, giving up when the service has not answered\n"
            "                         (or, for wait, appeared) within S seconds (default %g)\n"
            "On the host, services are found under $QUENVAR_ROOT/dev/binder.\n"
            "Exit status: 0 done, 1 the service cannot be reached, the call failed or answered\n"
            "a negative result or nothing in time, or the output could not be written, 2 wrong\n"
            "use.\n",
            kServiceName, kServiceName, kServiceName, kDefaultTimeoutSec);
}

// A wrong command line: says what was wrong, then how to use the tool.
int usageError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Returns kExitUsage so that callers can write "return usageError(...)". writeArgs drops the value
// and reports false, which call turns into the same status.
int usageError(const char* fmt, ...) {
    fprintf(stderr, "quenvarctl: ");
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fprintf(stderr, "\n");
    usage(stderr);
    return kExitUsage;
}

// The whole text is one decimal integer within [min, max].
bool parseInteger(const char* text, long long min, long long max, long long* out) {
    if (*text == '\0') return false;
    // strtoll reports overflow only through errno, which it leaves untouched on success, so it has
    // to be cleared first.
    errno = 0;
    char* end = nullptr;
    const long long v = strtoll(text, &end, 10);
    // On overflow strtoll clamps to LLONG_MIN or LLONG_MAX, which the range test would accept for
    // an i64, so errno is needed as well. *end catches trailing text: "12x" stops at 'x' and
    // fails. *out is written only on success.
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

bool parseInt32(const char* text, int32_t* out) {
    long long v = 0;
    if (!parseInteger(text, INT32_MIN, INT32_MAX, &v)) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

bool parseDouble(const char* text, double* out) {
    if (*text == '\0') return false;
    errno = 0;
    char* end = nullptr;
    const double v = strtod(text, &end);
    // strtod accepts "inf" and "nan", which isfinite turns away. Callers can therefore compare the
    // result against limits without a NaN slipping through.
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// The named codes come first because some of them share a number with an errno whose text would
// mislead: DEAD_OBJECT, for one, is -EPIPE.
std::string statusText(status_t status) {
    switch (status) {
        case DEAD_OBJECT:
            return "the service went away";
        case FAILED_TRANSACTION:
            return "transaction failed";
        case UNKNOWN_TRANSACTION:
            return "unknown transaction";
        case BAD_TYPE:
            return "bad type";
        case NOT_ENOUGH_DATA:
            return "not enough data";
        default:
            // Other platform statuses are negated errno values, so small negatives go to strerror.
            // The lower bound keeps out the codes near INT32_MIN, which are no errno; INT32_MIN
            // itself could not even be negated.
            return status < 0 && status > -4096 ? strerror(-status) : "error";
    }
}

// Asks the service for its interface name, which makes a real round trip to it. An empty string
// stands for failure, and findService and waitForService take it to mean that the service does not
// answer.
String16 descriptorOf(const sp<IBinder>& service) {
    Parcel data;
    Parcel reply;
    if (service->transact(IBinder::INTERFACE_TRANSACTION, data, &reply) != NO_ERROR) {
        return String16();
    }
    return reply.readString16();
}

// The service and its interface descriptor, or null after saying why on stderr.
sp<IBinder> findService(String16* descriptor) {
    sp<IBinder> service = defaultServiceManager()->checkService(String16(kServiceName));
    if (service != nullptr) *descriptor = descriptorOf(service);
    // A registered service that fails the interface query is reported just like a missing one.
    // *descriptor is meaningful only when the returned pointer is not null.
    if (service == nullptr || descriptor->size() == 0) {
        fprintf(stderr, "quenvarctl: Service %s does not exist (looked in %s)\n", kServiceName,
                serviceFolder().c_str());
        return nullptr;
    }
    return service;
}

// Calls one method; on success the reply is positioned after the status. Prints the failure as
// "WHAT: ..." and returns false.
bool callMethod(const char* what, uint32_t code, const std::function<void(Parcel&)>& args,
                Parcel* reply, int* exitCode) {
    String16 descriptor;
    sp<IBinder> service = findService(&descriptor);
    if (service == nullptr) {
        *exitCode = kExitFailed;
        return false;
    }
    Parcel data;
    // The token comes before any argument, as the receiving side reads it first to check the
    // interface. It uses the descriptor the service itself reported, so the tool holds no copy of
    // the interface name.
    data.writeInterfaceToken(descriptor);
    // An empty function means the method takes no arguments; startOrStop passes nullptr for this.
    if (args) args(data);
    const status_t err = service->transact(code, data, reply);
    // Failure has two layers. This one is the transport's, where the call did not complete; the
    // status read from the reply below tells whether the method itself raised an exception.
    if (err != NO_ERROR) {
        fprintf(stderr, "%s: call failed: %s (%d)\n", what, statusText(err).c_str(), err);
        *exitCode = kExitFailed;
        return false;
    }
    binder::Status status;
    // Consumes the status at the head of the reply, so that the caller's next read gets the
    // method's return value.
    const status_t read = status.readFromParcel(*reply);
    if (read != NO_ERROR || !status.isOk()) {
        fprintf(stderr, "%s: %s\n", what,
                read != NO_ERROR ? "unreadable reply" : status.toString8().string());
        *exitCode = kExitFailed;
        return false;
    }
    return true;
}

int startOrStop(bool start) {
    const char* what = start ? "start" : "stop";
    Parcel reply;
    int exitCode = kExitOk;
    // A good status is the whole answer here: nothing further is read from the reply.
    if (!callMethod(what, start ? kStartCast : kStopCast, nullptr, &reply, &exitCode)) {
        return exitCode;
    }
    printf("%s: %s\n", what, start ? "casting started" : "casting stopped");
    return kExitOk;
}

int source(int32_t sourceIn) {
    Parcel reply;
    int exitCode = kExitOk;
    // The longest text, "source -2147483648", takes 19 bytes with its terminator.
    char what[32];
    snprintf(what, sizeof(what), "source %d", sourceIn);
    if (!callMethod(
                what, kSetSourceIn, [&](Parcel& data) { data.writeInt32(sourceIn); }, &reply,
                &exitCode)) {
        return exitCode;
    }
    int32_t result = 0;
    // A reply that ends after its status is reported as a failure, so a missing value is not
    // mistaken for result 0, which means success.
    if (reply.readInt32(&result) != NO_ERROR) {
        fprintf(stderr, "%s: the reply carries no result\n", what);
        return kExitFailed;
    }
    if (result == 0) {
        printf("%s: active on the board\n", what);
        return kExitOk;
    }
    // -2 gets its own wording, but like other negative results it leads to exit status 1.
    if (result == -2) {
        printf("%s: not confirmed by the board (-2)\n", what);
    } else {
        printf("%s: failed (%d)\n", what, result);
    }
    return result < 0 ? kExitFailed : kExitOk;
}

// As dumpsys does: the service writes into a pipe that this side copies to stdout.
int dump(int argc, char** argv, int first) {
    String16 descriptor;
    sp<IBinder> service = findService(&descriptor);
    if (service == nullptr) return kExitFailed;
    Vector<String16> args;
    // The words after the command go to the service unchanged, so "dump -a x" passes "-a" and "x".
    for (int i = first; i < argc; ++i) args.add(String16(argv[i]));
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fprintf(stderr, "dump: %s\n", strerror(errno));
        return kExitFailed;
    }
    status_t err = NO_ERROR;
    std::thread caller([&] {
        err = service->dump(fds[1], args);
        // The reading loop ends at end of file, which comes only once the write ends are closed.
        // Without this close the loop would wait forever.
        close(fds[1]);
    });
    // All of the dump is read even when stdout fails, so the service's write never waits on us.
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // After a write error the data is read and dropped; finishOutput later finds the error
        // flag and turns it into exit status 1.
        if (!ferror(stdout)) fwrite(buf, 1, static_cast<size_t>(n), stdout);
    }
    // err is written by the other thread, so it may be read only after the join. fds and args are
    // captured by reference and must outlive the thread too.
    caller.join();
    close(fds[0]);
    if (err != NO_ERROR) {
        fprintf(stderr, "dump: call failed: %s (%d)\n", statusText(err).c_str(), err);
        return kExitFailed;
    }
    return kExitOk;
}

// Writes the arguments after the interface token; false (after saying why) when one is wrong.
bool writeArgs(Parcel& data, int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) {
        const std::string kind = argv[i];
        if (kind == "null") {
            data.writeStrongBinder(nullptr);
            continue;
        }
        // These types are recognised only to give a clearer message than "unknown argument type".
        if (kind == "fd" || kind == "nfd" || kind == "afd") {
            usageError("call: '%s' arguments are not supported", kind.c_str());
            return false;
        }
        if (kind != "i32" && kind != "i64" && kind != "f" && kind != "d" && kind != "s16") {
            usageError("call: unknown argument type '%s'", kind.c_str());
            return false;
        }
        // Checked after the type, so a misspelt last word is reported as an unknown type and not
        // as a missing value.
        if (i + 1 >= argc) {
            usageError("call: no value given for '%s'", kind.c_str());
            return false;
        }
        // Steps onto the value; the loop's own increment then moves past it to the next type.
        const char* value = argv[++i];
        long long integer = 0;
        double real = 0;
        bool ok = true;
        if (kind == "i32") {
            ok = parseInteger(value, INT32_MIN, INT32_MAX, &integer);
            if (ok) data.writeInt32(static_cast<int32_t>(integer));
        } else if (kind == "i64") {
            // The limits are those of the type itself, so overflow is caught by the errno test in
            // parseInteger.
            ok = parseInteger(value, LLONG_MIN, LLONG_MAX, &integer);
            if (ok) data.writeInt64(integer);
        } else if (kind == "f") {
            // The bound is the largest finite float. A double beyond it has no defined conversion
            // to float, so the test must come before the cast.
            ok = parseDouble(value, &real) && std::fabs(real) <= 3.4028234663852886e38;
            if (ok) data.writeFloat(static_cast<float>(real));
        } else if (kind == "d") {
            ok = parseDouble(value, &real);
            if (ok) data.writeDouble(real);
        } else {
            // Any text is a valid string, the empty one included, so ok stays true.
            data.writeString16(String16(value));
        }
        if (!ok) {
            usageError("call: '%s' is not a valid %s value", value, kind.c_str());
            return false;
        }
    }
    return true;
}

// The raw exchange, printed as the platform's service tool prints it.
int call(uint32_t code, int argc, char** argv, int first) {
    // The command line is checked before the service is looked for.
    Parcel scratch;
    // The scratch parcel is thrown away; this pass only validates. A bad argument thus gives exit
    // status 2 even when the service is down.
    if (!writeArgs(scratch, argc, argv, first)) return kExitUsage;
    String16 descriptor;
    sp<IBinder> service = findService(&descriptor);
    if (service == nullptr) return kExitFailed;
    Parcel data;
    // The token has to precede the arguments and its descriptor is known only after the lookup, so
    // the arguments are written a second time into a fresh parcel.
    data.writeInterfaceToken(descriptor);
    if (!writeArgs(data, argc, argv, first)) return kExitUsage;
    Parcel reply;
    const status_t err = service->transact(code, data, &reply);
    // Printed whatever the outcome, with the reply untouched: a status header at its start shows
    // up in the dump. The exit status follows the transport result alone, so an exception carried
    // inside the reply still exits 0.
    printf("Result: %s\n", parcel_to_string(reply).c_str());
    return err == NO_ERROR ? kExitOk : kExitFailed;
}

int list() {
    sp<IServiceManager> sm = defaultServiceManager();
    Vector<String16> names = sm->listServices();
    printf("Found %zu services:\n", names.size());
    // The note goes to stderr, leaving only the count line on stdout. An empty list still counts
    // as done.
    if (names.empty()) fprintf(stderr, "quenvarctl: no services in %s\n", serviceFolder().c_str());
    for (size_t i = 0; i < names.size(); ++i) {
        sp<IBinder> service = sm->checkService(names[i]);
        // A service can disappear between the listing and this lookup; it is then shown with empty
        // brackets.
        const String16 descriptor = service != nullptr ? descriptorOf(service) : String16();
        printf("%zu\t%s: [%s]\n", i, String8(names[i]).string(), String8(descriptor).string());
    }
    return kExitOk;
}

// Until the service is registered and answers its interface query; the timeout ends a wait
// that is never answered.
int waitForService() {
    for (;;) {
        sp<IBinder> service = defaultServiceManager()->checkService(String16(kServiceName));
        // Being registered is not enough: the service must also answer with a non-empty
        // descriptor, the same condition findService sets, before it counts as ready.
        if (service != nullptr && descriptorOf(service).size() > 0) break;
        usleep(kWaitPollUs);
    }
    printf("%s: ready\n", kServiceName);
    return kExitOk;
}

// The answer is in the printed text only. The exit status is 0 for "not found" as well, so a
// script has to read the line.
int check(const char* name) {
    sp<IBinder> service = defaultServiceManager()->checkService(String16(name));
    printf("Service %s:%s\n", name, service == nullptr ? " not found" : " found");
    return kExitOk;
}

// Relies on main having checked the command, its word count and `number`. The last argument of
// dump and call is the index of their first own word: 2 for dump, 3 for call, whose argv[2] is the
// code.
int run(const std::string& cmd, int32_t number, int argc, char** argv) {
    if (cmd == "start") return startOrStop(true);
    if (cmd == "stop") return startOrStop(false);
    if (cmd == "source") return source(number);
    if (cmd == "dump") return dump(argc, argv, 2);
    if (cmd == "call") return call(static_cast<uint32_t>(number), argc, argv, 3);
    if (cmd == "list") return list();
    if (cmd == "wait") return waitForService();
    // The only command left is check, and main has made sure that argv[2] exists.
    return check(argv[2]);
}

// What was printed must have reached stdout: a full disk or a closed pipe is a failure.
int finishOutput(int status) {
    // stdout may be buffered, so a write error can stay hidden until this flush; ferror also
    // catches one from an earlier write. Either replaces the command's own status with 1.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "quenvarctl: cannot write the output: %s\n", strerror(errno));
        return kExitFailed;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    double timeout = kDefaultTimeoutSec;
    // Options come before the command; what follows it (dump's arguments, say) is its own.
    static const option opts[] = {{"timeout", required_argument, nullptr, 't'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    // The leading '+' stops parsing at the first word that is no option, so "dump --help" reaches
    // the service. The ':' makes a missing value return ':' instead of '?' and silences getopt's
    // own messages.
    for (int c; (c = getopt_long(argc, argv, "+:ht:", opts, nullptr)) != -1;) {
        switch (c) {
            case 't':
                // Zero is refused because a zero timer value would mean no deadline at all.
                if (!parseDouble(optarg, &timeout) || timeout <= 0 || timeout > kMaxTimeoutSec) {
                    return usageError("--timeout needs a number of seconds");
                }
                break;
            case 'h':
                usage(stdout);
                return finishOutput(kExitOk);
            case ':':
                return usageError("%s needs a number of seconds", argv[optind - 1]);
            default:
                return usageError("unrecognized option '%s'", argv[optind - 1]);
        }
    }
    // Drops the options by moving the program name to just before the command. For "quenvarctl
    // --timeout 5 source 1" optind is 3, so argv moves up by 2 and argc falls from 5 to 3, leaving
    // "source" in argv[1] and "1" in argv[2]. Without options nothing moves.
    argv[optind - 1] = argv[0];
    argv += optind - 1;
    argc -= optind - 1;
    if (argc < 2) return usageError("no command given");
    const std::string cmd = argv[1];
    // The dashed forms get here only after a "--", which ends option parsing; otherwise the loop
    // above has handled them.
    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
        usage(stdout);
        return finishOutput(kExitOk);
    }
    const int extra = argc - 2;  // words after the command
    if (cmd == "start" || cmd == "stop" || cmd == "list" || cmd == "wait") {
        if (extra != 0) return usageError("%s takes no arguments", cmd.c_str());
    } else if (cmd == "source") {
        if (extra != 1) return usageError("source takes one number, the input source");
    } else if (cmd == "check") {
        if (extra != 1) return usageError("check takes one service name");
    } else if (cmd == "call") {
        if (extra < 1) return usageError("call needs a transaction code");
    } else if (cmd != "dump") {
        return usageError("Unknown command %s", cmd.c_str());
    }

    int32_t number = 0;
    if (cmd == "source" && !parseInt32(argv[2], &number)) {
        return usageError("source: '%s' is not a whole number", argv[2]);
    }
    // Negative codes are refused, so the cast to uint32_t in run keeps the value.
    if (cmd == "call" && (!parseInt32(argv[2], &number) || number < 0)) {
        return usageError("call: '%s' is not a transaction code", argv[2]);
    }

    // Armed once the command line is known to be good and before the first contact with binder, so
    // setup, lookup and call share one deadline.
    armTimeout(timeout, cmd == "wait");
    sp<ProcessState> proc = ProcessState::self();
    return finishOutput(run(cmd, number, argc, argv));
}
