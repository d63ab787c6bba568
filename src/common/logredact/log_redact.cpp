/*
 * log_redact.cpp: the emit_log_hook that keeps the suite's secret settings
 * and the vault's secret arguments out of the server log (see
 * norvane/log_redact.h). Every library links its own copy, so the one hook
 * of a process is found through a rendezvous variable. Runs inside error
 * reporting: must never raise an error, only allocate in the current
 * (error) context.
 */
#include "norvane/log_redact.h"

extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "commands/prepare.h"
#include "tcop/tcopprot.h"
#include "utils/plancache.h"
#include "lib/stringinfo.h"
#include "utils/elog.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "access/xact.h"
}

#include <cctype>
#include <cstring>
#include <string_view>

namespace {

/*
 * The registry: a setting whose value is a secret, or a function whose
 * arguments are. A new secret setting is added here by name.
 */
constexpr std::string_view kSecretNames[] = {
    "wirehall.jwt_secret",
    "wirehall.api_token",
    "wirehall.otlp_token",
    "wirehall.storage_s3_secret_access_key",
    "wirehall.storage_s3_session_token",
    "wirehall_jwt_sign",
    "sealkeep.passphrase",
    "sealkeep_store",
    "sealkeep_rotate_key",
    "trailwatch.encryption_key",
    "audit_decrypt_log",
    "idgate_smtp_send",
    "idgate_saml_sign",
    "auth.http_request",
    "auth.hash_password",
    "auth.password_matches",
    "auth.token_hash",
    "auth.verify_access_token",
};

#define MASK "********"
constexpr char kMask[] = MASK;
constexpr char kNotShown[] = "(not shown: it may hold a secret)";

/*
 * A secret setting's value is masked wherever it shows up in a message only
 * from this length on: a shorter value is no secret worth the name, and
 * masking it would blot out ordinary words of every line.
 */
constexpr size_t kMinMaskedValue = 6;

/*
 * Text built inside error reporting, which must raise no error of its own:
 * when memory runs out, or the text would outgrow what a log line can hold,
 * data turns NULL and the caller leaves the field out (no_text).
 */
struct Out
{
    char       *data;
    size_t      len;
    size_t      cap;
};

void
out_init(Out *o, size_t cap)
{
    o->len = 0;
    o->cap = Min(Max(cap, (size_t) 64), (size_t) MaxAllocSize - 1);
    o->data = (char *) MemoryContextAllocExtended(CurrentMemoryContext, o->cap,
                                                  MCXT_ALLOC_NO_OOM);
    if (o->data != NULL)
        o->data[0] = '\0';
}

void
out_put(Out *o, const char *p, size_t n)
{
    if (o->data == NULL)
        return;
    if (n >= (size_t) MaxAllocSize - 1 - o->len)
    {
        o->data = NULL;
        return;
    }
    if (o->len + n + 1 > o->cap)
    {
        size_t      want = Min(Max(o->cap * 2, o->len + n + 1), (size_t) MaxAllocSize - 1);

        o->data = (char *) repalloc_extended(o->data, want, MCXT_ALLOC_NO_OOM);
        if (o->data == NULL)
            return;
        o->cap = want;
    }
    memcpy(o->data + o->len, p, n);
    o->len += n;
    o->data[o->len] = '\0';
}

inline void
out_str(Out *o, const char *s)
{
    out_put(o, s, strlen(s));
}

/* What a field that could not be masked shows: a fixed text, or nothing. */
char *
no_text(void)
{
    char       *t = (char *) MemoryContextAllocExtended(CurrentMemoryContext, sizeof(kNotShown),
                                                        MCXT_ALLOC_NO_OOM);

    if (t != NULL)
        memcpy(t, kNotShown, sizeof(kNotShown));
    return t;
}

/*
 * The values a secret-returning function (the vault's fetch) handed out in
 * the current transaction: masked wherever a line shows one, as a secret
 * setting's value is. At most kMaxHeld, the latest kept.
 */
constexpr int kMaxHeld = 64;

struct RedactState
{
    bool        installed;
    bool        callback_registered;
    int         nheld;          /* values held so far, possibly more than kMaxHeld */
    char       *held[kMaxHeld];
};

RedactState *state = NULL;

emit_log_hook_type prev_emit_log_hook = NULL;

bool
contains_name(const char *text, size_t len)
{
    /* the names' first letters, so a long statement costs a look-up a byte */
    static const auto first = [] {
        struct { bool on[256]; } t = {};

        for (std::string_view name : kSecretNames)
        {
            t.on[(unsigned char) name[0]] = true;
            t.on[(unsigned char) pg_ascii_toupper(name[0])] = true;
        }
        return t;
    }();

    for (size_t i = 0; i < len; i++)
    {
        if (!first.on[(unsigned char) text[i]])
            continue;
        for (std::string_view name : kSecretNames)
            if (i + name.size() <= len && pg_strncasecmp(text + i, name.data(), name.size()) == 0)
                return true;
    }
    return false;
}

bool
is_secret_name(const char *p, size_t n)
{
    for (std::string_view name : kSecretNames)
        if (n == name.size() && pg_strncasecmp(p, name.data(), n) == 0)
            return true;
    return false;
}

/* Whether a quoted name is a secret's name or a part of one ("wirehall"."jwt_secret"). */
bool
part_of_secret_name(const char *p, size_t n)
{
    for (std::string_view name : kSecretNames)
        for (size_t i = 0; n > 0 && i + n <= name.size(); i++)
            if (pg_strncasecmp(name.data() + i, p, n) == 0)
                return true;
    return false;
}

inline bool
is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

inline bool
is_ident_char(char c)
{
    return isalnum((unsigned char) c) || c == '_' || c == '$' || (unsigned char) c >= 0x80;
}

/*
 * Where the comment that starts at text[i] ends, as the server's scanner
 * reads it (a line comment ends at a newline or a carriage return, block
 * comments nest); i itself when none starts there.
 */
size_t
comment_end(const char *text, size_t len, size_t i)
{
    if (i + 1 < len && text[i] == '-' && text[i + 1] == '-')
    {
        while (i < len && text[i] != '\n' && text[i] != '\r')
            i++;
        return i;
    }
    if (i + 1 < len && text[i] == '/' && text[i + 1] == '*')
    {
        int         depth = 0;

        do
        {
            if (i + 1 < len && text[i] == '/' && text[i + 1] == '*')
                depth++, i += 2;
            else if (i + 1 < len && text[i] == '*' && text[i + 1] == '/')
                depth--, i += 2;
            else
                i++;
        } while (i < len && depth > 0);
    }
    return i;
}

/*
 * The dollar-quoted string whose opening tag is the taglen bytes at
 * text[i]: the tag, the mask and the closing tag appended. Returns where
 * the text goes on after it, or len when the string is never closed (the
 * rest is masked with it).
 */
size_t
mask_dollar_quoted(Out *out, const char *text, size_t len, size_t i, size_t taglen)
{
    const char *close = NULL;

    for (size_t k = i + taglen; k + taglen <= len && close == NULL; k++)
        if (strncmp(text + k, text + i, taglen) == 0)
            close = text + k;
    out_put(out, text + i, taglen);
    out_str(out, MASK);
    if (close == NULL)
        return len;
    out_put(out, text + i, taglen);
    return (size_t) (close - text) + taglen;
}

/*
 * Whether a statement sets a role's or a user mapping's password: the word
 * PASSWORD (a keyword, or the option's name), or a stored password hash. Its
 * text may hold the password in any literal form, and the server writes
 * such statements in clear with log_statement and beside their errors.
 */
bool
statement_sets_password(const char *text)
{
    for (const char *p = text; *p != '\0'; p++)
    {
        if (pg_strncasecmp(p, "scram-sha-256$", 14) == 0)
            return true;
        if (pg_strncasecmp(p, "password", 8) == 0 &&
            (p == text || !is_ident_char(p[-1]) ||
             (p - text >= 3 && pg_strncasecmp(p - 3, "ssl", 3) == 0 &&
              (p - 3 == text || !is_ident_char(p[-4])))) &&
            !(isalnum((unsigned char) p[8]) || p[8] == '_' || (unsigned char) p[8] >= 0x80))
            return true;
        /* a connection URI's user:password@ */
        if (strncmp(p, "://", 3) == 0)
        {
            bool        colon = false;

            for (const char *q = p + 3; *q != '\0' && strchr("/?#'\" \t\r\n", *q) == NULL; q++)
            {
                if (*q == ':')
                    colon = true;
                else if (*q == '@' && colon)
                    return true;
            }
        }
    }
    return false;
}

/*
 * Whether only white space and line comments, with a line break among them,
 * lie between two literals: the scanner then reads the second as the first
 * one going on, in the first one's kind (E'...' escapes and all).
 */
bool
continues_literal(const char *text, size_t from, size_t to)
{
    bool        newline = false;

    for (size_t k = from; k < to; k++)
    {
        if (text[k] == '-' && k + 1 < to && text[k + 1] == '-')
        {
            while (k < to && text[k] != '\n' && text[k] != '\r')
                k++;
            if (k == to)
                return false;
            newline = true;
        }
        else if (text[k] == '\n' || text[k] == '\r')
            newline = true;
        else if (!is_space(text[k]))
            return false;
    }
    return newline;
}

/*
 * SQL text with the contents of every literal masked, read as the server's
 * scanner reads it: outside comments and quoted names every quote opens a
 * literal (a typed one such as text'...' too), E'...' takes backslash
 * escapes (and so does a plain literal it goes on into past a line break),
 * and a dollar-quoted body ends only at its own tag. An unterminated
 * literal masks the rest, and so does a plain literal with a backslash:
 * with standard_conforming_strings off, which the statement may have set
 * itself, the backslash escapes and the literal ends elsewhere. NULL when
 * there is no memory.
 */
char *
mask_sql_literals(const char *text, bool comments_too = false)
{
    size_t      len = strlen(text);
    Out         out;
    size_t      i = 0;
    bool        prev_escapes = false;
    size_t      prev_end = 0;

    out_init(&out, len + 1);

    while (i < len)
    {
        char        c = text[i];
        size_t      comment = comment_end(text, len, i);

        if (comment > i && comments_too)
        {
            out_str(&out, text[i] == '-' ? "--" MASK : "/*" MASK "*/");
            i = comment;
            continue;
        }
        if (comment > i)
        {
            out_put(&out, text + i, comment - i);
            i = comment;
            continue;
        }
        if (c == '"')
        {
            size_t      end = i + 1;

            while (end < len && !(text[end] == '"' && (end + 1 >= len || text[end + 1] != '"')))
                end += text[end] == '"' ? 2 : 1;

            bool        closed = end < len;

            end = Min(end + 1, len);
            /* a secret in double quotes (a string, to some) is a name only to SQL */
            if (closed && part_of_secret_name(text + i + 1, end - i - 2))
                out_put(&out, text + i, end - i);
            else
                out_str(&out, "\"" MASK "\"");
            i = end;
            continue;
        }
        if (c == '\'')
        {
            bool        escapes = (i > 0 && (text[i - 1] == 'E' || text[i - 1] == 'e') &&
                                   (i == 1 || !is_ident_char(text[i - 2]))) ||
                (prev_escapes && continues_literal(text, prev_end, i));
            size_t      end = i + 1;

            while (end < len)
            {
                if (escapes && text[end] == '\\')
                    end += 2;
                else if (text[end] == '\\')
                {
                    out_str(&out, "'" MASK);
                    return out.data;
                }
                else if (text[end] == '\'' && end + 1 < len && text[end + 1] == '\'')
                    end += 2;
                else if (text[end] == '\'')
                    break;
                else
                    end++;
            }
            out_str(&out, "'" MASK "'");
            i = end + 1;
            prev_escapes = escapes;
            prev_end = i;
            continue;
        }
        if (c == '$' && (i == 0 || !is_ident_char(text[i - 1])))
        {
            size_t      t = i + 1;

            if (t < len && !isdigit((unsigned char) text[t]))
                while (t < len && text[t] != '$' && is_ident_char(text[t]))
                    t++;
            if (t < len && text[t] == '$')
            {
                i = mask_dollar_quoted(&out, text, len, i, t - i + 1);
                continue;
            }
        }
        out_put(&out, &c, 1);
        i++;
    }
    return out.data;
}

/*
 * The text as the server's scanner reads names out of it: comments dropped,
 * identifier quotes dropped, no white space around the dot of a qualified
 * name, lower case, and adjacent literals joined by || read as one. So
 * SET "WireHall" . jwt_secret with a comment before the dot, and
 * set_config('wirehall.' || 'jwt_secret', ...) both read as naming the
 * setting. Literal contents are normalised too: reading a name where there
 * is none only masks more. NULL when there is no memory for the copy (this
 * runs while an out-of-memory error may be reported).
 */
char *
scanner_view(const char *text, size_t len)
{
    char       *out = (char *) MemoryContextAllocExtended(CurrentMemoryContext, len + 1,
                                                          MCXT_ALLOC_HUGE | MCXT_ALLOC_NO_OOM);
    size_t      n = 0;

    if (out == NULL)
        return NULL;

    for (size_t i = 0; i < len;)
    {
        char        c = text[i];
        size_t      comment = comment_end(text, len, i);

        if (comment > i)
        {
            i = comment;
            continue;
        }
        if (c == '"')
        {
            i++;
            continue;
        }
        if (is_space(c))
        {
            size_t      j = i;

            while (j < len && is_space(text[j]))
                j++;
            /* no space before a dot, nor after one */
            if ((j < len && text[j] == '.') || (n > 0 && out[n - 1] == '.'))
            {
                i = j;
                continue;
            }
            out[n++] = ' ';
            i = j;
            continue;
        }
        out[n++] = (char) pg_tolower((unsigned char) c);
        i++;
    }
    out[n] = '\0';

    /* 'a' || 'b' reads as 'ab' */
    size_t      w = 0;

    for (size_t r = 0; r < n;)
    {
        if (out[r] == '\'')
        {
            size_t      j = r + 1;

            while (j < n && out[j] == ' ')
                j++;
            if (j + 1 < n && out[j] == '|' && out[j + 1] == '|')
            {
                j += 2;
                while (j < n && out[j] == ' ')
                    j++;
                if (j < n && out[j] == '\'')
                {
                    r = j + 1;
                    continue;
                }
            }
        }
        out[w++] = out[r++];
    }
    out[w] = '\0';
    return out;
}

bool        statement_reaches_secret(const char *text, int depth = 0);

/* Past white space and comments. */
const char *
skip_blank(const char *p)
{
    size_t      len = strlen(p);
    size_t      i = 0;

    for (;;)
    {
        size_t      comment = comment_end(p, len, i);

        if (comment > i)
            i = comment;
        else if (is_space(p[i]))
            i++;
        else
            return p + i;
    }
}

/*
 * Whether a statement EXECUTEs a prepared statement that reaches a secret:
 * its arguments are the secret then, in a text that names nothing. The name
 * is read as the scanner reads it (folded to lower case unless quoted). A
 * prepared statement may itself be an EXECUTE, hence the depth; past it the
 * statement counts as secret.
 */
bool
executes_secret(const char *text, int depth)
{
    for (const char *p = text; *p != '\0'; p++)
    {
        char        name[NAMEDATALEN];
        size_t      n = 0;

        if (pg_strncasecmp(p, "execute", 7) != 0 || (p > text && is_ident_char(p[-1])) ||
            is_ident_char(p[7]))
            continue;

        const char *q = skip_blank(p + 7);

        if (*q == '"')
            for (q++; *q != '\0' && !(*q == '"' && q[1] != '"') && n < NAMEDATALEN - 1;
                 q += (*q == '"') ? 2 : 1)
                name[n++] = *q;
        else
            for (; is_ident_char(*q) && n < NAMEDATALEN - 1; q++)
                name[n++] = (char) pg_ascii_tolower((unsigned char) *q);
        name[n] = '\0';
        if (n == 0)
            continue;

        PreparedStatement *ps = FetchPreparedStatement(name, false);

        if (ps != NULL && (depth >= 4 ||
                           statement_reaches_secret(ps->plansource->query_string, depth + 1)))
            return true;
    }
    return false;
}

/*
 * Whether a statement's text reaches a secret: names a secret setting or a
 * secret-taking function in any spelling the server accepts, sets a setting
 * whose name it computes (set_config of anything but one plain literal, an
 * UPDATE of pg_settings), executes a prepared statement that does, or
 * spells names with Unicode escapes, which only the server's scanner can
 * read.
 */
bool
statement_reaches_secret(const char *text, int depth)
{
    size_t      len = strlen(text);

    if (contains_name(text, len))
        return true;

    char       *view = scanner_view(text, len);

    if (view == NULL)
        return true;            /* unread is treated as secret */

    size_t      vlen = strlen(view);
    bool        found = contains_name(view, vlen);

    for (const char *p = view; !found && (p = strstr(p, "set_config")) != NULL; p += 10)
    {
        const char *q = p + 10;

        while (is_space(*q))
            q++;
        if (*q != '(')
            continue;
        q++;
        while (is_space(*q))
            q++;
        if (*q != '\'')
        {
            found = true;
            break;
        }
        for (q++; *q != '\0' && !(*q == '\'' && q[1] != '\''); q += (*q == '\'') ? 2 : 1)
            if (*q == '\\')
                found = true;
        if (*q == '\0')
            break;
        q++;
        while (is_space(*q))
            q++;
        if (*q != ',')
            found = true;
    }
    if (!found && strstr(view, "pg_settings") != NULL && strstr(view, "update") != NULL)
        found = true;
    if (!found && executes_secret(text, depth))
        found = true;
    if (!found && (strstr(view, "u&'") != NULL || strstr(view, "u&\"") != NULL ||
                   strstr(text, "U&\"") != NULL || strstr(text, "u&\"") != NULL))
        found = true;
    pfree(view);
    return found;
}

/* A quote that opens an SQL literal, not an apostrophe inside a word. */
bool
opens_literal(const char *text, size_t i)
{
    if (i == 0 || !isalnum((unsigned char) text[i - 1]))
        return true;
    /* E'...' */
    return (text[i - 1] == 'E' || text[i - 1] == 'e') &&
        (i == 1 || !isalnum((unsigned char) text[i - 2]));
}

/*
 * Every quoted value of text masked: single-quoted literals (with their
 * doubled quotes), dollar-quoted ones, and with words_too double-quoted
 * words other than a secret's own name (the setting's value in the server's
 * messages). An unterminated quote masks the rest of the text. Appended
 * to out, from the len bytes at text.
 */
void
mask_values_into(Out *o, const char *text, size_t len, bool words_too,
                 const char *words_from = NULL)
{
    Out        &out = *o;
    size_t      i = 0;

    while (i < len)
    {
        char        c = text[i];

        if (c == '\'' && opens_literal(text, i))
        {
            size_t      end = i + 1;

            while (end < len && !(text[end] == '\'' && (end + 1 >= len || text[end + 1] != '\'')))
                end += text[end] == '\'' ? 2 : 1;
            out_str(&out, "'" MASK "'");
            i = end + 1;
            continue;
        }
        if (c == '"' && words_too)
        {
            size_t      end = i + 1;

            while (end < len && text[end] != '"')
                end++;

            std::string_view word(text + i + 1, end - i - 1);

            if (is_secret_name(word.data(), word.size()) ||
                (words_from != NULL &&
                 (word.empty() || std::string_view(words_from).find(word) == std::string_view::npos)))
                out_put(&out, text + i, Min(end + 1, len) - i);
            else
                out_str(&out, "\"" MASK "\"");
            i = end + 1;
            continue;
        }
        if (c == '$')
        {
            size_t      t = i + 1;

            while (t < len && (isalnum((unsigned char) text[t]) || text[t] == '_'))
                t++;
            if (t < len && text[t] == '$')
            {
                i = mask_dollar_quoted(&out, text, len, i, t - i + 1);
                continue;
            }
        }
        out_put(&out, &c, 1);
        i++;
    }
}

/*
 * A field of a secret statement's line masked: every copy of the
 * statement's own text (the server quotes it whole: "statement: ...",
 * "execute <name>: ...") by its SQL reading, which mask_values_into's reading of
 * message text would get wrong (text'...', E'\'...'), and the rest of the
 * field by mask_values_into. Double-quoted words go too where the field names a
 * secret; with words_too, where the statement itself reaches one, those
 * words that stand in the statement: the server quotes the statement's own
 * tokens in its errors (a secret left unquoted is a column "..." that does
 * not exist, a mistyped literal a syntax error at or near "..."), while
 * its own words ("pg_read_all_settings", the values a hint offers) are no
 * one's secret and stay, for the client sees this text too.
 */
char *
mask_field(const char *field, const char *stmt, const char *masked_stmt, bool words_too)
{
    const char *words_from = NULL;

    if (contains_name(field, strlen(field)))
        words_too = true;
    else if (words_too && stmt != NULL)
        words_from = stmt;
    else
        words_too = false;

    size_t      slen = stmt != NULL ? strlen(stmt) : 0;

    if (slen == 0 || strstr(field, stmt) == NULL)
    {
        size_t      len = strlen(field);
        Out         out;

        out_init(&out, len + 1);
        mask_values_into(&out, field, len, words_too, words_from);
        return out.data;
    }
    if (masked_stmt == NULL)
        return NULL;            /* message text's reading would get it wrong */

    Out         out;
    const char *p = field;
    const char *hit;

    out_init(&out, strlen(field) + 1);
    while ((hit = strstr(p, stmt)) != NULL)
    {
        mask_values_into(&out, p, hit - p, words_too, words_from);
        out_str(&out, masked_stmt);
        p = hit + slen;
    }
    mask_values_into(&out, p, strlen(p), words_too, words_from);
    return out.data;
}

/* A secret setting's current value, when it is long enough to be masked. */
const char *
secret_setting_value(std::string_view name)
{
    char        guc[NAMEDATALEN * 2];

    if (name.find('.') == std::string_view::npos || name.size() >= sizeof(guc))
        return NULL;
    memcpy(guc, name.data(), name.size());
    guc[name.size()] = '\0';

    const char *value = GetConfigOption(guc, true, false);

    return value != NULL && strlen(value) >= kMinMaskedValue ? value : NULL;
}

/* The i-th value held this transaction, NULL past the last. */
const char *
held_value(int i)
{
    if (state == NULL || i >= state->nheld || i >= kMaxHeld)
        return NULL;
    return state->held[i];
}

/* Whether text holds the current value of a secret setting, or a value held. */
bool
holds_setting_value(const char *text)
{
    for (std::string_view name : kSecretNames)
    {
        const char *value = secret_setting_value(name);

        if (value != NULL && strstr(text, value) != NULL)
            return true;
    }
    for (int i = 0; held_value(i) != NULL; i++)
        if (strstr(text, held_value(i)) != NULL)
            return true;
    return false;
}

/* Every occurrence of value in text replaced by the mask; NULL when there is no memory. */
char *
mask_value(char *text, const char *value)
{
    size_t      vlen = strlen(value);
    Out         out;
    const char *p = text;
    const char *hit;

    if (strstr(text, value) == NULL)
        return text;
    out_init(&out, strlen(text) + 1);
    while ((hit = strstr(p, value)) != NULL)
    {
        out_put(&out, p, hit - p);
        out_str(&out, MASK);
        p = hit + vlen;
    }
    out_str(&out, p);
    return out.data;
}

/*
 * The current value of every secret setting replaced by the mask, so a
 * value that reaches a message by a way no name gives away (a cast's
 * "invalid input syntax", a RAISE of current_setting inside a function)
 * still stays out of the log. NULL when there is no memory.
 */
char *
mask_setting_values(char *text)
{
    for (std::string_view name : kSecretNames)
    {
        const char *value = secret_setting_value(name);

        if (value != NULL && (text = mask_value(text, value)) == NULL)
            return NULL;
    }
    for (int i = 0; held_value(i) != NULL; i++)
        if ((text = mask_value(text, held_value(i))) == NULL)
            return NULL;
    return text;
}

/* A transaction's held values end with it (its error lines are written before). */
void
release_held(XactEvent event, void * /* arg */)
{
    if (event != XACT_EVENT_COMMIT && event != XACT_EVENT_ABORT &&
        event != XACT_EVENT_PARALLEL_COMMIT && event != XACT_EVENT_PARALLEL_ABORT &&
        event != XACT_EVENT_PREPARE)
        return;
    for (int i = 0; i < state->nheld && i < kMaxHeld; i++)
        pfree(state->held[i]);
    state->nheld = 0;
}

/* A message whose text a user's code wrote (RAISE), not the server. */
bool
raised_by_user_code(const ErrorData *edata)
{
    return edata->context != NULL && strstr(edata->context, " at RAISE") != NULL;
}

void
redact_emit_log_hook(ErrorData *edata)
{
    if (edata->output_to_server)
    {
        char      **fields[] = {&edata->message, &edata->detail, &edata->detail_log,
                                &edata->hint, &edata->context, &edata->internalquery};
        bool        password = debug_query_string != NULL &&
            statement_sets_password(debug_query_string);
        bool        secret = password || (debug_query_string != NULL &&
                                          statement_reaches_secret(debug_query_string));
        bool        statement_secret = secret;

        /*
         * A statement that sets a password is not written at all, neither
         * beside its errors nor as log_statement's line: its literals are
         * the least of what it can give away (a hash, a password in a
         * comment). The line itself stays, so the log still shows that
         * something ran.
         */
        if (password && edata->message != NULL)
        {
            const char *m = edata->message;
            const char *stmt = strstr(m, "statement: ");
            const char *copy = debug_query_string[0] != '\0' ?
                strstr(m, debug_query_string) : NULL;

            /*
             * "statement: ...", and the extended protocol's "execute <name>:
             * ...", or its "duration: ... ms  parse <name>: ..." (and bind)
             */
            if (stmt != NULL || copy != NULL)
            {
                const char *cut = stmt;

                if (cut == NULL || (copy != NULL && copy < cut))
                {
                    const char *gap = strncmp(m, "duration: ", 10) == 0 ? strstr(m, "  ") : NULL;

                    cut = gap != NULL && gap < copy ? gap + 2 : m;
                }

                Out         line;

                out_init(&line, (cut - m) + 64);
                out_put(&line, m, cut - m);
                out_str(&line, "statement: ");
                out_str(&line, kNotShown);
                edata->message = line.data != NULL ? line.data : no_text();
            }
        }

        for (char **f : fields)
            if (!secret && *f != NULL &&
                (statement_reaches_secret(*f) || statement_sets_password(*f)))
                secret = true;

        /*
         * A line of a statement that reaches a secret has its literals
         * masked in every field: the server's own lines carry the secret in
         * a literal or a bound parameter ("Parameters: $2 = '...'"), and a
         * RAISE carries whatever its code chose to print. Double-quoted
         * words, the server's way of quoting names and values in its
         * messages, are masked in a field that names a secret itself, and
         * in every field when the statement reaches one (they may be its
         * tokens); a secret setting's value in any other is masked below.
         * The hook's changes reach the client too, so names elsewhere stay
         * readable. Nothing here may raise an error: text that cannot be
         * built is left out.
         */
        if (secret)
        {
            char       *masked_stmt = debug_query_string != NULL ?
                mask_sql_literals(debug_query_string) : NULL;

            for (char **f : fields)
                if (f == &edata->internalquery && *f != NULL)
                    *f = mask_sql_literals(*f);     /* SQL text: NULL leaves it out */
                else if (f == &edata->detail && *f != NULL && strncmp(*f, "prepare: ", 9) == 0)
                {
                    /* an EXECUTE's prepared statement, SQL text as well */
                    char       *sql = mask_sql_literals(*f + 9);
                    Out         d;

                    out_init(&d, 64);
                    out_str(&d, "prepare: ");
                    if (sql != NULL)
                        out_str(&d, sql);
                    *f = sql != NULL && d.data != NULL ? d.data : no_text();
                }
                else if (*f != NULL)
                {
                    char       *m = mask_field(*f, debug_query_string, masked_stmt, statement_secret);

                    *f = m != NULL ? m : no_text();
                }
            if (edata->message != NULL && raised_by_user_code(edata))
            {
                Out         mask;

                out_init(&mask, sizeof(kMask));
                out_str(&mask, kMask);
                edata->message = mask.data;
            }
            edata->hide_stmt = true;
        }
        /* the server writes the statement itself, where no mask reaches */
        if (debug_query_string != NULL && holds_setting_value(debug_query_string))
            edata->hide_stmt = true;
        for (char **f : fields)
            if (*f != NULL)
            {
                char       *m = mask_setting_values(*f);

                *f = m != NULL ? m : no_text();
            }
    }
    if (prev_emit_log_hook)
        prev_emit_log_hook(edata);
}

} // namespace

