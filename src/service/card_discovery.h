#pragma once

#include <functional>

// Number of the first of the ALSA cards 0 to 5 whose id starts with the board's card id, or -1.
int probe_capture_card();

// Probes until the board's card is found, logging "Can not find capture card" and calling
// waitBeforeRetry after each pass that finds none; returns the card number. Gives up with -1 when
// waitBeforeRetry returns false.
int discover_capture_card(const std::function<bool()>& waitBeforeRetry);
