#pragma once

namespace tolvrane {

// SIGHUP and SIGUSR1 ask a running proxy to reload and to reopen its log; by
// default either ends the process. `systemctl reload` or a log rotation in the
// first milliseconds after a start must not: they are held from the first line
// of main (threads started meanwhile inherit the hold) and released once their
// handlers are installed, when any that came meanwhile are handled.
void holdControlSignals();
// Releases them on the calling thread, the one that handles them.
void releaseControlSignals();

}  // namespace tolvrane
