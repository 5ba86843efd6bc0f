// outside_signals.so, preloaded (LD_PRELOAD) into the Wine processes that the exit code
// recorder runs: a fault signal that another process sends (kill -SEGV) ends the process
// by that signal, as it ends a Linux program. Wine's own handler takes such a signal for a
// fault inside the call the thread is in: the call fails, and the program runs on to an
// end of its own (a Sleep cut short, then exit code 0). Faults of the process itself and
// signals it sends itself still reach Wine's handler. Built for the Linux host.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

namespace {

using SigactionFunction = int (*)(int, const struct sigaction*, struct sigaction*);
using InfoHandler = void (*)(int, siginfo_t*, void*);

// The signals Wine turns into exceptions of the thread they reach.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};

InfoHandler wine_handlers[NSIG];

SigactionFunction RealSigaction() {
  static const auto real = reinterpret_cast<SigactionFunction>(dlsym(RTLD_NEXT, "sigaction"));
  return real;
}

bool IsFaultSignal(int signal) {
  return std::find(std::begin(kFaultSignals), std::end(kFaultSignals), signal) != std::end(kFaultSignals);
}

// kill, sigqueue and tgkill give a code of 0 or below; the kernel's faults a positive one.
bool SentByAnotherProcess(const siginfo_t* info) { return info->si_code <= 0 && info->si_pid != getpid(); }

// The signal's default action, without a core file of the Wine process.
void EndBySignal(int signal) {
  const struct rlimit no_core {};
  setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  RealSigaction()(signal, &default_action, nullptr);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, signal);
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  raise(signal);
}

void Dispatch(int signal, siginfo_t* info, void* context) {
  if (SentByAnotherProcess(info)) EndBySignal(signal);
  wine_handlers[signal](signal, info, context);
}

}  // namespace

extern "C" int sigaction(int signal, const struct sigaction* action, struct sigaction* old_action) {
  if (action == nullptr || !IsFaultSignal(signal) || (action->sa_flags & SA_SIGINFO) == 0) {
    return RealSigaction()(signal, action, old_action);
  }
  wine_handlers[signal] = action->sa_sigaction;
  struct sigaction dispatched = *action;
  dispatched.sa_sigaction = Dispatch;
  return RealSigaction()(signal, &dispatched, old_action);
}
