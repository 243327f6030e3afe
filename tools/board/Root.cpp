// The root layout: the directories the board serves, the card ids, the property file, and the
// check that a root holds nothing but the board's own files.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/board/BoardImpl.h"

namespace quenvar::board {

// Prepares the directory tree the board serves and writes the small files in it. prepare_root
// settles the root path, then refuses a root that holds foreign entries or that another board is
// serving, and only after both checks deletes leftovers and creates directories and card ids. That
// order matters, because the deletion must not touch someone else's files or a running board's
// nodes. The functions that create or write return 0 or a negative errno. Absolute-looking paths
// such as these are appended to the root.
const char* const kStatePaths[kStateCount] = {
        "/sys/devices/platform/tevra-driver/source_in_state",
        "/sys/devices/platform/tevra-driver/playback_state",
        "/sys/devices/platform/tevra-driver/audio_state",
};

namespace {

// Patterns are relative to the root, without a leading slash. A directory the board creates must
// be listed here together with its parents, or the next start on the same root would be refused.
const char* const kKnownDirs[] = {
        "proc",
        "proc/asound",
        "proc/asound/card[0-9]*",
        "sys",
        "sys/devices",
        "sys/devices/platform",
        "sys/devices/platform/tevra-driver",
        "dev",
        "dev/snd",
        "dev/socket",
        "dev/binder",
        "system",
};
// The build.prop.tmp entry covers a board killed between writing the temporary file and renaming
// it.
const char* const kKnownFiles[] = {
        "proc/asound/card[0-9]*/id",
        "proc/tevra_driver",
        "sys/devices/platform/tevra-driver/source_in_state",
        "sys/devices/platform/tevra-driver/playback_state",
        "sys/devices/platform/tevra-driver/audio_state",
        "dev/snd/pcmC[0-9]*D[0-9]*[cp]",
        "dev/snd/pcmC[0-9]*D[0-9]*[cp].new",  // a node being created when a board was killed
        "dev/socket/*",
        "system/build.prop",
        "system/build.prop.tmp",
};

bool matchesAny(const std::string& rel, const char* const* patterns, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (fnmatch(patterns[i], rel.c_str(), FNM_PATHNAME) == 0) return true;
    return false;
}

// Finds the first entry under dir that the board did not create; "" when there is none.
std::string findForeign(const std::string& root, const std::string& rel) {
    std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR* d = opendir(dir.c_str());
    // A subdirectory that cannot be opened is itself reported as foreign, since its contents
    // cannot be judged.
    if (!d) return rel.empty() ? "" : rel;
    std::string found;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string child = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        // lstat does not follow links, so a symbolic link is judged as a file and the search does
        // not wander out of the root through it.
        if (lstat((root + "/" + child).c_str(), &st) != 0) continue;
        if (child.rfind("dev/binder/", 0) == 0) continue;  // the host binder's own sockets
        if (S_ISDIR(st.st_mode)) {
            if (!matchesAny(child, kKnownDirs, std::size(kKnownDirs))) {
                found = child;
            } else if (child != "dev/binder") {
                found = findForeign(root, child);
            }
        } else if (!matchesAny(child, kKnownFiles, std::size(kKnownFiles))) {
            found = child;
        }
        // Leaves the loop instead of returning, so that the directory is closed on this path too.
        if (!found.empty()) break;
    }
    closedir(d);
    return found;
}

// Leftovers of an earlier run, killed or stopped: card ids and nodes may differ this time. The
// FIFO and the state files stay, so descriptors a client kept open go on working.
void clearLeftovers(const std::string& root) {
    for (int n = 0; n < 100; ++n) {
        std::string dir = root + "/proc/asound/card" + std::to_string(n);
        // The id goes first because rmdir removes only an empty directory. Results are ignored, as
        // most of the hundred numbers normally have no directory.
        unlink((dir + "/id").c_str());
        rmdir(dir.c_str());
    }
    if (DIR* d = opendir((root + "/dev/snd").c_str())) {
        while (dirent* e = readdir(d))
            if (strncmp(e->d_name, "pcm", 3) == 0) unlink((root + "/dev/snd/" + e->d_name).c_str());
        closedir(d);
    }
}

}  // namespace

