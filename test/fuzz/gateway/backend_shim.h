/*
 * backend_shim.h: just enough of the server for one gateway parser to run in
 * a fuzz target, compiled as the server compiles it (no FRONTEND).
 *
 * Allocations are plain malloc blocks with a header, so AddressSanitizer
 * sees every overrun of a palloc'd buffer; each input's blocks are released
 * together, as the request's memory context would be. An ERROR unwinds to
 * the caller of fuzz_catch() through the server's own PG_exception_stack;
 * FATAL or worse from a parser would end the worker for every client and
 * aborts the run.
 */
#pragma once

extern "C" {
#include "postgres.h"
#include "lib/stringinfo.h"
#include "utils/memutils.h"
}

#undef vsnprintf
#undef snprintf
#undef fprintf
#undef printf

#include <stdio.h>
#include <stdlib.h>

/* Releases every block and context allocated since the last call. */
void fuzz_release_all(void);

/*
 * Allocation watch: fuzz_reset_peak() starts a window; the peak of bytes held
 * at once and the largest single block since then, so a target can check
 * that a parser refuses a declared size before it allocates for it.
 */
void fuzz_reset_peak(void);
size_t fuzz_peak_bytes(void);
size_t fuzz_largest_block(void);

/* Message of the last ERROR caught by fuzz_catch, or "". */
const char *fuzz_last_error(void);

/* Stops the run with a message: a property the parser promises is broken. */
[[noreturn]] void fuzz_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

static inline void
fuzz_check(bool cond, const char *what)
{
    if (!cond)
        fuzz_fail("invariant violated: %s", what);
}

/*
 * Runs fn(); false when it raised an ERROR. fn must hold no C++ object with a
 * destructor across the call, as in the server.
 */
template<typename F>
bool
fuzz_catch(F &&fn)
{
    sigjmp_buf  jb;
    sigjmp_buf *save = PG_exception_stack;
    volatile bool ok = false;

    PG_exception_stack = &jb;
    if (sigsetjmp(jb, 0) == 0)
    {
        fn();
        ok = true;
    }
    PG_exception_stack = save;
    error_context_stack = NULL;
    return ok;
}
