#include "sim/board_program/supervisor.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#ifdef QBX_HAVE_EMU
#include "sim/emu/engine.h"
#endif

namespace sim::board_program {
namespace {

// Written by the worker's fault handler, read by the supervisor after the
// worker died: a page both share.
struct SharedSite {
  volatile sig_atomic_t signal;  // the fatal signal the worker took, 0 none
  volatile sig_atomic_t known;
  volatile uint16_t cs;
  volatile uint32_t eip;
};
SharedSite* g_site = nullptr;

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previous[sizeof kFaultSignals / sizeof kFaultSignals[0]];

// In the worker: note where the emulated CPU was, then let the signal take
// its course as it would have (the default ends the worker; a sanitizer's
// handler reports first).
void on_fault(int signo, siginfo_t* info, void*) {
  if (g_site) g_site->signal = signo;
#ifdef QBX_HAVE_EMU
  uint16_t cs = 0;
  uint32_t eip = 0;
  if (g_site && sim::emu::Engine::running_site(&cs, &eip)) {
    g_site->cs = cs;
    g_site->eip = eip;
    g_site->known = 1;
  }
#endif
  for (size_t i = 0; i < sizeof kFaultSignals / sizeof kFaultSignals[0]; ++i)
    if (kFaultSignals[i] == signo) sigaction(signo, &g_previous[i], nullptr);
  // A fault of an instruction comes back when it runs again; a signal sent
  // (kill, abort) is sent again.
  if (info->si_code <= 0) raise(signo);
}

void watch_faults() {
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  sigaltstack(&ss, nullptr);
  for (size_t i = 0; i < sizeof kFaultSignals / sizeof kFaultSignals[0]; ++i) {
    struct sigaction sa {};
    sa.sa_sigaction = on_fault;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigaction(kFaultSignals[i], &sa, &g_previous[i]);
  }
}

// In the supervisor: a stop asked of the board goes to the worker, which
// ends as the board program ends on it.
volatile pid_t g_worker = 0;
volatile sig_atomic_t g_stopping = 0;
void forward(int signo) {
  g_stopping = 1;
  if (g_worker > 0) kill(g_worker, signo);
}

constexpr int kStops[] = {SIGINT, SIGTERM, SIGHUP};
// The board program's own handlers of a stop, which every worker has.
struct sigaction g_own[3];
bool g_own_saved = false;

enum class Side { kWorker, kSupervisor, kNoWorker };

// Forks a worker, `*pid` in the supervisor.
// A stop that comes meanwhile waits, blocked, for the handler it is meant
// for: the worker's own, or the supervisor's, which passes it on.
Side fork_worker(pid_t* pid) {
  std::fflush(stdout);
  std::fflush(stderr);
  g_site->known = 0;
  g_site->signal = 0;
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int s : kStops) sigaddset(&stops, s);
  sigprocmask(SIG_BLOCK, &stops, &before);
  const pid_t parent = getpid();
  pid_t p = fork();
  if (p == 0) {
    g_worker = 0;
    if (g_own_saved)
      for (int i = 0; i < 3; ++i) sigaction(kStops[i], &g_own[i], nullptr);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    // The worker does not outlive the board program.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(128 + SIGTERM);
    watch_faults();
    return Side::kWorker;
  }
  if (p > 0) {
    *pid = p;
    g_worker = p;
    if (!g_own_saved) {
      struct sigaction sa {};
      sa.sa_handler = forward;
      sigemptyset(&sa.sa_mask);
      for (int i = 0; i < 3; ++i) sigaction(kStops[i], &sa, &g_own[i]);
      g_own_saved = true;
    }
    if (g_stopping) kill(p, SIGTERM);  // a stop that came before the worker was there
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return p > 0 ? Side::kSupervisor : Side::kNoWorker;
}

}  // namespace

std::string worker_death_line(int signal, std::optional<std::pair<uint16_t, uint32_t>> cpu_site) {
  std::string line = "stopped: ";
  if (!cpu_site) return line + "the board program's machine failed (signal " + std::to_string(signal) + ")";
  char at[32];
  std::snprintf(at, sizeof at, "%04X:%08X", cpu_site->first, unsigned(cpu_site->second));
  return line + "the CPU emulator failed (signal " + std::to_string(signal) + ") at " + at;
}

std::optional<int> supervise(const SupervisorConfig& config) {
  void* page = mmap(nullptr, sizeof(SharedSite), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return std::nullopt;  // the board runs here, unguarded
  g_site = static_cast<SharedSite*>(page);
  pid_t pid = 0;
  if (fork_worker(&pid) != Side::kSupervisor) return std::nullopt;  // without a worker the board runs here

  auto began = std::chrono::steady_clock::now();
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid, &status, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return 70;
    // A worker that took a fatal signal may still end by an exit of its
    // own (a sanitizer's handler reports it and exits): it died of it.
    if (WIFEXITED(status) && !g_site->signal) return WEXITSTATUS(status);
    if (!WIFEXITED(status) && !WIFSIGNALED(status)) continue;
    const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : int(g_site->signal);
    if (g_stopping) {
      if (config.clean_up) config.clean_up();
      return 128 + sig;
    }
    std::optional<std::pair<uint16_t, uint32_t>> site;
    if (g_site->known) site = std::pair<uint16_t, uint32_t>(g_site->cs, g_site->eip);
    if (config.report) config.report(worker_death_line(sig, site));
    if (!config.power_on_again) {
      if (config.clean_up) config.clean_up();
      return 70;
    }
    // A board that fails at once comes up at most once a second, as a
    // power supply would bring it up.
    std::this_thread::sleep_until(began + std::chrono::seconds(1));
    if (g_stopping) {
      if (config.clean_up) config.clean_up();
      return 128 + SIGTERM;
    }
    began = std::chrono::steady_clock::now();
    if (config.report) config.report("power-on");
    // The fresh worker starts from the state the board had before its
    // first run: a power-on.
    const Side side = fork_worker(&pid);
    if (side == Side::kWorker) return std::nullopt;
    if (side == Side::kNoWorker) {
      if (config.clean_up) config.clean_up();
      return 70;
    }
  }
}

}  // namespace sim::board_program
