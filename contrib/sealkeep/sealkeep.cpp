/*
 * sealkeep.cpp: the secrets vault. Secrets are encrypted and decrypted by
 * pgcrypto at SQL level under the passphrase setting; this library only
 * assembles the statements, binds the arguments, checks the results and
 * writes the audit rows.
 *
 * The passphrase is always a bound parameter, never statement text, and is
 * never shown to anyone but a superuser. A secret is stored, and a re-key
 * rewrites the secrets, only under a passphrase that opens the vault's
 * key-check value, so the vault never holds secrets under two passphrases.
 */
extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "catalog/pg_type.h"
#include "access/xact.h"
#include "executor/spi.h"
#include "funcapi.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/snapmgr.h"
#include "utils/tuplestore.h"
#include "norvane/module_magic.h"
#include "norvane/log_redact.h"

NORVANE_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(sealkeep_store);
PG_FUNCTION_INFO_V1(sealkeep_fetch);
PG_FUNCTION_INFO_V1(sealkeep_delete);
PG_FUNCTION_INFO_V1(sealkeep_list);
PG_FUNCTION_INFO_V1(sealkeep_rotate_key);
extern void _PG_init(void);
}

static char *vault_passphrase = NULL;

/* known plain text of the key-check value */
#define KEYCHECK_TEXT "sealkeep key check"

static const char *
show_passphrase(void)
{
    return (vault_passphrase && vault_passphrase[0]) ? "********" : "";
}

void
_PG_init(void)
{
    DefineCustomStringVariable("sealkeep.passphrase",
                               "Passphrase used for PGP symmetric encryption of vault secrets.",
                               NULL, &vault_passphrase, "", PGC_SUSET,
                               GUC_SUPERUSER_ONLY,
                               NULL, NULL, show_passphrase);
    MarkGUCPrefixReserved("sealkeep");
    /* a failed call's statement holds the secret it was given */
    norvane_log_redact_install();
}

static const char *
vault_get_passphrase(void)
{
    if (vault_passphrase == NULL || vault_passphrase[0] == '\0')
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("sealkeep.passphrase is not set"),
                        errhint("Set sealkeep.passphrase in the server configuration (as a superuser).")));
    return vault_passphrase;
}

static void
require_arg(FunctionCallInfo fcinfo, int i, const char *name)
{
    if (PG_ARGISNULL(i))
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                        errmsg("sealkeep: %s must not be null", name)));
}

static void
vault_begin(void)
{
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "SPI_connect failed");
    PushActiveSnapshot(GetTransactionSnapshot());
}

static void
vault_end(void)
{
    PopActiveSnapshot();
    SPI_finish();
}

static void
vault_audit_log(const char *operation, const char *key_name)
{
    Oid         types[2] = {TEXTOID, TEXTOID};
    Datum       vals[2] = {CStringGetTextDatum(operation), CStringGetTextDatum(key_name)};
    int         rc = SPI_execute_with_args("INSERT INTO sealkeep_audit (operation, key_name) VALUES ($1, $2)",
                                           2, types, vals, NULL, false, 0);

    if (rc != SPI_OK_INSERT)
        ereport(WARNING, (errmsg("sealkeep: failed to insert audit log entry: error code %d", rc)));
}

typedef enum KeyCheck
{
    KEYCHECK_NONE,                  /* the vault has no key-check value yet */
    KEYCHECK_OPENS,
    KEYCHECK_REFUSES
} KeyCheck;

/*
 * Whether pass opens the key-check value. pgcrypto raises on a wrong key, so
 * the decryption runs in a subtransaction and only that error means "no".
 */
