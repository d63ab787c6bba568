/*
 * filecrane_textread.cpp: read_csv, read_json_file and the read_parquet
 * framing probe: local server files inside filecrane.allowed_paths, one
 * jsonb row per line.
 *
 * A line is read whole however long it is (never split into two rows), every
 * value is checked to be valid in the database encoding, and the open file
 * belongs to the call's multi-call memory context: a query that stops
 * reading early (LIMIT) closes it when that context goes away.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "mb/pg_wchar.h"
#include "utils/builtins.h"
#include "utils/fmgrprotos.h"
#include "utils/jsonb.h"
#include "utils/memutils.h"
}

#include "norvane/common.h"

#include "pq_internal.h"

namespace {

/* Longest line a reader accepts: one jsonb value must fit in memory. */
constexpr size_t MAX_LINE = MaxAllocSize / 2;

// Lives in the multi-call context together with its callback record, because the server keeps a
// pointer to cb and not a copy. A non-null fp means the stream is open; both closing functions set
// it to NULL, so whichever runs second does nothing.
struct OpenFile
{
    FILE       *fp;
    char       *path;
    MemoryContextCallback cb;
};

// Runs when the owning memory context is reset or deleted, which also covers a query that ends in
// an error.
void
close_on_reset(void *arg)
{
    OpenFile   *f = (OpenFile *) arg;

    if (f->fp)
        fclose(f->fp);
    f->fp = NULL;
}

// Closes early, once a reader has what it needs. Clearing fp turns the later context callback into
// a no-op and tells subsequent calls that there is nothing left to read.
void
finish(OpenFile *f)
{
    if (f->fp)
        fclose(f->fp);
    f->fp = NULL;
}

