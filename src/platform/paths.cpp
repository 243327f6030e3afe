#define LOG_TAG "paths"
#include "platform/paths.h"

#include <utils/Log.h>

#ifndef __ANDROID__
#include <cstdlib>
#endif

// The only place that knows about the host: there every fixed path lives under $QUENVAR_ROOT.
std::string resolve_path(const char* fixed) {
#ifdef __ANDROID__
    return fixed;
#else
    const char* root = std::getenv("QUENVAR_ROOT");
    std::string path = (root != nullptr && *root != '\0') ? root : "/";
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path == "/") return fixed;
    return path + fixed;
#endif
}

std::string host_root() {
#ifdef __ANDROID__
    return std::string();
#else
    const char* root = std::getenv("QUENVAR_ROOT");
    return (root != nullptr && *root != '\0') ? root : "/";
#endif
}
