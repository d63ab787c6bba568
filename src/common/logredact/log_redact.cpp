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
#include "tcop/tcopprot.h"
#include "lib/stringinfo.h"
#include "utils/elog.h"
#include "utils/memutils.h"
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
    "sealkeep.passphrase",
    "sealkeep_store",
    "sealkeep_rotate_key",
    "idgate_smtp_send",
    "idgate_saml_sign",
    "auth.http_request",
    "auth.hash_password",
    "auth.password_matches",
    "auth.token_hash",
    "auth.verify_access_token",
};

constexpr char kMask[] = "********";

struct RedactState
{
    bool        installed;
};

emit_log_hook_type prev_emit_log_hook = NULL;

bool
mentions_secret(const char *text)
{
    size_t      len = strlen(text);

    for (std::string_view name : kSecretNames)
        for (size_t i = 0; i + name.size() <= len; i++)
            if (pg_strncasecmp(text + i, name.data(), name.size()) == 0)
                return true;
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
 * doubled quotes), dollar-quoted ones, and double-quoted words other than a
 * secret's own name (the setting's value in the server's messages).
 */
char *
mask_values(const char *text)
{
    size_t      len = strlen(text);
    StringInfoData out;
    size_t      i = 0;

    initStringInfo(&out);
    while (i < len)
    {
        char        c = text[i];

        if (c == '\'' && opens_literal(text, i))
        {
            size_t      end = i + 1;

            while (end < len && !(text[end] == '\'' && (end + 1 >= len || text[end + 1] != '\'')))
                end += text[end] == '\'' ? 2 : 1;
            appendStringInfo(&out, "'%s'", kMask);
            i = end + 1;
            continue;
        }
        if (c == '"')
        {
            size_t      end = i + 1;

            while (end < len && text[end] != '"')
                end++;
            if (is_secret_name(text + i + 1, end - i - 1))
                appendBinaryStringInfo(&out, text + i, (int) (Min(end + 1, len) - i));
            else
                appendStringInfo(&out, "\"%s\"", kMask);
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
                size_t      taglen = t - i + 1;
                const char *close = NULL;

                for (size_t k = t + 1; k + taglen <= len && close == NULL; k++)
                    if (strncmp(text + k, text + i, taglen) == 0)
                        close = text + k;
                if (close != NULL)
                {
                    appendBinaryStringInfo(&out, text + i, (int) taglen);
                    appendStringInfoString(&out, kMask);
                    appendBinaryStringInfo(&out, text + i, (int) taglen);
                    i = (size_t) (close - text) + taglen;
                    continue;
                }
            }
        }
        appendStringInfoChar(&out, c);
        i++;
    }
    return out.data;
}

void
redact_field(char **field)
{
    if (*field != NULL && mentions_secret(*field))
        *field = mask_values(*field);
}

void
redact_emit_log_hook(ErrorData *edata)
{
    if (edata->output_to_server)
    {
        redact_field(&edata->message);
        redact_field(&edata->detail);
        redact_field(&edata->detail_log);
        redact_field(&edata->hint);
        redact_field(&edata->context);
        redact_field(&edata->internalquery);
        if (debug_query_string != NULL && mentions_secret(debug_query_string))
            edata->hide_stmt = true;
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
        return;
    *slot = (RedactState *) MemoryContextAllocZero(TopMemoryContext, sizeof(RedactState));
    (*slot)->installed = true;
    prev_emit_log_hook = emit_log_hook;
    emit_log_hook = redact_emit_log_hook;
}