// Returns an open stream or raises an error, so callers need no NULL check. The name is checked
// before the open and the descriptor after it, so a path that changes in between is still judged
// by what was opened.
OpenFile *
open_checked(FuncCallContext *fc, const char *path, const char *mode)
{
    pq_check_read_privilege("server files");
    if (!parquet_validate_path(path))
        ereport(ERROR,
                (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                 errmsg("file path \"%s\" is not in allowed directories", path),
                 errhint("Set filecrane.allowed_paths to allow this directory.")));

    OpenFile   *f = (OpenFile *) MemoryContextAllocZero(fc->multi_call_memory_ctx, sizeof(OpenFile));

    // read_line names the file in errors raised on later calls, so the path has to last as long as
    // the stream.
    f->path = MemoryContextStrdup(fc->multi_call_memory_ctx, path);
    f->cb.func = close_on_reset;
    f->cb.arg = f;
    /* opened without following a link, then the opened file is judged */
    int         fd = open(pq_local_open_name(path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);

    if (fd < 0)
        ereport(ERROR,
                (errcode_for_file_access(),
                 errmsg("could not open file \"%s\": %m", path)));
    if (!pq_opened_file_allowed(fd))
    {
        // The reset callback is not registered yet, so the descriptor must be closed by hand
        // before the error leaves this function.
        close(fd);
        ereport(ERROR,
                (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                 errmsg("file path \"%s\" is not in allowed directories", path),
                 errhint("Set filecrane.allowed_paths to allow this directory.")));
    }
    (void) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // O_NONBLOCK kept open() from waiting on something like a FIFO; it is cleared by now so that
    // reads block normally. Once fdopen succeeds, fclose also closes the descriptor.
    f->fp = fdopen(fd, mode);
    if (f->fp == NULL)
    {
        // close() may overwrite errno, which %m in the message below still needs.
        int         save_errno = errno;

        close(fd);
        errno = save_errno;
        ereport(ERROR,
                (errcode_for_file_access(),
                 errmsg("could not open file \"%s\": %m", path)));
    }
    MemoryContextRegisterResetCallback(fc->multi_call_memory_ctx, &f->cb);
    return f;
}

/* The next line without its line feed into buf; false at end of file. */
bool
read_line(OpenFile *f, StringInfo buf)
{
    // An int, so that a 0xFF byte stays distinct from EOF.
    int         c;

    resetStringInfo(buf);
    while ((c = getc(f->fp)) != EOF)
    {
        if (c == '\n')
            return true;
        // The line feed is tested first, so a line of exactly MAX_LINE bytes still passes; one
        // more byte raises the error.
        if ((size_t) buf->len >= MAX_LINE)
            ereport(ERROR,
                    (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                     errmsg("line in file \"%s\" is too long", f->path)));
        appendStringInfoCharMacro(buf, (char) c);
    }
    // getc returns EOF for a failed read as well. Without this test an I/O error would look like a
    // normal end and silently drop the remaining rows.
    if (ferror(f->fp))
        ereport(ERROR,
                (errcode_for_file_access(),
                 errmsg("could not read file \"%s\": %m", f->path)));
    // A last line without a line feed still counts if it has content. "a\n\nb" gives "a", "" and
    // "b", then false; "a\n" gives "a", then false.
    return buf->len > 0;
}

// Raises an error on invalid bytes, zero bytes included. Callers rely on it before treating the
// line as a C string, which a zero byte would cut short.
void
check_encoding(const char *s, int len)
{
    (void) pg_verifymbstr(s, len, false);
}

// Kept in user_fctx between calls. headers stays NULL until a header line or the first data row
// supplies names, and ncols is its length.
struct CsvReaderState
{
    OpenFile   *file;
    char      **headers;
    int         ncols;
    char        delimiter;
    bool        has_header;
    StringInfoData line;
};

// Splits one line into palloc'd strings in the current memory context, so the caller's context
// decides how long they live. The result has at least one field: an empty line gives a single
// empty string. For example, a,"x ""y"", z", gives three fields: a, then x "y", z, then an empty
// one.
int
parse_csv_line(StringInfo line, char delimiter, char ***fields_out)
{
    int         cap = 16;
    int         n = 0;
    char      **fields = (char **) palloc(sizeof(char *) * cap);
    StringInfoData cur;
    bool        inq = false;
    int         len = line->len;

    while (len > 0 && (line->data[len - 1] == '\r' || line->data[len - 1] == '\n'))
        len--;
    initStringInfo(&cur);
    for (int i = 0; i < len; i++)
    {
        char        ch = line->data[i];

        if (ch == '"')
        {
            // A quote switches quoting on or off wherever it stands, so a"b,c"d is the single
            // field ab,cd. A quote left open takes the rest of the line, without an error.
            if (!inq)
                inq = true;
            else if (i + 1 < len && line->data[i + 1] == '"')
            {
                appendStringInfoChar(&cur, '"');
                i++;
            }
            else
                inq = false;
        }
        else if (ch == delimiter && !inq)
        {
            if (n == cap)
            {
                cap *= 2;
                fields = (char **) repalloc(fields, sizeof(char *) * cap);
            }
            fields[n++] = pstrdup(cur.data);
            resetStringInfo(&cur);
        }
        else
            appendStringInfoChar(&cur, ch);
    }
    // The loop grows the array only before storing, so 16 delimiters leave it exactly full and the
    // field after the last delimiter needs a 17th slot.
    if (n == cap)
    {
        cap *= 2;
        fields = (char **) repalloc(fields, sizeof(char *) * cap);
    }
    fields[n++] = pstrdup(cur.data);
    *fields_out = fields;
    return n;
}

/* Numbers as JSON spells them: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? */
bool
is_json_number(const char *s)
{
    const char *p = s;

    if (*p == '-')
        p++;
    if (*p == '0')
        p++;
    else if (*p >= '1' && *p <= '9')
        while (*p >= '0' && *p <= '9')
            p++;
    else
        return false;
    if (*p == '.')
    {
        p++;
        if (!(*p >= '0' && *p <= '9'))
            return false;
        while (*p >= '0' && *p <= '9')
            p++;
    }
    if (*p == 'e' || *p == 'E')
    {
        p++;
        if (*p == '+' || *p == '-')
            p++;
        if (!(*p >= '0' && *p <= '9'))
            return false;
        while (*p >= '0' && *p <= '9')
            p++;
    }
    // The whole string must match, since it is copied unquoted into JSON. "-0.5e+3" passes; "007",
    // "+5", "1." and "5 " do not and stay strings, which preserves leading zeros.
    return *p == '\0';
}

Datum
jsonb_from_text(const char *s)
{
    return DirectFunctionCall1(jsonb_in, CStringGetDatum(s));
}

} // namespace

