// quenvarctl: a client of the service "quenvar", with the platform service tool's call, list and
// check, and shortcuts for the three methods.
#define LOG_TAG "quenvarctl"

#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <utils/Log.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <string>

#include "parcel_print.h"

using namespace android;

namespace {

constexpr const char* kServiceName = "quenvar";
constexpr int kExitUsage = 10;  // what the platform's service tool returns for bad use

void usage(FILE* out) {
    fprintf(out,
            "Usage: quenvarctl COMMAND\n"
            "  start                  start casting (call 1)\n"
            "  stop                   stop casting (call 2)\n"
            "  source N               switch the board's input source to N (call 3 i32 N)\n"
            "  call CODE [ARG...]     send transaction CODE to \"%s\"; ARG is one of\n"
            "                         i32 N, i64 N, f N, d N, s16 STR, null\n"
            "  list                   list the registered services\n"
            "  check NAME             tell whether service NAME is registered\n",
            kServiceName);
}

String16 descriptorOf(const sp<IBinder>& service) {
    Parcel data;
    Parcel reply;
    if (service->transact(IBinder::INTERFACE_TRANSACTION, data, &reply) != NO_ERROR) {
        return String16();
    }
    return reply.readString16();
}

// Writes the arguments after the interface token; false when one cannot be parsed (parsing stops
// there and the call is still made, as the service tool does).
bool writeArgs(Parcel& data, int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) {
        const char* kind = argv[i];
        if (strcmp(kind, "null") == 0) {
            data.writeStrongBinder(nullptr);
            continue;
        }
        const bool known = strcmp(kind, "i32") == 0 || strcmp(kind, "i64") == 0 ||
                           strcmp(kind, "f") == 0 || strcmp(kind, "d") == 0 ||
                           strcmp(kind, "s16") == 0;
        if (!known) {
            if (strcmp(kind, "fd") == 0 || strcmp(kind, "nfd") == 0 || strcmp(kind, "afd") == 0) {
                fprintf(stderr, "quenvarctl: file descriptors cannot be sent on this transport\n");
            } else {
                fprintf(stderr, "quenvarctl: unknown option %s\n", kind);
            }
            return false;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "quenvarctl: no value given for '%s'\n", kind);
            return false;
        }
        const char* value = argv[++i];
        if (strcmp(kind, "i32") == 0) {
            data.writeInt32(atoi(value));
        } else if (strcmp(kind, "i64") == 0) {
            data.writeInt64(atoll(value));
        } else if (strcmp(kind, "f") == 0) {
            data.writeFloat(static_cast<float>(atof(value)));
        } else if (strcmp(kind, "d") == 0) {
            data.writeDouble(atof(value));
        } else {
            data.writeString16(String16(value));
        }
    }
    return true;
}

// Sends one transaction to the service and prints the reply; returns the exit code.
int call(int code, int argc, char** argv, int firstArg) {
    sp<IBinder> service = defaultServiceManager()->checkService(String16(kServiceName));
    const String16 descriptor = service != nullptr ? descriptorOf(service) : String16();
    if (service == nullptr || descriptor.size() == 0) {
        fprintf(stderr, "quenvarctl: Service %s does not exist\n", kServiceName);
        return kExitUsage;
    }
    Parcel data;
    data.writeInterfaceToken(descriptor);
    const bool argsOk = writeArgs(data, argc, argv, firstArg);
    Parcel reply;
    service->transact(static_cast<uint32_t>(code), data, &reply);
    printf("Result: %s\n", parcel_to_string(reply).c_str());
    if (!argsOk) {
        usage(stderr);
        return kExitUsage;
    }
    return 0;
}

int list() {
    sp<IServiceManager> sm = defaultServiceManager();
    Vector<String16> names = sm->listServices();
    printf("Found %zu services:\n", names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        sp<IBinder> service = sm->checkService(names[i]);
        const String16 descriptor = service != nullptr ? descriptorOf(service) : String16();
        printf("%zu\t%s: [%s]\n", i, String8(names[i]).string(), String8(descriptor).string());
    }
    return 0;
}

int check(const char* name) {
    sp<IBinder> service = defaultServiceManager()->checkService(String16(name));
    printf("Service %s:%s\n", name, service == nullptr ? " not found" : " found");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    sp<ProcessState> proc = ProcessState::self();
    if (argc < 2) {
        usage(stdout);
        return 0;
    }
    const std::string cmd = argv[1];
    if (cmd == "start" && argc == 2) return call(1, argc, argv, argc);
    if (cmd == "stop" && argc == 2) return call(2, argc, argv, argc);
    if (cmd == "source" && argc == 3) {
        char* kind = const_cast<char*>("i32");
        char* args[] = {argv[0], kind, argv[2]};
        return call(3, 3, args, 1);
    }
    if (cmd == "call") {
        if (argc < 3) {
            fprintf(stderr, "quenvarctl: No code specified for call\n");
            usage(stderr);
            return kExitUsage;
        }
        return call(atoi(argv[2]), argc, argv, 3);
    }
    if (cmd == "list" && argc == 2) return list();
    if (cmd == "check" && argc == 3) return check(argv[2]);
    if (cmd == "-h" || cmd == "--help") {
        usage(stdout);
        return 0;
    }
    fprintf(stderr, "quenvarctl: Unknown command %s\n", argv[1]);
    usage(stderr);
    return kExitUsage;
}
