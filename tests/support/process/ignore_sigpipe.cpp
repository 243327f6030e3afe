#include <signal.h>

namespace {

// The service ignores SIGPIPE from its first line on; so do the test programs that run its code.
// A stage that writes to the board's command FIFO while a test's board shuts down then sees EPIPE
// instead of killing the test.
const bool kSigpipeIgnored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

}  // namespace
