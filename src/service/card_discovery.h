#pragma once

#include <functional>

// Number of the ALSA card among 0 to 5 whose id starts with the board's card id, or -1. Of several
// such cards the first that has the capture device's node is taken, else the first; *other, when
// given, is then another of them (-1 when there is only one).
int probe_capture_card(int* other = nullptr);

// Probes until the board's card is found, logging "Can not find capture card" and calling
// waitBeforeRetry after each pass that finds none; returns the card number. A second card with the
// board's id is logged once, when the card is found. Gives up with -1 when waitBeforeRetry returns
// false.
int discover_capture_card(const std::function<bool()>& waitBeforeRetry);