// The path starts with a slash and is relative to the root: card 2 gives /dev/snd/pcmC2D0c. Its
// form must keep matching kKnownFiles and the "pcm" prefix that clearLeftovers deletes by.
std::string capture_node_path(int card) {
    char rel[64];
    snprintf(rel, sizeof(rel), "/dev/snd/pcmC%dD0c", card);
    return rel;
}

// Creates each prefix in turn: "/a/b" gives an empty prefix, which is skipped, then "/a", then
// "/a/b". An empty path succeeds without creating anything.
int mkdirs(const std::string& path) {
    std::string cur;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        cur = path.substr(0, next);
        pos = next + 1;
        if (cur.empty()) continue;
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
        // EEXIST is also what mkdir reports for a plain file, so the type is checked here. stat
        // follows links, so a link to a directory is accepted.
        struct stat st;
        if (stat(cur.c_str(), &st) != 0) return -errno;
        if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
    }
    return 0;
}

// Writes beside the target and renames over it, so a reader opening the path finds either the old
// content or the complete new one.
int write_file_atomic(const std::string& path, const std::string& content) {
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -errno;
    ssize_t n = write(fd, content.data(), content.size());
    // A short write sets no errno, so it is reported as EIO. The error is saved before close,
    // which could overwrite errno.
    int err = n == static_cast<ssize_t>(content.size()) ? 0 : (n < 0 ? errno : EIO);
    close(fd);
    if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err) unlink(tmp.c_str());
    return -err;
}

int write_card_id(const std::string& root, int card, const std::string& id) {
    std::string dir = root + "/proc/asound/card" + std::to_string(card);
    int e = mkdirs(dir);
    if (!e) e = write_file_atomic(dir + "/id", id + "\n");
    return e;
}

int write_build_prop(const std::string& root, int feature) {
    std::string content = "ro.build.version.sdk=30\nro.product.board=tevra\n";
    // The line is left out altogether for an absent feature, so a reader can tell it from a value
    // of 0.
    if (feature != kFeatureAbsent)
        content += "ro.tevra.feature.quenvar=" + std::to_string(feature) + "\n";
    return write_file_atomic(root + kBuildPropPath, content);
}

// The configured root wins over QUENVAR_ROOT. *rootOut is set even when the call fails, *why only
// when it fails.
int prepare_root(const BoardConfig& cfg, std::string* rootOut, std::string* why) {
    std::string root = cfg.root;
    if (root.empty()) {
        const char* env = getenv("QUENVAR_ROOT");
        if (env) root = env;
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    *rootOut = root;
    // Trailing slashes are already trimmed, so "//" has become "/" and is caught here, before
    // anything is created.
    if (root.empty() || root == "/") {
        *why = "no root directory: give --root or set QUENVAR_ROOT (not /)";
        return -EINVAL;
    }
    int err = mkdirs(root);
    if (err) {
        *why = "cannot create root " + root + ": " + strerror(-err);
        return err;
    }
    if (!cfg.recordDir.empty() && (err = mkdirs(cfg.recordDir)) != 0) {
        *why = "cannot create record directory " + cfg.recordDir + ": " + strerror(-err);
        return err;
    }
    std::string foreign = findForeign(root, "");
    if (!foreign.empty()) {
        *why = "root " + root + " holds a file the board did not create: " + foreign;
        return -EEXIST;
    }
    // A successful connection means a board is listening. This has to come before clearLeftovers,
    // which would delete the nodes that board is serving.
    int probe = hwproto::connectUnix(root + hwproto::kBoardControlPath);
    if (probe >= 0) {
        close(probe);
        *why = "another board is serving " + root;
        return -EADDRINUSE;
    }
    clearLeftovers(root);
    for (const char* dir : {"/proc/asound", "/sys/devices/platform/tevra-driver", "/dev/snd",
                            "/dev/socket", "/system"}) {
        err = mkdirs(root + dir);
        if (err) {
            *why = std::string("cannot create ") + root + dir + ": " + strerror(-err);
            return err;
        }
    }
    for (const auto& c : cfg.otherCards) {
        err = write_card_id(root, c.number, c.id);
        if (err) {
            *why = "cannot write card id: " + std::string(strerror(-err));
            return err;
        }
    }
    return 0;
}

}  // namespace quenvar::board
