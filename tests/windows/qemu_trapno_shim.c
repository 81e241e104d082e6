/* Preloaded into 32-bit Wine when it runs under qemu's user-mode emulator
 * (scripts/win32-namespace.sh): puts back the processor's trap number in the
 * signal frame of a fault, which qemu-user 7.2 leaves at -1.
 *
 * Wine's fault handlers decide by the trap number in the signal context what
 * a SIGSEGV, SIGBUS, SIGFPE, SIGTRAP or SIGILL was: a page fault it expects
 * (guard pages, write watches, memory it commits on first touch), a general
 * protection fault, a breakpoint or a single step, an integer or a
 * floating-point error. At -1 every one of them takes the wrong turn. qemu
 * knows the exception when it raises the signal but has forgotten it by the
 * time it writes the frame; the signal and its si_code still say what it
 * was, so the number is rebuilt from them, as a native kernel numbers them.
 *
 * Every sigaction() for those five signals that installs a handler taking
 * siginfo installs a trampoline instead, which mends the context and then
 * calls the program's handler; sigaction() reports the program's handler back.
 * A trap number already in range is left alone, so on a kernel or a qemu
 * that fills it in the shim changes nothing: scripts/win32-namespace.sh runs
 * qemu_trapno_check without it first and says when qemu gets the numbers
 * right by itself. Then this file, and its use there, can go.
 *
 * Built for i386 (the 32-bit Wine programs) and for x86-64 (LD_PRELOAD names
 * it through ld.so's $LIB, and Wine's 64-bit server would otherwise be told
 * that a 32-bit library cannot be preloaded). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stddef.h>
#include <ucontext.h>

typedef void (*Handler)(int, siginfo_t *, void *);
typedef int (*SigactionFn)(int, const struct sigaction *, struct sigaction *);

/* The program's own handler of each signal the trampoline stands in for.
 * Read by the trampoline in signal context, written by sigaction(): atomic. */
static Handler programHandlers[NSIG];

/* The x86 exception numbers (the processor's vectors) a kernel puts there. */
enum {
  TRAP_DIVIDE = 0,
  TRAP_DEBUG = 1,
  TRAP_BREAKPOINT = 3,
  TRAP_OVERFLOW = 4,
  TRAP_INVALID_OPCODE = 6,
  TRAP_SEGMENT_NOT_PRESENT = 11,
  TRAP_GENERAL_PROTECTION = 13,
  TRAP_PAGE_FAULT = 14,
  TRAP_FPU_ERROR = 16,
  TRAP_ALIGNMENT = 17,
};

/* The trap number a native kernel reports with SIG and CODE, or -1 when the
 * signal was not raised by a fault (sent by a process: si_code <= 0). */
static int trapFor(int sig, int code) {
  if (code <= 0) return -1;
  switch (sig) {
    case SIGSEGV:
      /* SI_KERNEL: a general protection fault (qemu also raises INTO and
       * BOUND this way, which Wine then handles as one). */
      return code == SI_KERNEL ? TRAP_GENERAL_PROTECTION : TRAP_PAGE_FAULT;
    case SIGBUS:
      if (code == BUS_ADRALN) return TRAP_ALIGNMENT;
      return code == SI_KERNEL ? TRAP_SEGMENT_NOT_PRESENT : TRAP_PAGE_FAULT;
    case SIGFPE:
      if (code == FPE_INTDIV) return TRAP_DIVIDE;
      return code == FPE_INTOVF ? TRAP_OVERFLOW : TRAP_FPU_ERROR;
    case SIGTRAP:
      /* int3 is SI_KERNEL; a single step (or a debug register) TRAP_*. */
      return code == SI_KERNEL ? TRAP_BREAKPOINT : TRAP_DEBUG;
    case SIGILL:
      return TRAP_INVALID_OPCODE;
    default:
      return -1;
  }
}

static void trampoline(int sig, siginfo_t *info, void *context) {
  ucontext_t *uc = context;
  if (uc != NULL && info != NULL) {
    greg_t *trapno = &uc->uc_mcontext.gregs[REG_TRAPNO];
    int trap = trapFor(sig, info->si_code);
    if ((*trapno < 0 || *trapno > 31) && trap >= 0) *trapno = trap;
  }
  Handler handler = __atomic_load_n(&programHandlers[sig], __ATOMIC_ACQUIRE);
  if (handler != NULL) handler(sig, info, context);
}

static int mended(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGTRAP || sig == SIGILL;
}

int sigaction(int sig, const struct sigaction *act, struct sigaction *oldact) {
  SigactionFn next = (SigactionFn)dlsym(RTLD_NEXT, "sigaction");
  if (next == NULL || !mended(sig)) return next == NULL ? -1 : next(sig, act, oldact);
  Handler previous = __atomic_load_n(&programHandlers[sig], __ATOMIC_ACQUIRE);
  struct sigaction replaced;
  const struct sigaction *given = act;
  if (act != NULL && (act->sa_flags & SA_SIGINFO) && act->sa_sigaction != NULL &&
      act->sa_handler != SIG_DFL && act->sa_handler != SIG_IGN) {
    __atomic_store_n(&programHandlers[sig], act->sa_sigaction, __ATOMIC_RELEASE);
    replaced = *act;
    replaced.sa_sigaction = trampoline;
    given = &replaced;
  }
  int result = next(sig, given, oldact);
  if (result != 0 && given != act) __atomic_store_n(&programHandlers[sig], previous, __ATOMIC_RELEASE);
  if (result == 0 && oldact != NULL && (oldact->sa_flags & SA_SIGINFO) && oldact->sa_sigaction == trampoline)
    oldact->sa_sigaction = previous;
  return result;
}