extern "C" {

PG_FUNCTION_INFO_V1(read_csv);
PG_FUNCTION_INFO_V1(read_json_file);
PG_FUNCTION_INFO_V1(read_parquet);

Datum
read_csv(PG_FUNCTION_ARGS)
{
    FuncCallContext *fc;
    CsvReaderState *st;

    if (SRF_IS_FIRSTCALL())
    {
        fc = SRF_FIRSTCALL_INIT();
        // A null path gives an empty set and opens nothing.
        if (PG_ARGISNULL(0))
            SRF_RETURN_DONE(fc);

        MemoryContext old = MemoryContextSwitchTo(fc->multi_call_memory_ctx);
        char       *path = text_to_cstring(PG_GETARG_TEXT_PP(0));

        st = (CsvReaderState *) palloc0(sizeof(CsvReaderState));
        st->delimiter = ',';
        if (!PG_ARGISNULL(1))
        {
            char       *d = text_to_cstring(PG_GETARG_TEXT_PP(1));

            // Only the first byte is used; a null or empty argument leaves the comma.
            if (d[0] != '\0')
                st->delimiter = d[0];
        }
        st->has_header = PG_ARGISNULL(2) ? true : PG_GETARG_BOOL(2);
        initStringInfo(&st->line);
        st->file = open_checked(fc, path, "r");
        // The multi-call context is current here, so the header names outlive this call. With an
        // empty file, headers stays NULL and the next read ends the set without a row.
        if (st->has_header && read_line(st->file, &st->line))
        {
            check_encoding(st->line.data, st->line.len);
            st->ncols = parse_csv_line(&st->line, st->delimiter, &st->headers);
        }
        MemoryContextSwitchTo(old);
        fc->user_fctx = st;
    }
    fc = SRF_PERCALL_SETUP();
    st = (CsvReaderState *) fc->user_fctx;
    if (st == NULL || st->file->fp == NULL)
        SRF_RETURN_DONE(fc);

    MemoryContext old = MemoryContextSwitchTo(fc->multi_call_memory_ctx);
    bool        got = read_line(st->file, &st->line);

    MemoryContextSwitchTo(old);
    if (!got)
    {
        finish(st->file);
        SRF_RETURN_DONE(fc);
    }
    check_encoding(st->line.data, st->line.len);

    char      **fields;
    int         nf = parse_csv_line(&st->line, st->delimiter, &fields);

    // Reached when has_header is false. The first data row fixes the column count for the rest of
    // the file: three fields give col1, col2 and col3, and a fourth field in a later row is
    // dropped.
    if (st->headers == NULL)
    {
        old = MemoryContextSwitchTo(fc->multi_call_memory_ctx);
        st->ncols = nf;
        st->headers = (char **) palloc(sizeof(char *) * nf);
        for (int i = 0; i < nf; i++)
            st->headers[i] = psprintf("col%d", i + 1);
        MemoryContextSwitchTo(old);
    }

    StringInfoData js;

    initStringInfo(&js);
    appendStringInfoChar(&js, '{');
    // A short row leaves out its missing keys and a long row loses its extra fields. Under headers
    // a,b,c the row 1,2 becomes {"a": 1, "b": 2}.
    for (int i = 0; i < st->ncols && i < nf; i++)
    {
        if (i > 0)
            appendStringInfoString(&js, ", ");
        norvane::json_escape(&js, st->headers[i]);
        appendStringInfoString(&js, ": ");
        // Quoting is already gone at this point, so a quoted empty field is also null and a quoted
        // "42" is also a number. Only lowercase true and false become booleans.
        if (fields[i][0] == '\0')
            appendStringInfoString(&js, "null");
        else if (is_json_number(fields[i]) || strcmp(fields[i], "true") == 0 ||
                 strcmp(fields[i], "false") == 0)
            appendStringInfoString(&js, fields[i]);
        else
            norvane::json_escape(&js, fields[i]);
    }
    appendStringInfoChar(&js, '}');
    SRF_RETURN_NEXT(fc, jsonb_from_text(js.data));
}

Datum
read_json_file(PG_FUNCTION_ARGS)
{
    FuncCallContext *fc;
    OpenFile   *f;

    if (SRF_IS_FIRSTCALL())
    {
        fc = SRF_FIRSTCALL_INIT();
        MemoryContext old = MemoryContextSwitchTo(fc->multi_call_memory_ctx);
        char       *path = text_to_cstring(PG_GETARG_TEXT_PP(0));

        fc->user_fctx = open_checked(fc, path, "r");
        MemoryContextSwitchTo(old);
    }
    fc = SRF_PERCALL_SETUP();
    f = (OpenFile *) fc->user_fctx;

    StringInfoData line;

    // Allocated in the caller's context for this call; the open stream is the state that carries
    // over between calls.
    initStringInfo(&line);
    /* blank lines return no row, so a file of them never reaches the executor's checks */
    while (f->fp != NULL && read_line(f, &line))
    {
        int         n = line.len;

        CHECK_FOR_INTERRUPTS();

        while (n > 0 && (line.data[n - 1] == ' ' || line.data[n - 1] == '\t' ||
                         line.data[n - 1] == '\r' || line.data[n - 1] == '\n'))
            n--;
        // jsonb_in reads a C string, so the trimmed end must be marked in the data as well as in
        // len. Leading blanks can stay because JSON ignores them.
        line.data[n] = '\0';
        line.len = n;
        if (n == 0)
            continue;
        check_encoding(line.data, line.len);
        SRF_RETURN_NEXT(fc, jsonb_from_text(line.data));
    }
    finish(f);
    SRF_RETURN_DONE(fc);
}

// All file work happens on the first call, which builds a single jsonb value; the per-call part
// just hands it out once.
Datum
read_parquet(PG_FUNCTION_ARGS)
{
    FuncCallContext *fc;

    if (SRF_IS_FIRSTCALL())
    {
        fc = SRF_FIRSTCALL_INIT();
        MemoryContext old = MemoryContextSwitchTo(fc->multi_call_memory_ctx);
        char       *path = text_to_cstring(PG_GETARG_TEXT_PP(0));
        OpenFile   *f = open_checked(fc, path, "rb");
        char        magic[4];
        unsigned char len4[4];
        long        size;

        if (fread(magic, 1, 4, f->fp) != 4 || memcmp(magic, "PAR1", 4) != 0)
            ereport(ERROR,
                    (errcode(ERRCODE_DATA_EXCEPTION),
                     errmsg("file \"%s\" is not a valid Parquet file (missing PAR1 magic)", path)));
        if (fseek(f->fp, 0, SEEK_END) != 0 || (size = ftell(f->fp)) < 0)
            ereport(ERROR,
                    (errcode_for_file_access(),
                     errmsg("could not read file \"%s\": %m", path)));
        // The last eight bytes are the footer length and the closing magic. The size test comes
        // first so that the seek offset cannot go negative.
        if (size < 8 || fseek(f->fp, size - 8, SEEK_SET) != 0 || fread(len4, 1, 4, f->fp) != 4)
            ereport(ERROR,
                    (errcode(ERRCODE_DATA_EXCEPTION),
                     errmsg("could not read Parquet footer length")));
        // Continues from where the length was read, so these are the last four bytes of the file.
        if (fread(magic, 1, 4, f->fp) != 4 || memcmp(magic, "PAR1", 4) != 0)
            ereport(ERROR,
                    (errcode(ERRCODE_DATA_EXCEPTION),
                     errmsg("file \"%s\" has corrupted Parquet footer", path)));
        finish(f);

        // The length is little-endian: bytes 10 02 00 00 in hex give 528. Each byte is widened to
        // uint32 first, so shifting the top one by 24 does not run into an int's sign bit.
        int32       footer = (int32) ((uint32) len4[0] | ((uint32) len4[1] << 8) |
                                      ((uint32) len4[2] << 16) | ((uint32) len4[3] << 24));
        char       *js = psprintf("{\"format\": \"parquet\", \"file_size\": %ld, \"footer_length\": %d, "
                                  "\"status\": \"valid\", \"note\": \"This checks the file's framing only. "
                                  "Use read_parquet_typed() or parquet_schema() to read its data.\"}",
                                  size, footer);

        // Built while the multi-call context is current, so the pointer is still good when the
        // per-call code returns it.
        fc->user_fctx = DatumGetPointer(jsonb_from_text(js));
        fc->max_calls = 1;
        MemoryContextSwitchTo(old);
    }
    fc = SRF_PERCALL_SETUP();
    if (fc->call_cntr < fc->max_calls)
        SRF_RETURN_NEXT(fc, PointerGetDatum(fc->user_fctx));
    SRF_RETURN_DONE(fc);
}

} // extern "C"
