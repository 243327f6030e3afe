#define LOG_TAG "quenvar"
#include "service/card_discovery.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <utils/Log.h>

#include "platform/paths.h"
#include "platform/settings.h"

namespace {

constexpr const char* kBoardCardId = "rockchiptevradu";
constexpr size_t kBoardCardIdLen = 15;
constexpr int kCardsProbed = 6;

bool has_board_id(int card) {
    char path[32];
    char id[32];
    memset(id, 0, sizeof(id));
    memset(path, 0, sizeof(path));
    snprintf(path, sizeof(path), "/proc/asound/card%d/%s", card, "id");
    const int fd = open(resolve_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = read(fd, id, sizeof(id) - 1);
    close(fd);
    if (n <= 0) return false;
    id[n] = '\0';
    // Only the prefix counts: the id file ends in a newline, and longer ids still match.
    return strncmp(id, kBoardCardId, kBoardCardIdLen) == 0;
}

// The card's capture node for the capture device, as the capture side opens it.
bool has_capture_device(int card) {
    char node[48];
    snprintf(node, sizeof(node), "/dev/snd/pcmC%dD%dc", card, capture_device);
    return access(resolve_path(node).c_str(), F_OK) == 0;
}

}  // namespace

int probe_capture_card(int* other) {
    int first = -1;
    int withDevice = -1;
    if (other != nullptr) *other = -1;
    for (int card = 0; card < kCardsProbed; ++card) {
        if (!has_board_id(card)) continue;
        if (first < 0) {
            first = card;
        } else if (other != nullptr && *other < 0) {
            *other = card;
        }
        if (withDevice < 0 && has_capture_device(card)) withDevice = card;
    }
    const int chosen = withDevice >= 0 ? withDevice : first;
    // The other match is whichever of the first two was not chosen.
    if (other != nullptr && *other == chosen) *other = first;
    return chosen;
}

int discover_capture_card(const std::function<bool()>& waitBeforeRetry) {
    for (;;) {
        int other = -1;
        const int card = probe_capture_card(&other);
        if (card >= 0) {
            if (other >= 0) {
                ALOGW("card %d also has the board's id; using card %d", other, card);
            }
            return card;
        }
        ALOGD("Can not find capture card");
        if (!waitBeforeRetry()) return -1;
    }
}
