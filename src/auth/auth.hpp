#pragma once

namespace orvo::auth {

// Sets the process-wide development auth flag. Called exactly once at start-up, before the
// listener exists; a second call is a programming error and aborts the process.
void init_dev_mode(bool enabled);

// True only when the flag has been set to true; an unset flag reads as false.
bool dev_mode();

}  // namespace orvo::auth
