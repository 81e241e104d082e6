/* Raises each kind of fault Wine's 32-bit handlers tell apart by the trap
 * number in the signal context, and compares the number each handler is given
 * with the one a native kernel gives: a page fault, a general protection
 * fault, an invalid opcode, a breakpoint, a single step and an integer
 * division by zero. One line a fault; exit status 0 when every number is the
 * native one, 1 otherwise.
 *
 * scripts/win32-namespace.sh runs it under qemu without and then with
 * qemu_trapno_shim preloaded: without, it tells whether qemu still needs the
 * shim; with, whether the shim gives Wine what a kernel would. */
#define _GNU_SOURCE
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <ucontext.h>

static sigjmp_buf resume;
static volatile int seenTrap;
static volatile int seenCode;
static volatile int seenSignal;

static void onFault(int sig, siginfo_t *info, void *context) {
  ucontext_t *uc = context;
  seenSignal = sig;
  seenCode = info->si_code;
  seenTrap = (int)uc->uc_mcontext.gregs[REG_TRAPNO];
  if (sig == SIGTRAP) {
    /* A breakpoint resumes after itself; a single step stops stepping. */
    uc->uc_mcontext.gregs[REG_EFL] &= ~0x100;
    return;
  }
  siglongjmp(resume, 1);
}

static volatile int zero;

static void pageFault(void) { *(volatile int *)(unsigned long)zero = 1; }
static void generalProtection(void) { __asm__ volatile("hlt"); }
static void invalidOpcode(void) { __asm__ volatile("ud2"); }
static void breakpoint(void) { __asm__ volatile("int3"); }
static void singleStep(void) {
  __asm__ volatile("pushf\n\torl $0x100, (%%esp)\n\tpopf\n\tnop\n\tnop" ::: "memory", "cc");
}
static void divideByZero(void) {
  volatile int n = 1;
  n = n / zero;
}

struct Case {
  const char *name;
  void (*raise)(void);
  int signal;
  int trap;
};

int main(void) {
  static const struct Case cases[] = {
      {"page fault", pageFault, SIGSEGV, 14},
      {"general protection fault", generalProtection, SIGSEGV, 13},
      {"invalid opcode", invalidOpcode, SIGILL, 6},
      {"breakpoint", breakpoint, SIGTRAP, 3},
      {"single step", singleStep, SIGTRAP, 1},
      {"integer division by zero", divideByZero, SIGFPE, 0},
  };
  struct sigaction act;
  memset(&act, 0, sizeof act);
  act.sa_sigaction = onFault;
  act.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&act.sa_mask);
  const int signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGFPE};
  for (unsigned i = 0; i < sizeof signals / sizeof signals[0]; ++i) {
    if (sigaction(signals[i], &act, NULL) != 0) {
      perror("qemu_trapno_check: sigaction");
      return 2;
    }
  }
  /* The handler reported back must be the program's own. */
  struct sigaction current;
  if (sigaction(SIGSEGV, NULL, &current) != 0 || current.sa_sigaction != onFault) {
    printf("sigaction reports another handler than the one installed\n");
    return 1;
  }
  int wrong = 0;
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct Case *c = &cases[i];
    seenSignal = 0;
    seenTrap = -2;
    seenCode = 0;
    if (sigsetjmp(resume, 1) == 0) c->raise();
    int right = seenSignal == c->signal && seenTrap == c->trap;
    printf("%-26s signal %2d si_code %3d trap %2d (a kernel gives %d): %s\n", c->name, seenSignal, seenCode,
           seenTrap, c->trap, right ? "right" : "WRONG");
    wrong += !right;
  }
  return wrong == 0 ? 0 : 1;
}
