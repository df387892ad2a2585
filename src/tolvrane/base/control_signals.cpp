/*
 * Blocks and unblocks the same two signals, SIGHUP and SIGUSR1, through one helper; only the
 * calling thread's mask changes, which threads created later inherit.
 */
#include "tolvrane/base/control_signals.hpp"

#include <pthread.h>

#include <csignal>

namespace tolvrane {

namespace {

void maskControlSignals(int how) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    ::pthread_sigmask(how, &signals, nullptr);
}

}  // namespace

void holdControlSignals() { maskControlSignals(SIG_BLOCK); }

void releaseControlSignals() { maskControlSignals(SIG_UNBLOCK); }

}  // namespace tolvrane
