#define LOG_TAG "quenvar"
#include "service/card_discovery.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <utils/Log.h>

#include "platform/paths.h"

namespace {

constexpr const char* kBoardCardId = "rockchiptevradu";
constexpr size_t kBoardCardIdLen = 15;
constexpr int kCardsProbed = 6;

}  // namespace

int probe_capture_card() {
    char path[32];
    char id[32];
    memset(id, 0, sizeof(id));
    for (int card = 0; card < kCardsProbed; ++card) {
        memset(path, 0, sizeof(path));
        snprintf(path, sizeof(path), "/proc/asound/card%d/%s", card, "id");
        const int fd = open(resolve_path(path).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const ssize_t n = read(fd, id, sizeof(id) - 1);
        close(fd);
        if (n <= 0) continue;
        id[n] = '\0';
        // Only the prefix counts: the id file ends in a newline, and longer ids still match.
        if (strncmp(id, kBoardCardId, kBoardCardIdLen) == 0) return card;
    }
    return -1;
}

int discover_capture_card(const std::function<bool()>& waitBeforeRetry) {
    for (;;) {
        const int card = probe_capture_card();
        if (card >= 0) return card;
        ALOGD("Can not find capture card");
        if (!waitBeforeRetry()) return -1;
    }
}