static KeyCheck
keycheck_with(const char *pass)
{
    MemoryContext cxt = CurrentMemoryContext;
    ResourceOwner owner = CurrentResourceOwner;
    volatile KeyCheck result = KEYCHECK_REFUSES;

    BeginInternalSubTransaction(NULL);
    MemoryContextSwitchTo(cxt);
    PG_TRY();
    {
        Oid         types[1] = {TEXTOID};
        Datum       vals[1] = {CStringGetTextDatum(pass)};
        int         rc = SPI_execute_with_args("SELECT pg_catalog.convert_from(pgp_sym_decrypt_bytea(value, $1), 'UTF8') "
                                               "FROM sealkeep_keycheck WHERE id = 1",
                                               1, types, vals, NULL, false, 1);

        if (rc != SPI_OK_SELECT)
            ereport(ERROR, (errmsg("sealkeep: failed to read the key check value: error code %d", rc)));
        if (SPI_processed == 0)
            result = KEYCHECK_NONE;
        else
        {
            char       *plain = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);

            result = (plain != NULL && strcmp(plain, KEYCHECK_TEXT) == 0) ? KEYCHECK_OPENS : KEYCHECK_REFUSES;
        }
        ReleaseCurrentSubTransaction();
        MemoryContextSwitchTo(cxt);
        CurrentResourceOwner = owner;
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(cxt);
        ErrorData  *edata = CopyErrorData();

        FlushErrorState();
        RollbackAndReleaseCurrentSubTransaction();
        MemoryContextSwitchTo(cxt);
        CurrentResourceOwner = owner;
        /* a wrong key, or bytes that are no text under it; all else is raised */
        if (edata->sqlerrcode != ERRCODE_EXTERNAL_ROUTINE_INVOCATION_EXCEPTION &&
            edata->sqlerrcode != ERRCODE_CHARACTER_NOT_IN_REPERTOIRE &&
            edata->sqlerrcode != ERRCODE_UNTRANSLATABLE_CHARACTER)
            ReThrowError(edata);
        FreeErrorData(edata);
        result = KEYCHECK_REFUSES;
    }
    PG_END_TRY();
    return result;
}

/*
 * The key-check table's lock orders stores against a rotation: a store holds
 * ROW SHARE until it commits and a rotation takes EXCLUSIVE before it reads
 * anything, so a rotation re-encrypts every secret committed before it, and
 * a store that waited on a rotation checks its passphrase against the new
 * key-check value (and is refused unless the setting holds the new one).
 * The statement after the lock takes a new snapshot and so sees the rows
 * committed while it waited.
 */
static void
vault_lock(const char *mode)
{
    char        sql[96];
    int         rc;

    snprintf(sql, sizeof(sql), "LOCK TABLE sealkeep_keycheck IN %s MODE", mode);
    rc = SPI_execute(sql, false, 0);
    if (rc != SPI_OK_UTILITY)
        ereport(ERROR, (errmsg("sealkeep: failed to lock the vault: error code %d", rc)));
}

/* Remembers the passphrase's key-check value when the vault has none yet. */
static void
ensure_keycheck(const char *pass)
{
    Oid         types[2] = {TEXTOID, TEXTOID};
    Datum       vals[2] = {CStringGetTextDatum(KEYCHECK_TEXT), CStringGetTextDatum(pass)};
    int         rc = SPI_execute_with_args(
                                           "INSERT INTO sealkeep_keycheck (id, value) "
                                           "VALUES (1, pgp_sym_encrypt($1, $2, 'cipher-algo=aes256')) "
                                           "ON CONFLICT (id) DO NOTHING",
                                           2, types, vals, NULL, false, 0);

    if (rc != SPI_OK_INSERT)
        ereport(ERROR, (errmsg("sealkeep: failed to store secret: error code %d", rc)));
}