void
norvane_log_redact_install(void)
{
    RedactState **slot = (RedactState **) find_rendezvous_variable("norvane_log_redact");

    if (*slot != NULL)
    {
        state = *slot;
        return;
    }
    *slot = (RedactState *) MemoryContextAllocZero(TopMemoryContext, sizeof(RedactState));
    (*slot)->installed = true;
    state = *slot;
    prev_emit_log_hook = emit_log_hook;
    emit_log_hook = redact_emit_log_hook;
}

void
norvane_log_redact_hold(const char *value, size_t len)
{
    if (state == NULL || len < kMinMaskedValue || memchr(value, '\0', len) != NULL)
        return;
    if (!state->callback_registered)
    {
        RegisterXactCallback(release_held, NULL);
        state->callback_registered = true;
    }

    char       *copy = (char *) MemoryContextAlloc(TopMemoryContext, len + 1);
    int         slot = state->nheld % kMaxHeld;

    memcpy(copy, value, len);
    copy[len] = '\0';
    if (state->nheld >= kMaxHeld)
        pfree(state->held[slot]);
    state->held[slot] = copy;
    state->nheld++;
}

bool
norvane_secret_setting(const char *name)
{
    return strchr(name, '.') != NULL && is_secret_name(name, strlen(name));
}

bool
norvane_statement_reaches_secret(const char *text)
{
    return statement_reaches_secret(text);
}

char *
norvane_redact_statement(const char *text)
{
    bool        password = statement_sets_password(text);

    if (!password && !statement_reaches_secret(text) && !holds_setting_value(text))
        return NULL;

    /*
     * As the log shows such a statement: its literals masked, and a
     * password statement's comments with them (the log leaves that one out
     * whole); then whatever secret value still stands outside a literal.
     */
    char       *masked = mask_sql_literals(text, password);

    if (masked != NULL)
        masked = mask_setting_values(masked);
    return masked != NULL ? masked : pstrdup(kNotShown);
}
