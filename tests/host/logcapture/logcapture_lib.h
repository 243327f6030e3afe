/*
 * Declares the two logging functions that the capture test calls in other libraries.
 */
#pragma once

void logcapture_lib_log(int value);
void logcapture_shared_log(int value);