extern "C" Datum
sealkeep_store(PG_FUNCTION_ARGS)
{
    require_arg(fcinfo, 0, "key");
    require_arg(fcinfo, 1, "value");
    const char *pass = vault_get_passphrase();
    Oid         types[4] = {TEXTOID, TEXTOID, TEXTOID, TEXTOID};
    Datum       vals[4] = {PG_GETARG_DATUM(0), PG_GETARG_DATUM(1), CStringGetTextDatum(pass),
                           PG_ARGISNULL(2) ? (Datum) 0 : PG_GETARG_DATUM(2)};
    char        nulls[4] = {' ', ' ', ' ', PG_ARGISNULL(2) ? 'n' : ' '};
    text       *value = PG_GETARG_TEXT_PP(1);

    /*
     * Whatever reached us carries the value, not only a statement that names
     * this function: a line later in the transaction that shows it (a
     * caller's RAISE, a failed cast, a worker's message) masks it.
     */
    norvane_log_redact_hold(VARDATA_ANY(value), VARSIZE_ANY_EXHDR(value));
    vault_begin();
    vault_lock("ROW SHARE");
    /* a secret stored under another passphrase could never be read back */
    if (keycheck_with(pass) == KEYCHECK_REFUSES)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PASSWORD),
                        errmsg("sealkeep: sealkeep.passphrase does not open the vault's key check value"),
                        errhint("Store secrets under the vault's passphrase, or re-key the vault with sealkeep_rotate_key().")));
    int         rc = SPI_execute_with_args(
                                           "INSERT INTO sealkeep_secrets (key, value, description, created_at, updated_at) "
                                           "VALUES ($1, pgp_sym_encrypt($2, $3, 'cipher-algo=aes256'), $4, now(), now()) "
                                           "ON CONFLICT (key) DO UPDATE SET "
                                           "  value = pgp_sym_encrypt($2, $3, 'cipher-algo=aes256'), "
                                           "  description = COALESCE($4, sealkeep_secrets.description), "
                                           "  updated_at = now()",
                                           4, types, vals, nulls, false, 0);

    if (rc != SPI_OK_INSERT)
        ereport(ERROR, (errmsg("sealkeep: failed to store secret: error code %d", rc)));
    ensure_keycheck(pass);
    vault_audit_log("STORE", TextDatumGetCString(PG_GETARG_DATUM(0)));
    vault_end();
    PG_RETURN_VOID();
}

extern "C" Datum
sealkeep_fetch(PG_FUNCTION_ARGS)
{
    require_arg(fcinfo, 0, "key");
    const char *pass = vault_get_passphrase();
    char       *key = TextDatumGetCString(PG_GETARG_DATUM(0));
    Oid         types[2] = {TEXTOID, TEXTOID};
    Datum       vals[2] = {PG_GETARG_DATUM(0), CStringGetTextDatum(pass)};
    MemoryContext callcxt = CurrentMemoryContext;

    vault_begin();
    int         rc = SPI_execute_with_args("SELECT pgp_sym_decrypt(value, $2) FROM sealkeep_secrets WHERE key = $1",
                                           2, types, vals, NULL, true, 1);

    if (rc != SPI_OK_SELECT)
        ereport(ERROR, (errmsg("sealkeep: failed to fetch secret: error code %d", rc)));
    if (SPI_processed == 0)
    {
        vault_audit_log("FETCH_NOT_FOUND", key);
        vault_end();
        PG_RETURN_NULL();
    }
    bool        isnull;
    Datum       d = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull);
    text       *result = NULL;

    if (!isnull)
    {
        MemoryContext old = MemoryContextSwitchTo(callcxt);

        result = DatumGetTextPCopy(d);
        MemoryContextSwitchTo(old);
    }
    vault_audit_log("FETCH", key);
    vault_end();
    if (result == NULL)
        PG_RETURN_NULL();
    /* a failed cast of it or a RAISE of it would otherwise write it to the log */
    norvane_log_redact_hold(VARDATA_ANY(result), VARSIZE_ANY_EXHDR(result));
    PG_RETURN_TEXT_P(result);
}

extern "C" Datum
sealkeep_delete(PG_FUNCTION_ARGS)
{
    require_arg(fcinfo, 0, "key");
    Oid         types[1] = {TEXTOID};
    Datum       vals[1] = {PG_GETARG_DATUM(0)};

    vault_begin();
    int         rc = SPI_execute_with_args("DELETE FROM sealkeep_secrets WHERE key = $1",
                                           1, types, vals, NULL, false, 0);

    if (rc != SPI_OK_DELETE)
        ereport(ERROR, (errmsg("sealkeep: failed to delete secret: error code %d", rc)));
    vault_audit_log("DELETE", TextDatumGetCString(PG_GETARG_DATUM(0)));
    vault_end();
    PG_RETURN_VOID();
}

extern "C" Datum
sealkeep_list(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsi = (ReturnSetInfo *) fcinfo->resultinfo;

    InitMaterializedSRF(fcinfo, 0);
    vault_begin();
    int         rc = SPI_execute("SELECT key, description, created_at, updated_at FROM sealkeep_secrets ORDER BY key",
                                 true, 0);

    if (rc != SPI_OK_SELECT)
        ereport(ERROR, (errmsg("sealkeep: failed to list secrets: error code %d", rc)));
    for (uint64 i = 0; i < SPI_processed; i++)
    {
        Datum       values[4];
        bool        nulls[4];

        for (int c = 0; c < 4; c++)
            values[c] = SPI_getbinval(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, c + 1, &nulls[c]);
        /* the tuplestore copies the values into its own memory */
        tuplestore_putvalues(rsi->setResult, rsi->setDesc, values, nulls);
    }
    vault_end();
    return (Datum) 0;
}

