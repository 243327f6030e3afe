#define LOG_TAG "properties"
#include <cutils/properties.h>
#include <sys/system_properties.h>
#include <utils/Log.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string build_prop_path() {
    const char* root = std::getenv("QUENVAR_ROOT");
    std::string path = (root != nullptr && *root != '\0') ? root : "";
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path + "/system/build.prop";
}

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The value of key in build.prop, read afresh; "" when the file or key is missing (*found tells
// the two apart). Blank lines and '#' comments are skipped; a key given twice takes its last value.
std::string lookup(const char* key, bool* found = nullptr) {
    std::string value;
    if (found != nullptr) *found = false;
    FILE* f = std::fopen(build_prop_path().c_str(), "re");
    if (f == nullptr) return value;
    char* line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, f) >= 0) {
        std::string l = trim(line);
        if (l.empty() || l[0] == '#') continue;
        size_t eq = l.find('=');
        if (eq == std::string::npos) continue;
        if (trim(l.substr(0, eq)) != key) continue;
        value = trim(l.substr(eq + 1));
        if (found != nullptr) *found = true;
    }
    std::free(line);
    std::fclose(f);
    return value;
}

// Parses as the platform does: strtoimax with base 0, trailing characters ignored; no digits, an
// overflow or a value outside [lo, hi] gives def.
intmax_t get_int(const char* key, intmax_t def, intmax_t lo, intmax_t hi) {
    if (key == nullptr) return def;
    std::string value = lookup(key);
    if (value.empty()) return def;
    int savedErrno = errno;
    errno = 0;
    char* end = nullptr;
    intmax_t v = strtoimax(value.c_str(), &end, 0);
    bool ok = end != value.c_str() && errno != ERANGE && v >= lo && v <= hi;
    errno = savedErrno;
    return ok ? v : def;
}

}  // namespace

extern "C" int property_get(const char* key, char* value, const char* default_value) {
    std::string v = key != nullptr ? lookup(key) : std::string();
    if (v.empty() && default_value != nullptr) v = default_value;
    size_t len = std::min(v.size(), static_cast<size_t>(PROPERTY_VALUE_MAX - 1));
    std::memcpy(value, v.data(), len);
    value[len] = '\0';
    return static_cast<int>(len);
}

extern "C" int8_t property_get_bool(const char* key, int8_t default_value) {
    if (key == nullptr) return default_value;
    char buf[PROPERTY_VALUE_MAX];
    property_get(key, buf, "");
    for (const char* yes : {"1", "y", "yes", "true", "on"}) {
        if (std::strcmp(buf, yes) == 0) return 1;
    }
    for (const char* no : {"0", "n", "no", "false", "off"}) {
        if (std::strcmp(buf, no) == 0) return 0;
    }
    return default_value;
}

extern "C" int64_t property_get_int64(const char* key, int64_t default_value) {
    return static_cast<int64_t>(get_int(key, default_value, INT64_MIN, INT64_MAX));
}

extern "C" int32_t property_get_int32(const char* key, int32_t default_value) {
    return static_cast<int32_t>(get_int(key, default_value, INT32_MIN, INT32_MAX));
}

// Stands for a property's entry in the property area; only its address is used.
struct prop_info {};

extern "C" const prop_info* __system_property_find(const char* name) {
    static const prop_info kSet{};
    if (name == nullptr) return nullptr;
    bool found = false;
    lookup(name, &found);
    return found ? &kSet : nullptr;
}

extern "C" int property_set(const char* key, const char* /*value*/) {
    ALOGW("property_set(%s) ignored: no property service on the host", key ? key : "(null)");
    return -1;
}
