#pragma once
// Threads of the DOS layer's own, which do host work behind the program's back.
#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace dos::detail {

// A thread that starts with every signal blocked, so that signals reach the program's own.
template <typename Body> std::thread thread_without_signals(Body&& body) {
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread thread(std::forward<Body>(body));
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

} // namespace dos::detail