/*
 * Re-encrypts every secret under a new passphrase, in one statement, with
 * stores held off until it commits (vault_lock). Refused
 * unless both passphrases are given, the old one is the vault's current
 * passphrase and it opens the key-check value: a wrong or empty passphrase
 * must never rewrite (and so lose) the secrets while reporting success.
 */
extern "C" Datum
sealkeep_rotate_key(PG_FUNCTION_ARGS)
{
    require_arg(fcinfo, 0, "old passphrase");
    require_arg(fcinfo, 1, "new passphrase");
    char       *oldp = TextDatumGetCString(PG_GETARG_DATUM(0));
    char       *newp = TextDatumGetCString(PG_GETARG_DATUM(1));

    norvane_log_redact_hold(oldp, strlen(oldp));
    norvane_log_redact_hold(newp, strlen(newp));

    if (oldp[0] == '\0' || newp[0] == '\0')
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("sealkeep: passphrases must not be empty")));
    const char *current = vault_get_passphrase();
    Oid         types[2] = {TEXTOID, TEXTOID};
    Datum       vals[2] = {PG_GETARG_DATUM(0), PG_GETARG_DATUM(1)};
    int         rc;

    /*
     * Under a transaction snapshot the re-encryption would not see secrets
     * committed after the snapshot but before the lock, and would leave
     * them under the old passphrase.
     */
    if (IsolationUsesXactSnapshot())
        ereport(ERROR, (errcode(ERRCODE_INVALID_TRANSACTION_STATE),
                        errmsg("sealkeep: a key rotation must run at the READ COMMITTED isolation level")));
    vault_begin();
    vault_lock("EXCLUSIVE");

    /*
     * The old passphrase must open the key check before anything changes. It
     * need not be the setting: after the setting was changed by hand without
     * a re-key, the vault's own passphrase given here is the way forward.
     * Without a key check (an empty vault) it must be the setting.
     */
    switch (keycheck_with(oldp))
    {
        case KEYCHECK_OPENS:
            break;
        case KEYCHECK_NONE:
            if (strcmp(current, oldp) == 0)
                break;
            /* FALLTHROUGH */
        case KEYCHECK_REFUSES:
            if (strcmp(current, oldp) != 0)
                ereport(ERROR, (errcode(ERRCODE_INVALID_PASSWORD),
                                errmsg("sealkeep: the old passphrase is not the vault's current passphrase")));
            ereport(ERROR, (errcode(ERRCODE_INVALID_PASSWORD),
                            errmsg("sealkeep: the old passphrase does not open the vault's key check value")));
    }
    rc = SPI_execute_with_args("UPDATE sealkeep_secrets SET value = pgp_sym_encrypt(pgp_sym_decrypt(value, $1), $2, 'cipher-algo=aes256'),"
                               "     updated_at = now()",
                               2, types, vals, NULL, false, 0);
    if (rc != SPI_OK_UPDATE)
        ereport(ERROR, (errmsg("sealkeep: failed to rotate keys: error code %d", rc)));
    uint64      n = SPI_processed;
    Datum       kv[2] = {CStringGetTextDatum(KEYCHECK_TEXT), PG_GETARG_DATUM(1)};

    rc = SPI_execute_with_args("INSERT INTO sealkeep_keycheck (id, value) "
                               "VALUES (1, pgp_sym_encrypt($1, $2, 'cipher-algo=aes256')) "
                               "ON CONFLICT (id) DO UPDATE SET value = EXCLUDED.value",
                               2, types, kv, NULL, false, 0);
    if (rc != SPI_OK_INSERT)
        ereport(ERROR, (errmsg("sealkeep: failed to rotate keys: error code %d", rc)));
    vault_audit_log("ROTATE_KEY", "*");
    vault_end();
    PG_RETURN_INT32((int32) n);
}
