/*
 * norvane/log_redact.h: keeps the suite's secrets out of the server log.
 *
 * The server writes setting values in clear ("parameter ... changed to"),
 * and statements with their literals (STATEMENT lines, log_statement). A
 * library that defines a secret setting or takes secrets as SQL arguments
 * calls norvane_log_redact_install() in its _PG_init: the first library in a
 * process installs one emit_log_hook, which masks every quoted value in a
 * log line that names one of the secret settings or secret-taking functions
 * listed in src/common/logredact/log_redact.cpp, and leaves out the
 * statement of such a line. Preloaded, it covers the postmaster's reload
 * messages and every backend from its start.
 */
#pragma once

#include <cstddef>

extern "C" {
extern void norvane_log_redact_install(void);

/*
 * A secret a function returns to its caller (the vault's plaintext): until
 * the transaction ends, every log line that shows it has it masked, as a
 * secret setting's value is (a failed cast of it, a RAISE of it). Values
 * shorter than the hook's minimum are not held. Outside a process whose
 * hook is installed, does nothing.
 */
extern void norvane_log_redact_hold(const char *value, size_t len);
}

/*
 * Whether a setting's value is a secret, by the same list the hook masks
 * (case-insensitive, the setting's full name): for code that keeps its own
 * record of statements, such as an audit trail.
 */
bool norvane_secret_setting(const char *name);

/* Whether statement text reaches a secret setting or secret-taking function, in any spelling. */
bool norvane_statement_reaches_secret(const char *text);


/*
 * Statement text fit to be kept where the log's readers, or others, read it
 * (a query store): NULL when the text reaches no secret and holds no value
 * the hook masks; else a palloc'd copy with its literals masked, as the
 * hook masks a logged statement, and every value the hook masks (a secret
 * setting's current value, one held this transaction) replaced wherever it
 * stands. Held values are seen only in a library that installed the hook.
 */
char *norvane_redact_statement(const char *text);
