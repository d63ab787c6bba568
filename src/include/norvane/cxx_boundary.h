/*
 * cxx_boundary.h: the one place where C++ meets the server's error handling.
 *
 * The server reports errors by longjmp. A longjmp that crosses a live C++
 * object with a destructor skips that destructor, and a C++ exception that
 * unwinds into server frames is undefined behaviour. Code at the boundary
 * therefore runs C++ work inside norvane_cxx_guard(), which turns any escaping
 * exception into a server error *after* every C++ object is gone.
 *
 * Never call ereport(ERROR) (or anything that can raise) from inside the
 * callable handed to the guard while a C++ object with a destructor is alive.
 */
#pragma once

#include <exception>
#include <new>
#include <cstring>

extern "C" {
#include "postgres.h"
}

namespace norvane {

/*
 * Runs fn() and returns its result. An exception escaping fn is converted to
 * ERROR (out of memory for std::bad_alloc, internal error otherwise) whose
 * message is prefixed with `who`. The message is copied to a plain buffer
 * before the catch block ends so the exception object is destroyed before
 * the server unwinds.
 */
template <typename Fn>
auto cxx_guard(const char *who, Fn &&fn) -> decltype(fn())
{
    char        msg[256];
    bool        oom = false;

    msg[0] = '\0';
    try
    {
        return fn();
    }
    catch (const std::bad_alloc &)
    {
        oom = true;
    }
    catch (const std::exception &e)
    {
        strlcpy(msg, e.what(), sizeof(msg));
    }
    catch (...)
    {
        strlcpy(msg, "unknown C++ exception", sizeof(msg));
    }
    if (oom)
        ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
    ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("%s: %s", who, msg)));
    pg_unreachable();
}

} // namespace norvane
