/* idgate: authentication helpers */
\echo Use "CREATE EXTENSION idgate" to load this file. \quit

-- The role the gateway's /auth/v1 bridge and the mail worker act as. Roles
-- are cluster-wide, so one left by an install in another database is reused,
-- but only when nobody could have prepared it: whoever holds a role made
-- before the install (its creator keeps ADMIN on it, a member inherits it,
-- a login signs in as it) would read every password hash and sign tokens
-- for any user, so such a role is refused as the server refuses a schema
-- that an extension did not create.
DO $$
DECLARE
    r record;
    holders text;
BEGIN
    SELECT * INTO r FROM pg_catalog.pg_authid WHERE rolname = 'auth_admin';
    IF NOT FOUND THEN
        CREATE ROLE auth_admin NOLOGIN;
        RETURN;
    END IF;
    SELECT pg_catalog.string_agg(pg_catalog.quote_ident(m.rolname), ', ' ORDER BY m.rolname) INTO holders
      FROM pg_catalog.pg_auth_members a JOIN pg_catalog.pg_roles m ON m.oid = a.member
     WHERE a.roleid = r.oid AND NOT m.rolsuper;
    IF holders IS NOT NULL OR r.rolsuper OR r.rolcanlogin OR r.rolpassword IS NOT NULL OR r.rolcreaterole
       OR r.rolcreatedb OR r.rolreplication OR r.rolbypassrls THEN
        RAISE EXCEPTION 'role "auth_admin" already exists and was not created by idgate'
            USING ERRCODE = 'duplicate_object',
                  DETAIL = CASE WHEN holders IS NOT NULL
                                THEN pg_catalog.format('Roles that are not superusers hold it: %s.', holders)
                                ELSE 'It can log in, or has SUPERUSER, CREATEROLE, CREATEDB, REPLICATION or BYPASSRLS, which idgate does not give it.' END,
                  HINT = 'Drop the role, or take every grant of it away and make it NOLOGIN without other attributes, then create the extension again.';
    END IF;
END
$$;

CREATE SCHEMA IF NOT EXISTS auth;
GRANT USAGE ON SCHEMA auth TO auth_admin;
GRANT USAGE ON SCHEMA @extschema@ TO auth_admin;

-- Probes -------------------------------------------------------------------

CREATE FUNCTION idgate_have_curl() RETURNS boolean
    AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION idgate_have_webauthn() RETURNS boolean
    AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION idgate_saml_available() RETURNS boolean
    AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;

-- CBOR and WebAuthn ----------------------------------------------------------

CREATE FUNCTION idgate_cbor_diag(bytea) RETURNS text
    AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;

-- Form bodies ----------------------------------------------------------------

-- application/x-www-form-urlencoded text as a JSON object (the last of
-- repeated keys kept); NULL when a piece does not decode to text.
CREATE FUNCTION idgate_form_decode(form text) RETURNS jsonb
    AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

-- attestation_roots: DER certificates the caller trusts for attestation; an
-- attestation certificate that does not lead to one is reported as "none".
CREATE FUNCTION idgate_webauthn_attestation(
    attestation_object bytea,
    client_data_hash bytea,
    rp_id text,
    require_uv boolean DEFAULT false,
    attestation_roots bytea[] DEFAULT NULL,
    OUT credential_id bytea,
    OUT public_key bytea,
    OUT alg integer,
    OUT sign_count bigint,
    OUT aaguid uuid,
    OUT fmt text,
    OUT attestation_type text,
    OUT flags integer)
AS 'MODULE_PATHNAME' LANGUAGE C STABLE PARALLEL SAFE;

CREATE FUNCTION idgate_webauthn_assertion(
    authenticator_data bytea,
    client_data_hash bytea,
    signature bytea,
    rp_id text,
    require_uv boolean,
    public_key bytea,
    alg integer,
    OUT sign_count bigint,
    OUT flags integer)
AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;

-- SAML -----------------------------------------------------------------------

CREATE FUNCTION idgate_saml_verify_response(
    saml_response text,
    idp_certificates text[],
    saml_allow_sha1 boolean DEFAULT false,
    saml_max_response_size integer DEFAULT 262144)
RETURNS jsonb
AS 'MODULE_PATHNAME' LANGUAGE C STABLE PARALLEL SAFE;

CREATE FUNCTION idgate_saml_parse_metadata(metadata text) RETURNS jsonb
    AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION idgate_saml_sign(message text, saml_private_key text) RETURNS text
    AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

-- Network functions ----------------------------------------------------------

CREATE FUNCTION idgate_smtp_send(
    url text,
    username text DEFAULT NULL,
    password text DEFAULT NULL,
    tls text DEFAULT 'try',
    from_addr text DEFAULT NULL,
    from_name text DEFAULT NULL,
    to_addr text DEFAULT NULL,
    subject text DEFAULT NULL,
    html text DEFAULT NULL,
    text text DEFAULT NULL,
    timeout_ms integer DEFAULT 30000)
RETURNS text
AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;

CREATE TYPE idgate_http_response AS (status integer, body text);

CREATE FUNCTION idgate_http_fetch(
    method text,
    url text,
    headers text[] DEFAULT NULL,
    body text DEFAULT NULL,
    timeout_ms integer DEFAULT 10000)
RETURNS idgate_http_response
AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;

-- They reach any host the caller names: only the authentication role may.
REVOKE ALL ON FUNCTION idgate_smtp_send(text, text, text, text, text, text, text, text, text, text, integer) FROM PUBLIC;
REVOKE ALL ON FUNCTION idgate_http_fetch(text, text, text[], text, integer) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION idgate_smtp_send(text, text, text, text, text, text, text, text, text, text, integer) TO auth_admin;
GRANT EXECUTE ON FUNCTION idgate_http_fetch(text, text, text[], text, integer) TO auth_admin;

-- Mail outbox ----------------------------------------------------------------

-- One row: the relay the outbox is delivered through. A relay password is
-- never stored here in the clear: it is kept in the sealkeep vault and named
-- by password_secret (auth_admin then needs EXECUTE on sealkeep_fetch).
CREATE TABLE auth.email_settings (
    singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
    smtp_url text NOT NULL,
    username text,
    password_secret text,
    tls text NOT NULL DEFAULT 'try',
    from_addr text NOT NULL,
    from_name text,
    timeout_ms integer NOT NULL DEFAULT 30000,
    max_attempts integer NOT NULL DEFAULT 5 CHECK (max_attempts > 0)
);
SELECT pg_catalog.pg_extension_config_dump('auth.email_settings', '');
REVOKE ALL ON auth.email_settings FROM PUBLIC;
GRANT SELECT ON auth.email_settings TO auth_admin;

CREATE TABLE auth.email_outbox (
    id bigserial PRIMARY KEY,
    to_addr text NOT NULL,
    subject text NOT NULL,
    html text,
    text text,
    created_at timestamptz NOT NULL DEFAULT now(),
    attempts integer NOT NULL DEFAULT 0,
    last_error text,
    sent_at timestamptz,
    message_id text,
    CHECK (html IS NOT NULL OR text IS NOT NULL)
);
SELECT pg_catalog.pg_extension_config_dump('auth.email_outbox', '');
SELECT pg_catalog.pg_extension_config_dump('auth.email_outbox_id_seq', '');
CREATE INDEX email_outbox_pending ON auth.email_outbox (id) WHERE sent_at IS NULL;
REVOKE ALL ON auth.email_outbox FROM PUBLIC;
GRANT SELECT, INSERT, UPDATE, DELETE ON auth.email_outbox TO auth_admin;
GRANT USAGE ON SEQUENCE auth.email_outbox_id_seq TO auth_admin;

-- Sends what is due, each message in its own subtransaction so that one bad
-- address or a relay hiccup only delays that message. Returns the number
-- sent. The outbox goes into backups and is readable by auth_admin, so a
-- message that was delivered or has no attempts left stops carrying the
-- sign-in tokens in it.
CREATE FUNCTION auth.process_outbox() RETURNS integer
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    cfg auth.email_settings;
    m auth.email_outbox;
    mid text;
    vault name;
    relay_password text;
    sent integer := 0;
BEGIN
    SELECT * INTO cfg FROM auth.email_settings;
    IF NOT FOUND THEN
        RETURN 0;
    END IF;
    IF cfg.password_secret IS NOT NULL THEN
        SELECT n.nspname INTO vault
          FROM pg_catalog.pg_extension e JOIN pg_catalog.pg_namespace n ON n.oid = e.extnamespace
         WHERE e.extname = 'sealkeep';
        IF vault IS NULL THEN
            RAISE EXCEPTION 'idgate: auth.email_settings names a vault secret but sealkeep is not installed';
        END IF;
    END IF;
    FOR m IN SELECT * FROM auth.email_outbox
              WHERE sent_at IS NULL AND attempts < cfg.max_attempts
              ORDER BY id LIMIT 100
              FOR UPDATE SKIP LOCKED
    LOOP
        -- every fetch is audited: an idle outbox must not fetch the secret each cycle
        IF vault IS NOT NULL AND relay_password IS NULL THEN
            EXECUTE format('SELECT %I.sealkeep_fetch($1)', vault) INTO relay_password USING cfg.password_secret;
            IF relay_password IS NULL THEN
                RAISE EXCEPTION 'idgate: vault secret "%" does not exist', cfg.password_secret;
            END IF;
        END IF;
        BEGIN
            mid := @extschema@.idgate_smtp_send(cfg.smtp_url, cfg.username, relay_password,
                                                cfg.tls, cfg.from_addr, cfg.from_name,
                                                m.to_addr, m.subject, m.html, m.text,
                                                cfg.timeout_ms);
            UPDATE auth.email_outbox
               SET sent_at = now(), message_id = mid, attempts = attempts + 1, last_error = NULL,
                   text = auth.without_one_time_tokens(text), html = auth.without_one_time_tokens(html)
             WHERE id = m.id;
            sent := sent + 1;
        EXCEPTION WHEN OTHERS THEN
            RAISE WARNING 'idgate: outbox message % not delivered: %', m.id, SQLERRM;
            UPDATE auth.email_outbox
               SET attempts = attempts + 1, last_error = SQLERRM,
                   text = CASE WHEN attempts + 1 >= cfg.max_attempts
                               THEN auth.without_one_time_tokens(text) ELSE text END,
                   html = CASE WHEN attempts + 1 >= cfg.max_attempts
                               THEN auth.without_one_time_tokens(html) ELSE html END
             WHERE id = m.id;
        END;
    END LOOP;
    RETURN sent;
END
$$;
REVOKE ALL ON FUNCTION auth.process_outbox() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION auth.process_outbox() TO auth_admin;

-- ===========================================================================
-- The authentication service behind the gateway's /auth/v1
-- ===========================================================================
--
-- auth.http_request answers every request under /auth/v1; the gateway runs it
-- as auth_admin. Everything it keeps lives in schema auth and is readable by
-- auth_admin (and superusers) alone: password hashes, refresh and one-time
-- token hashes, WebAuthn keys, SAML provider keys.
--
-- Its own SQL runs with search_path pinned to pg_catalog, pg_temp and names
-- the auth schema on every table; pgcrypto and the gateway's token functions
-- are reached only through the SQL-bodied wrappers below, which bind them by
-- object at install time, so moving pgcrypto to another schema breaks nothing.

REVOKE ALL ON SCHEMA auth FROM PUBLIC;

-- Settings: at most one row; a missing row or a NULL column means the
-- default that auth.config() fills in.
CREATE TABLE auth.settings (
    singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
    -- where mails and redirects send people back to (the application)
    site_url text,
    -- further redirect targets allowed after a link is followed (prefixes)
    redirect_urls text[],
    -- this service's own address as mails link to it (the gateway's URL)
    external_url text,
    signup_enabled boolean,
    -- with a mail relay configured: whether a new address must be confirmed
    -- before it signs in (without a relay nothing could confirm it)
    confirm_email boolean,
    password_min_length integer CHECK (password_min_length BETWEEN 6 AND 72),
    password_hash_cost integer CHECK (password_hash_cost BETWEEN 10 AND 15),
    access_token_lifetime integer CHECK (access_token_lifetime BETWEEN 30 AND 604800),
    refresh_token_lifetime integer CHECK (refresh_token_lifetime BETWEEN 60 AND 31536000),
    one_time_token_lifetime integer CHECK (one_time_token_lifetime BETWEEN 60 AND 604800),
    -- sign-in attempts allowed per window: failed ones per e-mail, all of
    -- them per client address
    sign_in_limit_per_email integer CHECK (sign_in_limit_per_email > 0),
    sign_in_limit_per_address integer CHECK (sign_in_limit_per_address > 0),
    sign_in_window integer CHECK (sign_in_window BETWEEN 1 AND 86400),
    webauthn_rp_id text,
    webauthn_rp_name text,
    webauthn_origins text[],
    webauthn_require_uv boolean,
    saml_sp_entity_id text,
    saml_acs_url text
);

CREATE FUNCTION auth.config() RETURNS auth.settings
LANGUAGE plpgsql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    s auth.settings;
BEGIN
    SELECT * INTO s FROM auth.settings;
    s.singleton := true;
    s.site_url := coalesce(s.site_url, 'http://localhost:3000');
    s.redirect_urls := coalesce(s.redirect_urls, '{}');
    -- unset, mails link to the gateway on this server's own port
    s.external_url := rtrim(coalesce(s.external_url, 'http://127.0.0.1:'
                                     || coalesce(nullif(current_setting('wirehall.port', true), ''), '8432')), '/');
    s.signup_enabled := coalesce(s.signup_enabled, true);
    s.confirm_email := coalesce(s.confirm_email, true);
    s.password_min_length := coalesce(s.password_min_length, 8);
    s.password_hash_cost := coalesce(s.password_hash_cost, 10);
    s.access_token_lifetime := coalesce(s.access_token_lifetime, 3600);
    s.refresh_token_lifetime := coalesce(s.refresh_token_lifetime, 2592000);
    s.one_time_token_lifetime := coalesce(s.one_time_token_lifetime, 3600);
    s.sign_in_limit_per_email := coalesce(s.sign_in_limit_per_email, 10);
    s.sign_in_limit_per_address := coalesce(s.sign_in_limit_per_address, 60);
    s.sign_in_window := coalesce(s.sign_in_window, 300);
    s.webauthn_rp_id := coalesce(s.webauthn_rp_id, 'localhost');
    s.webauthn_rp_name := coalesce(s.webauthn_rp_name, s.webauthn_rp_id);
    s.webauthn_origins := coalesce(s.webauthn_origins, ARRAY[s.site_url]);
    s.webauthn_require_uv := coalesce(s.webauthn_require_uv, false);
    s.saml_sp_entity_id := coalesce(s.saml_sp_entity_id, s.external_url || '/auth/v1/sso/saml/metadata');
    s.saml_acs_url := coalesce(s.saml_acs_url, s.external_url || '/auth/v1/sso/saml/acs');
    RETURN s;
END
$$;

-- Characters that show nothing (joiners, direction marks, soft hyphens,
-- variation selectors, tags): one address must not become several accounts
-- by carrying them.
CREATE FUNCTION auth.invisible_characters() RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE
BEGIN ATOMIC
    SELECT '[\u00AD\u034F\u061C\u115F\u1160\u17B4\u17B5\u180B-\u180F\u200B-\u200F\u202A-\u202E\u2060-\u206F\u3164\uFE00-\uFE0F\uFEFF\uFFA0\uFFF0-\uFFF8\U0001BCA0-\U0001BCA3\U0001D173-\U0001D17A\U000E0000-\U000E0FFF]';
END;

-- What two spellings of one address have in common: Unicode NFC, full case
-- folding (not only ASCII), no invisible characters and no trailing dot of
-- the domain. Accounts, limits and provider domains are matched by it; the
-- address is kept as it was given.
CREATE FUNCTION auth.email_key(email text) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
BEGIN ATOMIC
    SELECT pg_catalog.normalize(pg_catalog.casefold(pg_catalog.normalize(
               pg_catalog.rtrim(pg_catalog.btrim(pg_catalog.regexp_replace(
                   email, auth.invisible_characters(), '', 'g')), '.'), 'NFC')
               COLLATE pg_catalog.pg_unicode_fast), 'NFC');
END;

CREATE TABLE auth.users (
    id uuid PRIMARY KEY DEFAULT pg_catalog.gen_random_uuid(),
    email text NOT NULL CHECK (pg_catalog.length(email) BETWEEN 3 AND 254),
    encrypted_password text,
    email_confirmed_at timestamptz,
    confirmation_sent_at timestamptz,
    recovery_sent_at timestamptz,
    last_sign_in_at timestamptz,
    user_metadata jsonb NOT NULL DEFAULT '{}' CHECK (pg_catalog.jsonb_typeof(user_metadata) = 'object'),
    app_metadata jsonb NOT NULL DEFAULT '{}' CHECK (pg_catalog.jsonb_typeof(app_metadata) = 'object'),
    banned_until timestamptz,
    created_at timestamptz NOT NULL DEFAULT pg_catalog.now(),
    updated_at timestamptz NOT NULL DEFAULT pg_catalog.now()
);
-- one account per address, however it is spelled
CREATE UNIQUE INDEX users_email_key ON auth.users (auth.email_key(email));

-- How a user signs in besides the password: an e-mail identity for every
-- user, one per SAML subject.
CREATE TABLE auth.identities (
    id uuid PRIMARY KEY DEFAULT pg_catalog.gen_random_uuid(),
    user_id uuid NOT NULL REFERENCES auth.users ON DELETE CASCADE NOT ENFORCED,
    provider text NOT NULL,
    provider_id text NOT NULL,
    identity_data jsonb NOT NULL DEFAULT '{}',
    created_at timestamptz NOT NULL DEFAULT pg_catalog.now(),
    last_sign_in_at timestamptz,
    UNIQUE (provider, provider_id)
);
CREATE INDEX identities_user ON auth.identities (user_id);

CREATE TABLE auth.webauthn_credentials (
    credential_id bytea PRIMARY KEY,
    user_id uuid NOT NULL REFERENCES auth.users ON DELETE CASCADE NOT ENFORCED,
    public_key bytea NOT NULL,
    alg integer NOT NULL,
    sign_count bigint NOT NULL DEFAULT 0,
    aaguid uuid,
    attestation_type text,
    friendly_name text,
    created_at timestamptz NOT NULL DEFAULT pg_catalog.now(),
    last_used_at timestamptz
);
CREATE INDEX webauthn_credentials_user ON auth.webauthn_credentials (user_id);

-- A sign-in: what its access tokens name as session_id and what its refresh
-- tokens belong to. Revoking it ends every refresh token of it.
CREATE TABLE auth.sessions (
    id uuid PRIMARY KEY DEFAULT pg_catalog.gen_random_uuid(),
    user_id uuid NOT NULL REFERENCES auth.users ON DELETE CASCADE NOT ENFORCED,
    method text NOT NULL,
    client_address text,
    user_agent text,
    created_at timestamptz NOT NULL DEFAULT pg_catalog.now(),
    refreshed_at timestamptz,
    revoked_at timestamptz,
    revoked_reason text
);
CREATE INDEX sessions_user ON auth.sessions (user_id);

-- Only the SHA-256 of a refresh token is kept. used_at marks a rotated
-- token: presenting it again means it was copied, and the session ends.
CREATE TABLE auth.refresh_tokens (
    token_hash bytea PRIMARY KEY CHECK (pg_catalog.octet_length(token_hash) = 32),
    session_id uuid NOT NULL REFERENCES auth.sessions ON DELETE CASCADE NOT ENFORCED,
    created_at timestamptz NOT NULL DEFAULT pg_catalog.now(),
    expires_at timestamptz NOT NULL,
    used_at timestamptz
);
CREATE INDEX refresh_tokens_session ON auth.refresh_tokens (session_id);

-- Mailed one-time tokens (address confirmation, password recovery), kept as
-- their SHA-256; a newer recovery token replaces the older. A sign-up token
-- carries the password hash and metadata of the sign-up it was mailed for:
-- an address not yet confirmed keeps no password of its own, and following
-- the link gives the account that sign-up's password and nobody else's.
CREATE TABLE auth.one_time_tokens (
    token_hash bytea PRIMARY KEY CHECK (pg_catalog.octet_length(token_hash) = 32),
    user_id uuid NOT NULL REFERENCES auth.users ON DELETE CASCADE NOT ENFORCED,
    purpose text NOT NULL CHECK (purpose IN ('signup', 'recovery')),
    created_at timestamptz NOT NULL DEFAULT pg_catalog.now(),
    expires_at timestamptz NOT NULL,
    password_hash text,
    user_metadata jsonb,
    CHECK (purpose = 'signup' OR (password_hash IS NULL AND user_metadata IS NULL))
);
CREATE INDEX one_time_tokens_user ON auth.one_time_tokens (user_id, purpose);

-- Challenges the service issued and not yet answered (WebAuthn ceremonies,
-- SAML requests). Short-lived: not kept by backups.
-- The foreign keys between this extension's tables are kept in the catalog
-- only (NOT ENFORCED) and checked by the triggers below. Enforced by the
-- server, they are checked while pg_restore -j loads a table's rows beside,
-- or before, the rows they refer to: an extension's tables exist, keys and
-- all, before any row is loaded, and pg_dump orders their data for a serial
-- restore only. The triggers check what the server would, as the tables'
-- owner, and a restore in progress satisfies them: while the referenced
-- table is still empty, a role with the owner's rights (the one restoring)
-- may write a row whose key is not there yet.
CREATE FUNCTION auth.idgate_reference_check() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    con record;
    missing boolean;
    writer text;
    val text;
    n bigint;
BEGIN
    -- only on this extension's own tables, for their own keys
    SELECT c.conname, c.confrelid::pg_catalog.regclass AS parent, pc.relname AS parent_name,
           a.attname AS fk, pa.attname AS pk, cl.relowner
      INTO con
      FROM pg_catalog.pg_constraint c
      JOIN pg_catalog.pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1]
      JOIN pg_catalog.pg_attribute pa ON pa.attrelid = c.confrelid AND pa.attnum = c.confkey[1]
      JOIN pg_catalog.pg_class cl ON cl.oid = c.conrelid
      JOIN pg_catalog.pg_class pc ON pc.oid = c.confrelid
     WHERE c.conrelid = TG_RELID AND c.conname = TG_ARGV[0] AND c.contype = 'f'
       AND EXISTS (SELECT 1 FROM pg_catalog.pg_depend d JOIN pg_catalog.pg_extension e
                          ON e.oid = d.refobjid AND e.extname = 'idgate'
                    WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass
                      AND d.objid = c.conrelid AND d.deptype = 'e'
                      AND d.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass);
    IF NOT FOUND THEN
        RAISE EXCEPTION 'idgate: "%" is not a foreign key of one of its tables', TG_ARGV[0]
            USING ERRCODE = '42704';
    END IF;
    EXECUTE pg_catalog.format('SELECT ($1).%I IS NULL OR ($2).%I IS NOT DISTINCT FROM ($1).%I',
                              con.fk, con.fk, con.fk)
        INTO missing USING NEW, CASE WHEN TG_OP = 'UPDATE' THEN OLD END;
    IF missing THEN
        RETURN NEW;                     -- no key, or one already checked
    END IF;
    EXECUTE pg_catalog.format('SELECT 1 FROM ONLY %s p WHERE p.%I = ($1).%I FOR KEY SHARE OF p',
                              con.parent, con.pk, con.fk) USING NEW;
    GET DIAGNOSTICS n = ROW_COUNT;
    IF n > 0 THEN
        RETURN NEW;
    END IF;
    -- the role the write is for: inside this function the current user is
    -- the owner, so the session's own role (or the one it SET ROLE to)
    writer := pg_catalog.current_setting('role');
    IF writer = 'none' THEN
        writer := SESSION_USER;
    END IF;
    EXECUTE pg_catalog.format('SELECT NOT EXISTS (SELECT 1 FROM ONLY %s)', con.parent) INTO missing;
    IF missing AND pg_catalog.pg_has_role(writer::pg_catalog.name, con.relowner, 'USAGE') THEN
        RETURN NEW;
    END IF;
    EXECUTE pg_catalog.format('SELECT ($1).%I::pg_catalog.text', con.fk) INTO val USING NEW;
    RAISE EXCEPTION 'insert or update on table "%" violates foreign key constraint "%"',
        TG_TABLE_NAME, con.conname
        USING ERRCODE = '23503', SCHEMA = TG_TABLE_SCHEMA, TABLE = TG_TABLE_NAME,
              CONSTRAINT = con.conname,
              DETAIL = pg_catalog.format('Key (%s)=(%s) is not present in table "%s".', con.fk,
                                         val, con.parent_name);
END
$$;

-- The referenced side: a deleted row takes the rows referring to it along
-- (ON DELETE CASCADE) or is refused while they exist, and so is a change of
-- its key.
CREATE FUNCTION auth.idgate_reference_parent() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    con record;
    same boolean;
    val text;
    n bigint;
BEGIN
    SELECT c.conname, c.conrelid::pg_catalog.regclass AS child, cc.relname AS child_name,
           c.confdeltype, a.attname AS fk, pa.attname AS pk
      INTO con
      FROM pg_catalog.pg_constraint c
      JOIN pg_catalog.pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1]
      JOIN pg_catalog.pg_attribute pa ON pa.attrelid = c.confrelid AND pa.attnum = c.confkey[1]
      JOIN pg_catalog.pg_class cc ON cc.oid = c.conrelid
     WHERE c.confrelid = TG_RELID AND c.conname = TG_ARGV[0] AND c.contype = 'f'
       AND EXISTS (SELECT 1 FROM pg_catalog.pg_depend d JOIN pg_catalog.pg_extension e
                          ON e.oid = d.refobjid AND e.extname = 'idgate'
                    WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass
                      AND d.objid = c.conrelid AND d.deptype = 'e'
                      AND d.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass);
    IF NOT FOUND THEN
        RAISE EXCEPTION 'idgate: "%" is not a foreign key of one of its tables', TG_ARGV[0]
            USING ERRCODE = '42704';
    END IF;
    IF TG_OP = 'UPDATE' THEN
        EXECUTE pg_catalog.format('SELECT ($1).%I IS NOT DISTINCT FROM ($2).%I', con.pk, con.pk)
            INTO same USING NEW, OLD;
        IF same THEN
            RETURN NULL;
        END IF;
    ELSIF con.confdeltype = 'c' THEN
        EXECUTE pg_catalog.format('DELETE FROM ONLY %s c WHERE c.%I = ($1).%I',
                                  con.child, con.fk, con.pk) USING OLD;
        RETURN NULL;
    END IF;
    EXECUTE pg_catalog.format('SELECT 1 FROM ONLY %s c WHERE c.%I = ($1).%I LIMIT 1 FOR KEY SHARE OF c',
                              con.child, con.fk, con.pk) USING OLD;
    GET DIAGNOSTICS n = ROW_COUNT;
    IF n > 0 THEN
        EXECUTE pg_catalog.format('SELECT ($1).%I::pg_catalog.text', con.pk) INTO val USING OLD;
        RAISE EXCEPTION 'update or delete on table "%" violates foreign key constraint "%" on table "%"',
            TG_TABLE_NAME, con.conname, con.child_name
            USING ERRCODE = '23503', SCHEMA = TG_TABLE_SCHEMA, TABLE = TG_TABLE_NAME,
                  CONSTRAINT = con.conname,
                  DETAIL = pg_catalog.format('Key (%s)=(%s) is still referenced from table "%s".',
                                             con.pk, val, con.child_name);
    END IF;
    RETURN NULL;
END
$$;
CREATE TRIGGER identities_user_id_fkey_check BEFORE INSERT OR UPDATE ON auth.identities
    FOR EACH ROW EXECUTE FUNCTION auth.idgate_reference_check('identities_user_id_fkey');
CREATE TRIGGER identities_user_id_fkey_parent AFTER DELETE OR UPDATE ON auth.users
    FOR EACH ROW EXECUTE FUNCTION auth.idgate_reference_parent('identities_user_id_fkey');
CREATE TRIGGER webauthn_credentials_user_id_fkey_check BEFORE INSERT OR UPDATE ON auth.webauthn_credentials
    FOR EACH ROW EXECUTE FUNCTION auth.idgate_reference_check('webauthn_credentials_user_id_fkey');
CREATE TRIGGER webauthn_credentials_user_id_fkey_parent AFTER DELETE OR UPDATE ON auth.users
    FOR EACH ROW EXECUTE FUNCTION auth.idgate_reference_parent('webauthn_credentials_user_id_fkey');
CREATE TRIGGER sessions_user_id_fkey_check BEFORE INSERT OR UPDATE ON auth.sessions
    FOR EACH ROW EXECUTE FUNCTION auth.idgate_reference_check('sessions_user_id_fkey');
CREATE TRIGGER sessions_user_id_fkey_parent AFTER DELETE OR UPDATE ON auth.users
    FOR EACH ROW EXECUTE FUNCTION auth.idgate_reference_parent('sessions_user_id_fkey');
CREATE TRIGGER refresh_tokens_session_id_fkey_check BEFORE INSERT OR UPDATE ON auth.refresh_tokens
    FOR EACH ROW EXECUTE FUNCTION auth.idgate_reference_check('refresh_tokens_session_id_fkey');
CREATE TRIGGER refresh_tokens_session_id_fkey_parent AFTER DELETE OR UPDATE ON auth.sessions
    FOR EACH ROW EXECUTE FUNCTION auth.idgate_reference_parent('refresh_tokens_session_id_fkey');
CREATE TRIGGER one_time_tokens_user_id_fkey_check BEFORE INSERT OR UPDATE ON auth.one_time_tokens
    FOR EACH ROW EXECUTE FUNCTION auth.idgate_reference_check('one_time_tokens_user_id_fkey');
CREATE TRIGGER one_time_tokens_user_id_fkey_parent AFTER DELETE OR UPDATE ON auth.users
    FOR EACH ROW EXECUTE FUNCTION auth.idgate_reference_parent('one_time_tokens_user_id_fkey');

CREATE TABLE auth.challenges (
    id uuid PRIMARY KEY DEFAULT pg_catalog.gen_random_uuid(),
    kind text NOT NULL CHECK (kind IN ('webauthn_register', 'webauthn_login', 'saml')),
    user_id uuid REFERENCES auth.users ON DELETE CASCADE,
    challenge bytea NOT NULL,
    data jsonb NOT NULL DEFAULT '{}',
    expires_at timestamptz NOT NULL
);

-- Sign-in attempts per fixed window, by e-mail (failures) and by client
-- address (all). Short-lived: not kept by backups.
CREATE TABLE auth.rate_limits (
    scope text NOT NULL,
    key text NOT NULL,
    window_start timestamptz NOT NULL,
    attempts integer NOT NULL,
    PRIMARY KEY (scope, key)
);

-- SAML identity providers the service accepts sign-ins from.
CREATE TABLE auth.saml_providers (
    id uuid PRIMARY KEY DEFAULT pg_catalog.gen_random_uuid(),
    entity_id text NOT NULL UNIQUE,
    sso_url text NOT NULL,
    -- the provider's signing certificates, base64 DER (as in its metadata)
    certificates text[] NOT NULL CHECK (pg_catalog.cardinality(certificates) > 0),
    -- address domains whose users sign in through this provider
    domains text[] NOT NULL DEFAULT '{}',
    -- the service provider's PEM key for signing requests (NULL: unsigned)
    sp_private_key text,
    allow_sha1 boolean NOT NULL DEFAULT false,
    created_at timestamptz NOT NULL DEFAULT pg_catalog.now()
);

REVOKE ALL ON auth.settings, auth.users, auth.identities, auth.webauthn_credentials,
    auth.sessions, auth.refresh_tokens, auth.one_time_tokens, auth.challenges,
    auth.rate_limits, auth.saml_providers FROM PUBLIC;
GRANT SELECT ON auth.settings, auth.saml_providers TO auth_admin;
GRANT SELECT, INSERT, UPDATE, DELETE ON auth.users, auth.identities, auth.webauthn_credentials,
    auth.sessions, auth.refresh_tokens, auth.one_time_tokens, auth.challenges,
    auth.rate_limits TO auth_admin;

-- Users, their keys and the configuration go into backups; challenges and
-- counters are meant to be lost.
SELECT pg_catalog.pg_extension_config_dump('auth.settings', '');
SELECT pg_catalog.pg_extension_config_dump('auth.users', '');
SELECT pg_catalog.pg_extension_config_dump('auth.identities', '');
SELECT pg_catalog.pg_extension_config_dump('auth.webauthn_credentials', '');
SELECT pg_catalog.pg_extension_config_dump('auth.sessions', '');
SELECT pg_catalog.pg_extension_config_dump('auth.refresh_tokens', '');
SELECT pg_catalog.pg_extension_config_dump('auth.one_time_tokens', '');
SELECT pg_catalog.pg_extension_config_dump('auth.saml_providers', '');
SELECT pg_catalog.pg_extension_config_dump('auth.email_settings', '');
SELECT pg_catalog.pg_extension_config_dump('auth.email_outbox', '');
SELECT pg_catalog.pg_extension_config_dump('auth.email_outbox_id_seq', '');

-- Primitives --------------------------------------------------------------

CREATE TYPE auth.response AS (status integer, body jsonb, headers jsonb);

CREATE FUNCTION auth.hash_password(password text, cost integer) RETURNS text
LANGUAGE sql VOLATILE STRICT
BEGIN ATOMIC
    SELECT @extschema:pgcrypto@.crypt(password, @extschema:pgcrypto@.gen_salt('bf', cost));
END;

CREATE FUNCTION auth.password_matches(password text, hash text) RETURNS boolean
LANGUAGE sql VOLATILE STRICT
BEGIN ATOMIC
    SELECT @extschema:pgcrypto@.crypt(password, hash) OPERATOR(pg_catalog.=) hash;
END;

-- 32 random bytes as unpadded base64url: refresh and one-time tokens,
-- challenges.
CREATE FUNCTION auth.random_token() RETURNS text
LANGUAGE sql VOLATILE
BEGIN ATOMIC
    SELECT pg_catalog.translate(pg_catalog.rtrim(pg_catalog.encode(
               @extschema:pgcrypto@.gen_random_bytes(32), 'base64'), '='), '+/', '-_');
END;

CREATE FUNCTION auth.token_hash(token text) RETURNS bytea
LANGUAGE sql IMMUTABLE STRICT
BEGIN ATOMIC
    SELECT pg_catalog.sha256(pg_catalog.convert_to(token, 'UTF8'));
END;

CREATE FUNCTION auth.b64url_encode(data bytea) RETURNS text
LANGUAGE sql IMMUTABLE STRICT
BEGIN ATOMIC
    SELECT pg_catalog.translate(pg_catalog.rtrim(pg_catalog.replace(
               pg_catalog.encode(data, 'base64'), E'\n', ''), '='), '+/', '-_');
END;

-- NULL for text that is not base64url (padding tolerated).
CREATE FUNCTION auth.b64url_decode(s text) RETURNS bytea
LANGUAGE plpgsql IMMUTABLE STRICT
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    t text := rtrim(s, '=');
BEGIN
    IF t !~ '^[A-Za-z0-9_-]*$' OR length(t) % 4 = 1 THEN
        RETURN NULL;
    END IF;
    RETURN decode(translate(t, '-_', '+/') || repeat('=', (4 - length(t) % 4) % 4), 'base64');
END
$$;

-- Access tokens are the gateway's own HS256 tokens under wirehall.jwt_secret,
-- which only a superuser may sign with: this definer function is auth_admin's
-- one way to it, and it signs nothing but the authenticated role.
CREATE FUNCTION auth.sign_access_token(claims jsonb) RETURNS text
LANGUAGE plpgsql VOLATILE STRICT SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    aud text := current_setting('wirehall.jwt_aud', true);
    latest bigint := floor(extract(epoch FROM clock_timestamp()))::bigint
                     + (auth.config()).access_token_lifetime;
BEGIN
    -- nothing signed here outlives the configured lifetime, whoever asks
    IF jsonb_typeof(claims->'exp') IS DISTINCT FROM 'number' OR (claims->>'exp')::numeric > latest THEN
        claims := claims || jsonb_build_object('exp', latest);
    END IF;
    claims := claims || jsonb_build_object('role', 'authenticated');
    IF coalesce(aud, '') <> '' THEN
        claims := claims || jsonb_build_object('aud', aud);
    END IF;
    RETURN @extschema:wirehall@.wirehall_jwt_sign(claims, NULL);
END
$$;

-- Whether access tokens can be signed at all (the gateway's secret is set):
-- without it the service says so instead of opening sessions it cannot
-- hand out.
CREATE FUNCTION auth.can_sign() RETURNS boolean
LANGUAGE sql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
BEGIN ATOMIC
    SELECT coalesce(pg_catalog.octet_length(pg_catalog.current_setting('wirehall.jwt_secret', true)), 0)
           OPERATOR(pg_catalog.>=) 32;
END;

CREATE FUNCTION auth.cannot_sign() RETURNS auth.response
LANGUAGE plpgsql IMMUTABLE
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    RETURN auth.error(503, 'server_error',
                      'access tokens cannot be issued: the gateway has no wirehall.jwt_secret (at least 32 characters)');
END
$$;

-- The claims of a valid access token of this service, or NULL.
CREATE FUNCTION auth.verify_access_token(token text) RETURNS jsonb
LANGUAGE plpgsql VOLATILE STRICT
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    claims jsonb;
BEGIN
    BEGIN
        claims := @extschema:wirehall@.wirehall_jwt_verify(token);
    EXCEPTION WHEN invalid_authorization_specification OR invalid_parameter_value THEN
        RETURN NULL;
    END;
    IF claims->>'role' IS DISTINCT FROM 'authenticated' OR jsonb_typeof(claims->'sub') <> 'string'
       OR jsonb_typeof(claims->'session_id') <> 'string' THEN
        RETURN NULL;
    END IF;
    RETURN claims;
END
$$;

CREATE FUNCTION auth.reply(status integer, body jsonb, headers jsonb DEFAULT '{}')
RETURNS auth.response
LANGUAGE sql IMMUTABLE
BEGIN ATOMIC
    SELECT ROW(status, body, '{"Cache-Control": "no-store"}'::jsonb OPERATOR(pg_catalog.||) headers)::auth.response;
END;

-- The machine-readable name of an error that clients branch on, finer than
-- the OAuth code where one code covers several causes a client treats
-- differently (an unconfirmed address, a spent refresh token).
CREATE FUNCTION auth.error_code(status integer, code text, description text) RETURNS text
LANGUAGE sql IMMUTABLE
BEGIN ATOMIC
    SELECT CASE
        WHEN status OPERATOR(pg_catalog.=) 413 THEN 'request_too_large'
        WHEN code OPERATOR(pg_catalog.=) 'too_many_requests' THEN 'over_request_rate_limit'
        WHEN code OPERATOR(pg_catalog.=) 'mail_disabled' THEN 'email_provider_disabled'
        WHEN code OPERATOR(pg_catalog.=) 'server_error' THEN 'unexpected_failure'
        WHEN code OPERATOR(pg_catalog.=) 'invalid_token' THEN 'bad_jwt'
        WHEN code OPERATOR(pg_catalog.=) 'invalid_request' THEN 'validation_failed'
        WHEN code OPERATOR(pg_catalog.=) 'unsupported_grant_type' THEN 'validation_failed'
        WHEN code OPERATOR(pg_catalog.=) 'validation_failed'
             AND description OPERATOR(pg_catalog.=) 'invalid e-mail address' THEN 'email_address_invalid'
        WHEN code OPERATOR(pg_catalog.<>) 'invalid_grant' THEN code
        WHEN description OPERATOR(pg_catalog.=) 'e-mail address not confirmed' THEN 'email_not_confirmed'
        WHEN description OPERATOR(pg_catalog.=) 'invalid refresh token' THEN 'refresh_token_not_found'
        WHEN description OPERATOR(pg_catalog.~~) 'refresh token already used%' THEN 'refresh_token_already_used'
        WHEN description OPERATOR(pg_catalog.=) 'refresh token expired' THEN 'session_expired'
        WHEN description OPERATOR(pg_catalog.=) 'invalid or expired token' THEN 'otp_expired'
        ELSE 'invalid_credentials'
    END;
END;

-- The OAuth 2.0 error body (RFC 6749 section 5.2), with the status, the
-- machine-readable error_code and msg that the service's JavaScript clients
-- read, in the shape the gateway's own errors have. A 401 also says so in
-- WWW-Authenticate (RFC 6750 section 3).
CREATE FUNCTION auth.error(status integer, code text, description text) RETURNS auth.response
LANGUAGE sql IMMUTABLE
BEGIN ATOMIC
    SELECT auth.reply(status,
        pg_catalog.jsonb_build_object('code', status, 'error_code', auth.error_code(status, code, description),
                                      'msg', description, 'error', code, 'error_description', description),
        CASE WHEN status OPERATOR(pg_catalog.=) 401
             THEN pg_catalog.jsonb_build_object('WWW-Authenticate',
                      'Bearer error="' OPERATOR(pg_catalog.||) code OPERATOR(pg_catalog.||) '"')
             ELSE '{}'::jsonb END);
END;

-- application/x-www-form-urlencoded text to a JSON object (the last of
-- repeated keys wins); NULL when a piece does not decode to UTF-8 or holds a
-- NUL. Decoded in one pass over the text.
CREATE FUNCTION auth.form_decode(form text) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE STRICT
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    RETURN @extschema@.idgate_form_decode(form);
EXCEPTION WHEN untranslatable_character OR character_not_in_repertoire THEN
    -- text the database's encoding cannot hold
    RETURN NULL;
END
$$;

-- One form-encoded piece as text; NULL when it does not decode to UTF-8 or
-- holds a NUL.
CREATE FUNCTION auth.url_decode(s text) RETURNS text
LANGUAGE sql IMMUTABLE STRICT
BEGIN ATOMIC
    SELECT auth.form_decode('k=' OPERATOR(pg_catalog.||)
                            pg_catalog.replace(pg_catalog.replace(s, '&', '%26'), '=', '%3D'))
           OPERATOR(pg_catalog.->>) 'k';
END;

-- Users and sessions --------------------------------------------------------

CREATE FUNCTION auth.user_json(u auth.users) RETURNS jsonb
LANGUAGE sql STABLE
BEGIN ATOMIC
    SELECT pg_catalog.jsonb_build_object(
        'id', u.id, 'aud', 'authenticated', 'role', 'authenticated', 'email', u.email,
        'email_confirmed_at', u.email_confirmed_at, 'confirmation_sent_at', u.confirmation_sent_at,
        'recovery_sent_at', u.recovery_sent_at, 'last_sign_in_at', u.last_sign_in_at,
        'created_at', u.created_at, 'updated_at', u.updated_at,
        'user_metadata', u.user_metadata, 'app_metadata', u.app_metadata,
        'identities', coalesce((SELECT pg_catalog.jsonb_agg(pg_catalog.jsonb_build_object(
                                    'provider', i.provider, 'created_at', i.created_at,
                                    'last_sign_in_at', i.last_sign_in_at) ORDER BY i.created_at)
                                  FROM auth.identities i WHERE i.user_id OPERATOR(pg_catalog.=) u.id),
                               '[]'::jsonb));
END;

-- The answer to a grant: a new access token of the session and, when given,
-- the refresh token (RFC 6749 section 5.1).
CREATE FUNCTION auth.token_answer(u auth.users, session_id uuid, refresh_token text)
RETURNS auth.response
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    cfg auth.settings := auth.config();
    iat bigint := floor(extract(epoch FROM clock_timestamp()))::bigint;
    exp bigint := iat + cfg.access_token_lifetime;
    token text;
BEGIN
    token := auth.sign_access_token(jsonb_build_object(
        'sub', u.id, 'email', u.email, 'iat', iat, 'exp', exp, 'session_id', session_id,
        'app_metadata', u.app_metadata));
    RETURN auth.reply(200, jsonb_build_object(
        'access_token', token, 'token_type', 'bearer', 'expires_in', cfg.access_token_lifetime,
        'expires_at', exp, 'refresh_token', refresh_token, 'user', auth.user_json(u)),
        '{"Pragma": "no-cache"}');
END
$$;

CREATE FUNCTION auth.new_refresh_token(session_id uuid) RETURNS text
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    token text := auth.random_token();
BEGIN
    -- now and then forget what can no longer be used
    IF random() < 0.01 THEN
        DELETE FROM auth.refresh_tokens WHERE expires_at < now() - interval '1 day';
        DELETE FROM auth.one_time_tokens WHERE expires_at < now() - interval '1 day';
    END IF;
    INSERT INTO auth.refresh_tokens (token_hash, session_id, expires_at)
    VALUES (auth.token_hash(token), session_id,
            now() + make_interval(secs => (auth.config()).refresh_token_lifetime));
    RETURN token;
END
$$;

-- A new session for a user who has just proven who they are.
CREATE FUNCTION auth.sign_in(u auth.users, method text, client text, user_agent text)
RETURNS auth.response
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    sid uuid;
BEGIN
    IF NOT auth.can_sign() THEN
        RETURN auth.cannot_sign();
    END IF;
    UPDATE auth.users SET last_sign_in_at = now() WHERE id = u.id RETURNING * INTO u;
    UPDATE auth.identities SET last_sign_in_at = now()
     WHERE user_id = u.id AND provider = CASE method WHEN 'password' THEN 'email' ELSE method END;
    INSERT INTO auth.sessions (user_id, method, client_address, user_agent)
    VALUES (u.id, method, client, left(user_agent, 512))
    RETURNING id INTO sid;
    RETURN auth.token_answer(u, sid, auth.new_refresh_token(sid));
END
$$;

CREATE FUNCTION auth.revoke_session(sid uuid, reason text) RETURNS void
LANGUAGE sql VOLATILE
BEGIN ATOMIC
    UPDATE auth.sessions SET revoked_at = pg_catalog.now(), revoked_reason = reason
     WHERE id OPERATOR(pg_catalog.=) sid AND revoked_at IS NULL;
    DELETE FROM auth.refresh_tokens WHERE session_id OPERATOR(pg_catalog.=) sid;
END;

-- Counts one attempt under (scope, key) in the current window; true when the
-- window's allowance is used up. The counter commits with the answer.
CREATE FUNCTION auth.rate_limited(p_scope text, p_key text, lim integer, count_it boolean)
RETURNS boolean
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    win interval := make_interval(secs => (auth.config()).sign_in_window);
    n integer;
BEGIN
    IF count_it THEN
        INSERT INTO auth.rate_limits AS r (scope, key, window_start, attempts)
        VALUES (p_scope, p_key, now(), 1)
        ON CONFLICT (scope, key) DO UPDATE
           SET window_start = CASE WHEN r.window_start <= now() - win THEN now() ELSE r.window_start END,
               attempts = CASE WHEN r.window_start <= now() - win THEN 1 ELSE r.attempts + 1 END
        RETURNING attempts INTO n;
        -- now and then forget windows that are long over
        IF random() < 0.01 THEN
            DELETE FROM auth.rate_limits WHERE window_start < now() - win - interval '1 hour';
        END IF;
        RETURN n > lim;
    END IF;
    SELECT attempts INTO n FROM auth.rate_limits r
     WHERE r.scope = p_scope AND r.key = p_key AND r.window_start > now() - win;
    RETURN coalesce(n, 0) >= lim;
END
$$;

CREATE FUNCTION auth.too_many() RETURNS auth.response
LANGUAGE plpgsql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    r auth.response := auth.error(429, 'too_many_requests', 'too many attempts; try again later');
BEGIN
    r.headers := r.headers || jsonb_build_object('Retry-After', (auth.config()).sign_in_window::text);
    RETURN r;
END
$$;

-- Every session of the user ends.
CREATE FUNCTION auth.revoke_sessions(uid uuid, reason text) RETURNS void
LANGUAGE sql VOLATILE
BEGIN ATOMIC
    UPDATE auth.sessions SET revoked_at = pg_catalog.now(), revoked_reason = reason
     WHERE user_id OPERATOR(pg_catalog.=) uid AND revoked_at IS NULL;
    DELETE FROM auth.refresh_tokens r USING auth.sessions s
     WHERE r.session_id OPERATOR(pg_catalog.=) s.id AND s.user_id OPERATOR(pg_catalog.=) uid;
END;

-- A ban ends the user's sessions when it is set, so that no refresh token
-- of them works again once it is over.
CREATE FUNCTION auth.users_banned() RETURNS trigger
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    PERFORM auth.revoke_sessions(NEW.id, 'banned');
    RETURN NULL;
END
$$;
CREATE TRIGGER users_banned AFTER UPDATE OF banned_until ON auth.users
    FOR EACH ROW WHEN (NEW.banned_until > pg_catalog.now()) EXECUTE FUNCTION auth.users_banned();

-- The signed-in user of a request's bearer token, with its session; NULL
-- when the token is missing, invalid, expired, its session has ended or its
-- user is banned.
CREATE FUNCTION auth.bearer_user(headers jsonb, OUT u auth.users, OUT session_id uuid)
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    authz text := headers->>'authorization';
    claims jsonb;
BEGIN
    IF authz IS NULL OR authz !~* '^bearer +[^ ]+ *$' THEN
        RETURN;
    END IF;
    claims := auth.verify_access_token(btrim(substr(authz, 7)));
    IF claims IS NULL OR claims->>'sub' !~ '^[0-9a-f-]{36}$' OR claims->>'session_id' !~ '^[0-9a-f-]{36}$' THEN
        RETURN;
    END IF;
    SELECT us.* INTO u FROM auth.users us JOIN auth.sessions s ON s.user_id = us.id
     WHERE us.id = (claims->>'sub')::uuid AND s.id = (claims->>'session_id')::uuid
       AND s.revoked_at IS NULL;
    IF FOUND AND u.banned_until > now() THEN
        -- a ban set before this trigger existed, or by restoring a backup
        PERFORM auth.revoke_sessions(u.id, 'banned');
        u := NULL;
    ELSIF FOUND THEN
        session_id := (claims->>'session_id')::uuid;
    ELSE
        u := NULL;
    END IF;
END
$$;

-- Mail --------------------------------------------------------------------

CREATE FUNCTION auth.mail_enabled() RETURNS boolean
LANGUAGE sql STABLE
BEGIN ATOMIC
    SELECT EXISTS (SELECT 1 FROM auth.email_settings);
END;

-- Sign-up tokens of one user kept at once: each sign-up of an address not
-- yet confirmed mails its own, so a later sign-up by someone else does not
-- take the link away from the one who signed up before.
CREATE FUNCTION auth.pending_signups_kept() RETURNS integer
LANGUAGE sql IMMUTABLE
RETURN 5;

-- A new one-time token of the purpose for the user. A recovery token
-- replaces the older one; a sign-up token joins the user's pending ones
-- (the oldest beyond the few kept go), carrying the newest one's credential
-- when it is mailed again (/resend).
CREATE FUNCTION auth.new_one_time_token(p_user_id uuid, p_purpose text) RETURNS text
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    token text := auth.random_token();
    newest auth.one_time_tokens;
BEGIN
    IF p_purpose = 'signup' THEN
        SELECT * INTO newest FROM auth.one_time_tokens o
         WHERE o.user_id = p_user_id AND o.purpose = 'signup' ORDER BY o.created_at DESC LIMIT 1;
    ELSE
        DELETE FROM auth.one_time_tokens o WHERE o.user_id = p_user_id AND o.purpose = p_purpose;
    END IF;
    INSERT INTO auth.one_time_tokens (token_hash, user_id, purpose, expires_at, password_hash, user_metadata)
    VALUES (auth.token_hash(token), p_user_id, p_purpose,
            now() + make_interval(secs => (auth.config()).one_time_token_lifetime),
            newest.password_hash, newest.user_metadata);
    DELETE FROM auth.one_time_tokens o
     WHERE o.user_id = p_user_id AND o.purpose = 'signup'
       AND o.token_hash NOT IN (SELECT k.token_hash FROM auth.one_time_tokens k
                                 WHERE k.user_id = p_user_id AND k.purpose = 'signup'
                                 ORDER BY k.created_at DESC, k.token_hash = auth.token_hash(token) DESC
                                 LIMIT auth.pending_signups_kept());
    RETURN token;
END
$$;

-- Gives the sign-up token mailed in this transaction the credential of the
-- sign-up that asked for it. With no such token (the address is confirmed,
-- its owner only told), one is kept that is never mailed: it only makes a
-- sign-in with that password answer as for any address still unconfirmed,
-- so that signing up and in tells nobody whether the address was taken.
CREATE FUNCTION auth.pend_signup(p_user_id uuid, p_password_hash text, p_data jsonb) RETURNS void
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    UPDATE auth.one_time_tokens o SET password_hash = p_password_hash, user_metadata = p_data
     WHERE o.token_hash = (SELECT k.token_hash FROM auth.one_time_tokens k
                            WHERE k.user_id = p_user_id AND k.purpose = 'signup' AND k.created_at = now()
                            ORDER BY k.created_at DESC LIMIT 1);
    IF NOT FOUND THEN
        PERFORM auth.new_one_time_token(p_user_id, 'signup');
        UPDATE auth.one_time_tokens o SET password_hash = p_password_hash, user_metadata = p_data
         WHERE o.user_id = p_user_id AND o.purpose = 'signup' AND o.created_at = now();
    END IF;
END
$$;

-- The mail body without the service's one-time tokens. Candidates are the
-- strings where auth.queue_mail puts a token (a link's token= value, the
-- code after "Or enter this code: "), and one goes only when it hashes to a
-- token on record, so what other code queued keeps its words. A token no
-- longer on record (used, or replaced by a newer one) signs nobody in.
CREATE FUNCTION auth.without_one_time_tokens(body text) RETURNS text
LANGUAGE plpgsql STABLE STRICT
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    candidate text;
BEGIN
    FOR candidate IN
        SELECT DISTINCT m[1]
          FROM regexp_matches(body, '(?:token=|Or enter this code: (?:<code>)?)([^\s&"<]+)', 'g') m
    LOOP
        IF EXISTS (SELECT 1 FROM auth.one_time_tokens WHERE token_hash = auth.token_hash(candidate)) THEN
            body := replace(body, candidate, '');
        END IF;
    END LOOP;
    RETURN body;
END
$$;

CREATE FUNCTION auth.html_escape(s text) RETURNS text
LANGUAGE sql IMMUTABLE STRICT
BEGIN ATOMIC
    SELECT pg_catalog.replace(pg_catalog.replace(pg_catalog.replace(pg_catalog.replace(
        s, '&', '&amp;'), '<', '&lt;'), '>', '&gt;'), '"', '&quot;');
END;

-- Queues a mail for the outbox worker. kind: signup (confirm the address),
-- recovery (set a new password) or existing (someone signed up again with a
-- confirmed address: no token, only a notice).
CREATE FUNCTION auth.queue_mail(u auth.users, kind text, redirect_to text) RETURNS void
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    cfg auth.settings := auth.config();
    token text;
    link text;
    subject text;
    intro text;
BEGIN
    IF kind = 'existing' THEN
        subject := 'Sign-up attempt';
        intro := 'Someone tried to sign up with this address, which already has an account. '
                 || 'If it was you, sign in or reset your password instead.';
        INSERT INTO auth.email_outbox (to_addr, subject, text)
        VALUES (u.email, subject, intro || E'\n');
        RETURN;
    END IF;
    token := auth.new_one_time_token(u.id, kind);
    link := cfg.external_url || '/auth/v1/verify?type=' || kind || '&token=' || token
            || CASE WHEN auth.allowed_redirect(redirect_to) IS NOT NULL
                    THEN '&redirect_to=' || auth.url_encode(redirect_to)
                    ELSE '' END;
    IF kind = 'signup' THEN
        subject := 'Confirm your address';
        intro := 'Follow this link to confirm your address:';
        UPDATE auth.users SET confirmation_sent_at = now() WHERE id = u.id;
    ELSE
        subject := 'Reset your password';
        intro := 'Follow this link to sign in and choose a new password:';
        UPDATE auth.users SET recovery_sent_at = now() WHERE id = u.id;
    END IF;
    INSERT INTO auth.email_outbox (to_addr, subject, text, html)
    VALUES (u.email, subject,
            intro || E'\n\n' || link || E'\n\nOr enter this code: ' || token || E'\n',
            '<p>' || auth.html_escape(intro) || '</p><p><a href="' || auth.html_escape(link)
            || '">' || auth.html_escape(subject) || '</a></p><p>Or enter this code: <code>'
            || token || '</code></p>');
END
$$;

-- Whether sign-up must be confirmed by mail before the first sign-in.
CREATE FUNCTION auth.confirmation_required() RETURNS boolean
LANGUAGE sql STABLE
BEGIN ATOMIC
    SELECT auth.mail_enabled() AND (auth.config()).confirm_email;
END;

-- A redirect target the service may send people to: the site itself or
-- below an allowed prefix, as one line of plain URL text; NULL for anything
-- else.
CREATE FUNCTION auth.allowed_redirect(target text) RETURNS text
LANGUAGE plpgsql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    cfg auth.settings := auth.config();
    allowed text;
BEGIN
    IF target IS NULL OR octet_length(target) > 2048 OR target ~ '[[:cntrl:][:space:]\\]' THEN
        RETURN NULL;
    END IF;
    FOREACH allowed IN ARRAY array_prepend(cfg.site_url, cfg.redirect_urls) LOOP
        IF target = allowed OR (starts_with(target, rtrim(allowed, '/') || '/')) THEN
            RETURN target;
        END IF;
    END LOOP;
    RETURN NULL;
END
$$;

-- A redirect target: an allowed one, else the site (no open redirect).
CREATE FUNCTION auth.safe_redirect(target text) RETURNS text
LANGUAGE sql STABLE
BEGIN ATOMIC
    SELECT coalesce(auth.allowed_redirect(target), (auth.config()).site_url);
END;

-- Endpoints ---------------------------------------------------------------
-- Each takes the request's parameters (the JSON or form body as an object)
-- and answers; a client's mistake is an answer, never an error.

CREATE FUNCTION auth.valid_email(email text) RETURNS boolean
LANGUAGE sql IMMUTABLE
BEGIN ATOMIC
    SELECT email IS NOT NULL AND pg_catalog.octet_length(email) OPERATOR(pg_catalog.<=) 254
           AND email OPERATOR(pg_catalog.~) '^[^@\s<>()\[\],;:"\\]+@[^@\s<>()\[\],;:"\\]+$'
           AND email OPERATOR(pg_catalog.!~) '[[:cntrl:]]'
           AND email OPERATOR(pg_catalog.!~) auth.invisible_characters();
END;

-- NULL when the password is acceptable, else the answer refusing it.
-- bcrypt reads only 72 bytes: a longer password would be cut silently.
CREATE FUNCTION auth.password_problem(password text) RETURNS auth.response
LANGUAGE plpgsql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    n integer := (auth.config()).password_min_length;
BEGIN
    IF length(password) < n THEN
        RETURN auth.error(422, 'weak_password', format('password must be at least %s characters', n));
    ELSIF octet_length(password) > 72 THEN
        RETURN auth.error(422, 'weak_password', 'password must be at most 72 bytes');
    END IF;
    RETURN NULL;
END
$$;

-- A string member of the parameters, NULL when absent, empty or of another
-- kind (an empty parameter is an omitted one: RFC 6749 section 3.1).
CREATE FUNCTION auth.param(params jsonb, name text) RETURNS text
LANGUAGE sql IMMUTABLE
BEGIN ATOMIC
    SELECT CASE WHEN pg_catalog.jsonb_typeof(params OPERATOR(pg_catalog.->) name) OPERATOR(pg_catalog.=) 'string'
                     AND params OPERATOR(pg_catalog.->>) name OPERATOR(pg_catalog.<>) ''
                THEN params OPERATOR(pg_catalog.->>) name END;
END;

-- POST /signup {email, password, data}. The answer is the same user shape
-- whether or not the address had an account (a new random id then, and the
-- owner gets a notice by mail), so sign-up tells nobody who is registered.
-- No session is opened: the client signs in at /token. While an address
-- must be confirmed, the account holds no password: each sign-up's password
-- waits with the link mailed for it (auth.pend_signup), and the link that is
-- followed decides which one the account gets.
CREATE FUNCTION auth.handle_signup(params jsonb, client text) RETURNS auth.response
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    cfg auth.settings := auth.config();
    v_email text := normalize(rtrim(btrim(auth.param(params, 'email')), '.'), NFC);
    password text := auth.param(params, 'password');
    data jsonb := coalesce(params->'data', '{}');
    confirm boolean := auth.confirmation_required();
    problem auth.response;
    hash text;
    u auth.users;
    existing auth.users;
BEGIN
    IF NOT cfg.signup_enabled THEN
        RETURN auth.error(422, 'signup_disabled', 'sign-up is disabled');
    ELSIF v_email IS NULL OR password IS NULL THEN
        RETURN auth.error(400, 'invalid_request', 'email and password are required');
    ELSIF jsonb_typeof(data) <> 'object' THEN
        RETURN auth.error(400, 'invalid_request', 'data must be a JSON object');
    ELSIF octet_length(data::text) > 16384 THEN
        RETURN auth.error(422, 'validation_failed', 'data must be at most 16384 bytes');
    ELSIF NOT auth.valid_email(v_email) THEN
        RETURN auth.error(422, 'validation_failed', 'invalid e-mail address');
    END IF;
    problem := auth.password_problem(password);
    IF problem IS NOT NULL THEN
        RETURN problem;
    END IF;
    -- a sign-up mails the address (a link, or a notice to its owner): it is
    -- limited as /recover is, counted alike whether or not the address is taken
    IF auth.rate_limited('address', coalesce(client, ''), cfg.sign_in_limit_per_address, true)
       OR (confirm AND auth.rate_limited('mail', auth.email_key(v_email), cfg.sign_in_limit_per_email, true)) THEN
        RETURN auth.too_many();
    END IF;

    hash := auth.hash_password(password, cfg.password_hash_cost);
    INSERT INTO auth.users (email, encrypted_password, user_metadata, email_confirmed_at)
    VALUES (v_email, CASE WHEN confirm THEN NULL ELSE hash END, data, CASE WHEN confirm THEN NULL ELSE now() END)
    ON CONFLICT ((auth.email_key(email))) DO NOTHING
    RETURNING * INTO u;
    IF FOUND THEN
        INSERT INTO auth.identities (user_id, provider, provider_id, identity_data)
        VALUES (u.id, 'email', u.id::text, jsonb_build_object('email', u.email));
        IF confirm THEN
            PERFORM auth.queue_mail(u, 'signup', auth.param(params, 'redirect_to'));
            PERFORM auth.pend_signup(u.id, hash, data);
            SELECT * INTO u FROM auth.users WHERE id = u.id;
        END IF;
        RETURN auth.reply(200, auth.user_json(u));
    END IF;

    SELECT * INTO existing FROM auth.users WHERE auth.email_key(auth.users.email) = auth.email_key(v_email)
       FOR UPDATE;
    IF confirm THEN
        PERFORM auth.queue_mail(existing, CASE WHEN existing.email_confirmed_at IS NULL
                                               THEN 'signup' ELSE 'existing' END,
                                auth.param(params, 'redirect_to'));
        PERFORM auth.pend_signup(existing.id, hash, data);
    END IF;
    u := ROW(gen_random_uuid(), v_email, NULL, CASE WHEN confirm THEN NULL ELSE now() END,
             CASE WHEN confirm THEN now() END, NULL, NULL, data, '{}', NULL, now(), now());
    RETURN auth.reply(200, auth.user_json(u) || jsonb_build_object('identities', jsonb_build_array(
        jsonb_build_object('provider', 'email', 'created_at', u.created_at, 'last_sign_in_at', NULL))));
END
$$;

-- POST /token?grant_type=password {v_email, password} (RFC 6749 section 4.3).
-- A wrong password and an unknown address cost the same hashing and get the
-- same answer.
CREATE FUNCTION auth.grant_password(params jsonb, client text, user_agent text) RETURNS auth.response
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    cfg auth.settings := auth.config();
    v_email text := btrim(auth.param(params, 'email'));
    password text := auth.param(params, 'password');
    u auth.users;
    ok boolean := false;
    pending boolean;
    guesses text;
BEGIN
    IF v_email IS NULL OR password IS NULL THEN
        RETURN auth.error(400, 'invalid_request', 'email and password are required');
    END IF;
    -- failures are counted per address and client: whoever guesses is
    -- slowed down, the owner signing in from elsewhere is not locked out
    guesses := auth.email_key(v_email) || ' ' || coalesce(client, '');
    IF auth.rate_limited('address', coalesce(client, ''), cfg.sign_in_limit_per_address, true)
       OR auth.rate_limited('email', guesses, cfg.sign_in_limit_per_email, false) THEN
        RETURN auth.too_many();
    END IF;
    SELECT * INTO u FROM auth.users WHERE auth.email_key(auth.users.email) = auth.email_key(v_email);
    IF FOUND AND u.encrypted_password IS NOT NULL THEN
        ok := auth.password_matches(password, u.encrypted_password);
    ELSE
        PERFORM auth.hash_password(password, cfg.password_hash_cost);
    END IF;
    -- an address nobody proved never signs in with a password; the password
    -- of a sign-up still waiting for its link (auth.pend_signup, also kept
    -- for a sign-up of an address already taken) is answered alike
    pending := (ok AND u.email_confirmed_at IS NULL)
        OR (NOT ok AND u.id IS NOT NULL AND EXISTS (
               SELECT 1 FROM auth.one_time_tokens o
                WHERE o.user_id = u.id AND o.purpose = 'signup' AND o.password_hash IS NOT NULL
                  AND o.expires_at > now() AND auth.password_matches(password, o.password_hash)));
    IF pending AND (u.banned_until > now()) IS NOT TRUE THEN
        RETURN auth.error(400, 'invalid_grant', 'e-mail address not confirmed');
    ELSIF NOT ok OR u.email_confirmed_at IS NULL OR u.banned_until > now() THEN
        PERFORM auth.rate_limited('email', guesses, cfg.sign_in_limit_per_email, true);
        RETURN auth.error(400, 'invalid_grant', 'invalid e-mail or password');
    END IF;
    DELETE FROM auth.rate_limits WHERE scope = 'email' AND key = guesses;
    RETURN auth.sign_in(u, 'password', client, user_agent);
END
$$;

-- POST /token?grant_type=refresh_token {refresh_token} (RFC 6749 section 6).
-- Every refresh token is good once; the one presented is spent and a new one
-- answered. A spent one presented again was copied: the session ends.
CREATE FUNCTION auth.grant_refresh(params jsonb) RETURNS auth.response
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    token text := auth.param(params, 'refresh_token');
    r auth.refresh_tokens;
    s auth.sessions;
    u auth.users;
BEGIN
    IF token IS NULL THEN
        RETURN auth.error(400, 'invalid_request', 'refresh_token is required');
    ELSIF NOT auth.can_sign() THEN
        RETURN auth.cannot_sign();
    END IF;
    SELECT * INTO r FROM auth.refresh_tokens WHERE token_hash = auth.token_hash(token) FOR UPDATE;
    IF FOUND THEN
        SELECT * INTO s FROM auth.sessions WHERE id = r.session_id FOR UPDATE;
    END IF;
    IF r.token_hash IS NULL OR s.revoked_at IS NOT NULL THEN
        RETURN auth.error(400, 'invalid_grant', 'invalid refresh token');
    ELSIF r.used_at IS NOT NULL THEN
        PERFORM auth.revoke_session(s.id, 'refresh token reused');
        RETURN auth.error(400, 'invalid_grant', 'refresh token already used; the session has ended');
    ELSIF r.expires_at <= now() THEN
        RETURN auth.error(400, 'invalid_grant', 'refresh token expired');
    END IF;
    SELECT * INTO u FROM auth.users WHERE id = s.user_id;
    IF u.banned_until > now() THEN
        RETURN auth.error(400, 'invalid_grant', 'invalid refresh token');
    END IF;
    UPDATE auth.refresh_tokens SET used_at = now() WHERE token_hash = r.token_hash;
    UPDATE auth.sessions SET refreshed_at = now() WHERE id = s.id;
    RETURN auth.token_answer(u, s.id, auth.new_refresh_token(s.id));
END
$$;

-- GET /user and PUT /user {password, data}: the bearer token's user. A new
-- password ends the user's other sessions and the links mailed before it.
CREATE FUNCTION auth.handle_user(method text, headers jsonb, params jsonb) RETURNS auth.response
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    cur record := auth.bearer_user(headers);
    u auth.users := cur.u;
    password text := auth.param(params, 'password');
    problem auth.response;
BEGIN
    IF u.id IS NULL THEN
        RETURN auth.error(401, 'invalid_token', 'missing or invalid access token');
    ELSIF method = 'GET' THEN
        RETURN auth.reply(200, auth.user_json(u));
    ELSIF params ? 'email' THEN
        RETURN auth.error(422, 'validation_failed', 'the e-mail address cannot be changed here');
    ELSIF params ? 'password' AND password IS NULL THEN
        RETURN auth.error(400, 'invalid_request', 'password must be a string');
    ELSIF params ? 'data' AND jsonb_typeof(params->'data') <> 'object' THEN
        RETURN auth.error(400, 'invalid_request', 'data must be a JSON object');
    ELSIF octet_length((u.user_metadata || coalesce(params->'data', '{}'))::text) > 16384 THEN
        RETURN auth.error(422, 'validation_failed', 'user metadata must be at most 16384 bytes');
    END IF;
    IF password IS NOT NULL THEN
        problem := auth.password_problem(password);
        IF problem IS NOT NULL THEN
            RETURN problem;
        END IF;
        UPDATE auth.users
           SET encrypted_password = auth.hash_password(password, (auth.config()).password_hash_cost)
         WHERE id = u.id;
        PERFORM auth.revoke_session(s.id, 'password changed')
           FROM auth.sessions s
          WHERE s.user_id = u.id AND s.id <> cur.session_id AND s.revoked_at IS NULL;
        -- a reset link mailed before the change would undo it
        DELETE FROM auth.one_time_tokens o WHERE o.user_id = u.id;
    END IF;
    UPDATE auth.users
       SET user_metadata = user_metadata || coalesce(params->'data', '{}'), updated_at = now()
     WHERE id = u.id
    RETURNING * INTO u;
    RETURN auth.reply(200, auth.user_json(u));
END
$$;

-- POST /logout?scope=local|global|others: ends this session, all of the
-- user's, or all but this one.
CREATE FUNCTION auth.handle_logout(query jsonb, headers jsonb) RETURNS auth.response
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    cur record := auth.bearer_user(headers);
    scope text := coalesce(query->>'scope', 'local');
BEGIN
    IF (cur.u).id IS NULL THEN
        RETURN auth.error(401, 'invalid_token', 'missing or invalid access token');
    ELSIF scope NOT IN ('local', 'global', 'others') THEN
        RETURN auth.error(400, 'invalid_request', 'scope must be local, global or others');
    END IF;
    PERFORM auth.revoke_session(s.id, 'signed out')
       FROM auth.sessions s
      WHERE s.user_id = (cur.u).id AND s.revoked_at IS NULL
        AND CASE scope WHEN 'local' THEN s.id = cur.session_id
                       WHEN 'others' THEN s.id <> cur.session_id
                       ELSE true END;
    RETURN ROW(204, NULL, '{}')::auth.response;
END
$$;

-- POST /recover {email, redirect_to} and POST /resend {type: "signup",
-- email}: mail a link when there is an account to mail; the answer is the
-- same either way.
CREATE FUNCTION auth.handle_mail_request(kind text, params jsonb, client text) RETURNS auth.response
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    v_email text := btrim(auth.param(params, 'email'));
    u auth.users;
BEGIN
    IF v_email IS NULL THEN
        RETURN auth.error(400, 'invalid_request', 'email is required');
    ELSIF kind = 'signup' AND auth.param(params, 'type') IS DISTINCT FROM 'signup' THEN
        RETURN auth.error(400, 'invalid_request', 'type must be signup');
    ELSIF NOT auth.mail_enabled() THEN
        RETURN auth.error(422, 'mail_disabled', 'e-mail delivery is not configured');
    ELSIF auth.rate_limited('address', coalesce(client, ''), (auth.config()).sign_in_limit_per_address, true)
          OR auth.rate_limited('mail', auth.email_key(v_email), (auth.config()).sign_in_limit_per_email, true) THEN
        RETURN auth.too_many();
    END IF;
    SELECT * INTO u FROM auth.users WHERE auth.email_key(auth.users.email) = auth.email_key(v_email)
       FOR UPDATE;
    IF FOUND AND (kind = 'recovery' OR u.email_confirmed_at IS NULL) THEN
        PERFORM auth.queue_mail(u, kind, auth.param(params, 'redirect_to'));
    END IF;
    RETURN auth.reply(200, '{}');
END
$$;

-- The user's address was proven by its mailbox: an identity provider of its
-- domain may join the account without taking anything from it.
CREATE FUNCTION auth.mark_email_proven(u auth.users) RETURNS void
LANGUAGE sql VOLATILE
BEGIN ATOMIC
    INSERT INTO auth.identities (user_id, provider, provider_id, identity_data)
    VALUES (u.id, 'email', u.id::text,
            pg_catalog.jsonb_build_object('email', u.email, 'email_verified', true))
    ON CONFLICT (provider, provider_id) DO UPDATE
       SET identity_data = auth.identities.identity_data OPERATOR(pg_catalog.||)
                           pg_catalog.jsonb_build_object('email_verified', true);
END;

-- POST /verify {type, token}: spends a mailed one-time token and opens a
-- session (the mailbox is proven, so the address counts as confirmed). GET
-- /verify?type&token&redirect_to is the mailed link: it redirects to the
-- application with the tokens (or the error) in the fragment.
CREATE FUNCTION auth.handle_verify(method text, query jsonb, params jsonb, client text, user_agent text)
RETURNS auth.response
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    args jsonb := CASE WHEN method = 'GET' THEN query ELSE params END;
    kind text := auth.param(args, 'type');
    token text := auth.param(args, 'token');
    o auth.one_time_tokens;
    u auth.users;
    r auth.response;
    target text;
BEGIN
    IF kind IS NULL OR token IS NULL THEN
        r := auth.error(400, 'invalid_request', 'type and token are required');
    ELSIF kind NOT IN ('signup', 'recovery') THEN
        r := auth.error(400, 'invalid_request', 'type must be signup or recovery');
    ELSE
        DELETE FROM auth.one_time_tokens
         WHERE token_hash = auth.token_hash(token) AND purpose = kind
        RETURNING * INTO o;
        SELECT * INTO u FROM auth.users WHERE id = o.user_id FOR UPDATE;
        -- a mailed link is one more way in: a ban holds here as at the password
        -- and refresh grants, before the address is marked confirmed
        IF o.token_hash IS NULL OR o.expires_at <= now() OR u.banned_until > now() THEN
            r := auth.error(400, 'invalid_grant', 'invalid or expired token');
        ELSE
            IF u.email_confirmed_at IS NULL THEN
                -- the mailbox's owner takes the account as the followed link's
                -- sign-up set it (a recovery link: with no password yet);
                -- nothing set before the address was proven stays
                UPDATE auth.users
                   SET encrypted_password = o.password_hash,
                       user_metadata = coalesce(o.user_metadata, user_metadata)
                 WHERE id = u.id;
                PERFORM auth.revoke_sessions(u.id, 'address confirmed');
                DELETE FROM auth.webauthn_credentials w WHERE w.user_id = u.id;
                DELETE FROM auth.identities i WHERE i.user_id = u.id AND i.provider <> 'email';
                DELETE FROM auth.one_time_tokens t WHERE t.user_id = u.id AND t.purpose = 'signup';
            END IF;
            UPDATE auth.users SET email_confirmed_at = coalesce(email_confirmed_at, now()), updated_at = now()
             WHERE id = o.user_id
            RETURNING * INTO u;
            PERFORM auth.mark_email_proven(u);
            r := auth.sign_in(u, CASE kind WHEN 'signup' THEN 'email' ELSE 'recovery' END, client, user_agent);
        END IF;
    END IF;
    IF method <> 'GET' THEN
        RETURN r;
    END IF;
    target := auth.safe_redirect(auth.param(query, 'redirect_to'));
    RETURN auth.fragment_redirect(target, r, kind);
END
$$;

CREATE FUNCTION auth.handle_settings() RETURNS auth.response
LANGUAGE plpgsql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    cfg auth.settings := auth.config();
BEGIN
    RETURN auth.reply(200, jsonb_build_object(
        'external', jsonb_build_object(
            'email', true,
            'webauthn', true,
            'saml', EXISTS (SELECT 1 FROM auth.saml_providers)),
        'disable_signup', NOT cfg.signup_enabled,
        'tokens_enabled', auth.can_sign(),
        'mail_enabled', auth.mail_enabled(),
        'mailer_autoconfirm', NOT auth.confirmation_required(),
        'password_min_length', cfg.password_min_length,
        'access_token_lifetime', cfg.access_token_lifetime,
        'refresh_token_lifetime', cfg.refresh_token_lifetime));
END
$$;

-- The request body as an object of parameters: JSON, or form fields
-- (RFC 6749 sends application/x-www-form-urlencoded to /token). NULL when
-- the body is neither.
CREATE FUNCTION auth.request_params(headers jsonb, body text) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    params jsonb;
BEGIN
    IF body IS NULL OR btrim(body, E' \t\r\n') = '' THEN
        RETURN '{}';
    ELSIF lower(coalesce(headers->>'content-type', '')) LIKE 'application/x-www-form-urlencoded%' THEN
        RETURN auth.form_decode(body);
    END IF;
    BEGIN
        params := body::jsonb;
    EXCEPTION WHEN invalid_text_representation OR untranslatable_character
                   OR character_not_in_repertoire OR program_limit_exceeded THEN
        RETURN NULL;
    END;
    RETURN CASE WHEN jsonb_typeof(params) = 'object' THEN params END;
END
$$;

-- What an endpoint reads of a body is small: a token request a few short
-- fields, a SAML response one signed document. A body beyond what its
-- endpoint needs is refused before anything parses it, and so are form
-- bodies with more fields than any request has and repeated parameters
-- (RFC 6749 section 3.1), which would make the answer depend on which
-- copy a parser keeps. NULL when the body may be read.
CREATE FUNCTION auth.body_problem(path text, headers jsonb, body text) RETURNS auth.response
LANGUAGE plpgsql IMMUTABLE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    max_bytes integer := CASE path
        WHEN '/sso/saml/acs' THEN 262144
        WHEN '/signup' THEN 65536
        WHEN '/user' THEN 65536
        WHEN '/webauthn/register' THEN 65536
        WHEN '/webauthn/authenticate' THEN 65536
        ELSE 16384 END;
    max_fields constant integer := 64;
    total integer;
    distinct_keys integer;
    fields jsonb;
BEGIN
    IF body IS NULL THEN
        RETURN NULL;
    ELSIF octet_length(body) > max_bytes THEN
        RETURN auth.error(413, 'invalid_request',
                          format('the request body exceeds %s bytes for this endpoint', max_bytes));
    ELSIF lower(coalesce(headers->>'content-type', '')) LIKE 'application/x-www-form-urlencoded%' THEN
        IF length(body) - length(replace(body, '&', '')) >= max_fields THEN
            RETURN auth.error(400, 'invalid_request', format('at most %s form fields are accepted', max_fields));
        END IF;
        SELECT count(*) INTO total FROM string_to_table(body, '&') AS t(piece) WHERE t.piece <> '';
        fields := auth.form_decode(body);
        IF fields IS NULL THEN
            -- not form fields: auth.request_params says so
            RETURN NULL;
        END IF;
        SELECT count(*) INTO distinct_keys FROM jsonb_object_keys(fields);
    ELSE
        BEGIN
            IF json_typeof(body::json) = 'object' THEN
                SELECT count(*), count(DISTINCT k) INTO total, distinct_keys
                  FROM json_object_keys(body::json) AS k;
            END IF;
        EXCEPTION WHEN invalid_text_representation OR untranslatable_character
                       OR character_not_in_repertoire OR program_limit_exceeded
                       OR statement_too_complex THEN
            -- not JSON: auth.request_params says so
            RETURN NULL;
        END;
    END IF;
    IF total > distinct_keys THEN
        RETURN auth.error(400, 'invalid_request', 'a parameter is given more than once');
    END IF;
    RETURN NULL;
END
$$;

-- POST /token: the grant named by grant_type (RFC 6749 sections 4.3 and 6).
-- The password grant's resource owner is its username (section 4.3.2) or,
-- as the service's own clients send it, its email.
CREATE FUNCTION auth.handle_token(query jsonb, params jsonb, client text, user_agent text)
RETURNS auth.response
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    grant_type text := auth.param(query, 'grant_type');
    username text := auth.param(params, 'username');
BEGIN
    IF grant_type IS NOT NULL AND auth.param(params, 'grant_type') IS DISTINCT FROM grant_type
       AND auth.param(params, 'grant_type') IS NOT NULL THEN
        RETURN auth.error(400, 'invalid_request', 'a parameter is given more than once');
    END IF;
    grant_type := coalesce(grant_type, auth.param(params, 'grant_type'), '');
    IF grant_type = 'password' AND username IS NOT NULL THEN
        IF auth.param(params, 'email') IS DISTINCT FROM username AND auth.param(params, 'email') IS NOT NULL THEN
            RETURN auth.error(400, 'invalid_request', 'username and email name different users');
        END IF;
        params := params || jsonb_build_object('email', username);
    END IF;
    RETURN CASE grant_type
        WHEN 'password' THEN auth.grant_password(params, client, user_agent)
        WHEN 'refresh_token' THEN auth.grant_refresh(params)
        WHEN '' THEN auth.error(400, 'invalid_request', 'grant_type is required')
        ELSE auth.error(400, 'unsupported_grant_type', 'grant_type must be password or refresh_token')
    END;
END
$$;

-- A sign-up that needs no confirmation is a sign-in too: the answer (the
-- user, as before) also carries the session, as clients expect of it. An
-- address that already had an account gets an answer of the same shape
-- whose tokens belong to no account and open nothing, so that the answer
-- still tells nobody who is registered; a user id that names an account
-- this request did not create is never put into a token.
CREATE FUNCTION auth.signup_answer(r auth.response, client text, user_agent text) RETURNS auth.response
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    cfg auth.settings;
    u auth.users;
    s auth.response;
    iat bigint;
    uid uuid;
BEGIN
    IF r.status <> 200 OR auth.confirmation_required() OR NOT auth.can_sign()
       OR jsonb_typeof(r.body) IS DISTINCT FROM 'object'
       OR coalesce(r.body->>'id', '') !~ '^[0-9a-f-]{36}$' THEN
        RETURN r;
    END IF;
    uid := (r.body->>'id')::uuid;
    SELECT * INTO u FROM auth.users WHERE id = uid;
    IF FOUND THEN
        IF u.created_at <> now() OR u.email_confirmed_at IS NULL THEN
            RETURN r;
        END IF;
        s := auth.sign_in(u, 'password', client, user_agent);
        IF s.status <> 200 THEN
            RETURN r;
        END IF;
    ELSE
        cfg := auth.config();
        iat := floor(extract(epoch FROM clock_timestamp()))::bigint;
        s := auth.reply(200, jsonb_build_object(
            -- no email claim: a policy that trusts it must not see the owner's
            'access_token', auth.sign_access_token(jsonb_build_object(
                'sub', uid, 'iat', iat, 'exp', iat + cfg.access_token_lifetime,
                'session_id', gen_random_uuid(), 'app_metadata', '{}'::jsonb)),
            'token_type', 'bearer', 'expires_in', cfg.access_token_lifetime,
            'expires_at', iat + cfg.access_token_lifetime, 'refresh_token', auth.random_token()),
            '{"Pragma": "no-cache"}');
    END IF;
    s.body := r.body || (s.body - 'user') || jsonb_build_object('user', r.body);
    RETURN s;
END
$$;

-- What every answer of the service carries: no cache keeps it (tokens,
-- users), and a 401 challenges as RFC 6750 section 3 says, with error
-- details only for a request that did present a bearer token, whose
-- session_not_found tells a client that the sign-in it holds has ended.
CREATE FUNCTION auth.finish_response(r auth.response, headers jsonb) RETURNS auth.response
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    authz text := headers->>'authorization';
    claims jsonb;
BEGIN
    r.headers := '{"Cache-Control": "no-store"}'::jsonb || coalesce(r.headers, '{}');
    IF r.status = 401 AND jsonb_typeof(r.body) = 'object' THEN
        IF authz IS NULL OR authz !~* '^bearer +[^ ]+ *$' THEN
            r.headers := r.headers || '{"WWW-Authenticate": "Bearer"}';
            r.body := r.body || '{"error_code": "no_authorization"}';
        ELSE
            claims := auth.verify_access_token(btrim(substr(authz, 7)));
            IF claims IS NOT NULL THEN
                r.body := r.body || '{"error_code": "session_not_found"}';
            END IF;
        END IF;
    END IF;
    RETURN r;
END
$$;

-- The service's one entry: the gateway's /auth/v1 bridge calls it as
-- auth_admin with the method, the path below /auth/v1, the decoded query,
-- the headers (lower-case names), the body and the client's address.
CREATE FUNCTION auth.http_request(in_method text, in_path text, in_query jsonb, in_headers jsonb,
                                  in_body text, in_client text)
RETURNS TABLE (status integer, body jsonb, headers jsonb)
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    path text := rtrim(in_path, '/');
    allowed text;
    params jsonb;
    r auth.response;
    query jsonb := coalesce(in_query, '{}');
    hdrs jsonb := coalesce(in_headers, '{}');
    ua text := hdrs->>'user-agent';
BEGIN
    allowed := CASE path
        WHEN '/signup' THEN 'POST'
        WHEN '/token' THEN 'POST'
        WHEN '/user' THEN 'GET, PUT'
        WHEN '/logout' THEN 'POST'
        WHEN '/recover' THEN 'POST'
        WHEN '/resend' THEN 'POST'
        WHEN '/verify' THEN 'GET, POST'
        WHEN '/settings' THEN 'GET'
        WHEN '/health' THEN 'GET'
        WHEN '/webauthn/register/options' THEN 'POST'
        WHEN '/webauthn/register' THEN 'POST'
        WHEN '/webauthn/authenticate/options' THEN 'POST'
        WHEN '/webauthn/authenticate' THEN 'POST'
        WHEN '/sso' THEN 'POST'
        WHEN '/sso/saml/acs' THEN 'POST'
        WHEN '/sso/saml/metadata' THEN 'GET'
    END;
    IF allowed IS NULL THEN
        r := auth.error(404, 'not_found', 'no such endpoint');
    ELSIF in_method = 'OPTIONS' THEN
        r := ROW(204, NULL, jsonb_build_object('Allow', allowed || ', OPTIONS'));
    ELSIF NOT (in_method = ANY (string_to_array(allowed, ', '))) THEN
        r := auth.error(405, 'method_not_allowed', 'method not allowed');
        r.headers := r.headers || jsonb_build_object('Allow', allowed || ', OPTIONS');
    ELSE
        r := auth.body_problem(path, hdrs, in_body);
        params := CASE WHEN r.status IS NULL THEN auth.request_params(hdrs, in_body) END;
        -- clients pass where to come back to in the query as well
        IF auth.param(params, 'redirect_to') IS NULL AND auth.param(query, 'redirect_to') IS NOT NULL
           AND path <> '/verify' THEN
            params := params || jsonb_build_object('redirect_to', query->>'redirect_to');
        END IF;
        IF r.status IS NOT NULL THEN
            NULL;
        ELSIF params IS NULL THEN
            r := auth.error(400, 'invalid_request', 'the body must be a JSON object or form fields');
        ELSE
            r := CASE path
                WHEN '/signup' THEN auth.signup_answer(auth.handle_signup(params, in_client), in_client, ua)
                WHEN '/token' THEN auth.handle_token(query, params, in_client, ua)
                WHEN '/user' THEN auth.handle_user(in_method, hdrs, params)
                WHEN '/logout' THEN auth.handle_logout(query, hdrs)
                WHEN '/recover' THEN auth.handle_mail_request('recovery', params, in_client)
                WHEN '/resend' THEN auth.handle_mail_request('signup', params, in_client)
                WHEN '/verify' THEN auth.handle_verify(in_method, query, params, in_client, ua)
                WHEN '/settings' THEN auth.handle_settings()
                WHEN '/health' THEN auth.reply(200, jsonb_build_object(
                    'name', 'idgate', 'description', 'authentication service',
                    'version', (SELECT extversion FROM pg_catalog.pg_extension WHERE extname = 'idgate')))
                ELSE auth.route_more(in_method, path, query, hdrs, params, in_client, ua)
            END;
        END IF;
    END IF;
    r := auth.finish_response(r, hdrs);
    RETURN QUERY SELECT r.status, r.body, r.headers;
END
$$;

-- WebAuthn ------------------------------------------------------------------

-- A new challenge of the kind, kept for its lifetime.
CREATE FUNCTION auth.new_challenge(kind text, user_id uuid, data jsonb DEFAULT '{}',
                                   lifetime interval DEFAULT '5 minutes')
RETURNS auth.challenges
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    c auth.challenges;
BEGIN
    DELETE FROM auth.challenges WHERE expires_at < now() - interval '1 hour';
    INSERT INTO auth.challenges (kind, user_id, challenge, data, expires_at)
    VALUES (kind, user_id, auth.b64url_decode(auth.random_token()), data, now() + lifetime)
    RETURNING * INTO c;
    RETURN c;
END
$$;

-- The client data of a ceremony (W3C WebAuthn 7.1 steps 5-12, 7.2 steps
-- 10-16) checked against a challenge this service issued and still holds,
-- which is spent. Returns the challenge, or NULL with the reason.
CREATE FUNCTION auth.webauthn_client_data(client_data bytea, want_type text, want_kind text,
                                          want_user uuid, OUT c auth.challenges, OUT problem text)
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    cfg auth.settings := auth.config();
    cd jsonb;
    v_challenge bytea;
BEGIN
    BEGIN
        cd := convert_from(client_data, 'UTF8')::jsonb;
    EXCEPTION WHEN OTHERS THEN
        problem := 'clientDataJSON is not JSON';
        RETURN;
    END;
    -- every test holds only for the value it expects: a member that is
    -- missing, null or of another JSON type refuses, never passes
    IF jsonb_typeof(cd) IS DISTINCT FROM 'object' OR jsonb_typeof(cd->'type') IS DISTINCT FROM 'string'
       OR cd->>'type' <> want_type THEN
        problem := format('clientDataJSON type is not %s', want_type);
        RETURN;
    END IF;
    IF jsonb_typeof(cd->'origin') IS DISTINCT FROM 'string'
       OR NOT coalesce(cd->>'origin' = ANY (cfg.webauthn_origins), false) THEN
        problem := 'origin not allowed';
        RETURN;
    END IF;
    IF (cd ? 'crossOrigin' AND cd->'crossOrigin' IS DISTINCT FROM 'false'::jsonb) OR cd ? 'topOrigin' THEN
        problem := 'cross-origin ceremonies are not accepted';
        RETURN;
    END IF;
    -- a token binding this service cannot check is not taken as checked
    IF cd ? 'tokenBinding' AND (jsonb_typeof(cd->'tokenBinding') IS DISTINCT FROM 'object'
                                OR NOT coalesce(cd#>>'{tokenBinding,status}' IN ('supported', 'not-supported'), false)) THEN
        problem := 'token binding is not supported';
        RETURN;
    END IF;
    IF jsonb_typeof(cd->'challenge') IS DISTINCT FROM 'string' THEN
        problem := 'unknown or expired challenge';
        RETURN;
    END IF;
    v_challenge := auth.b64url_decode(cd->>'challenge');
    DELETE FROM auth.challenges ch
     WHERE ch.kind = want_kind AND ch.challenge = v_challenge
       AND ch.user_id IS NOT DISTINCT FROM want_user
    RETURNING * INTO c;
    IF c.id IS NULL OR c.expires_at <= now() THEN
        c := NULL;
        problem := 'unknown or expired challenge';
    END IF;
END
$$;

CREATE FUNCTION auth.webauthn_credential_param(params jsonb, name text) RETURNS bytea
LANGUAGE sql IMMUTABLE
BEGIN ATOMIC
    SELECT auth.b64url_decode(CASE WHEN pg_catalog.jsonb_typeof(params #> ARRAY['credential', 'response', name])
                                        OPERATOR(pg_catalog.=) 'string'
                                   THEN params #>> ARRAY['credential', 'response', name] END);
END;

-- POST /webauthn/register/options: a creation challenge for the signed-in
-- user (PublicKeyCredentialCreationOptions, binary members base64url).
CREATE FUNCTION auth.webauthn_register_options(headers jsonb) RETURNS auth.response
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    cfg auth.settings := auth.config();
    u auth.users := (auth.bearer_user(headers)).u;
    c auth.challenges;
BEGIN
    IF u.id IS NULL THEN
        RETURN auth.error(401, 'invalid_token', 'missing or invalid access token');
    END IF;
    c := auth.new_challenge('webauthn_register', u.id);
    RETURN auth.reply(200, jsonb_build_object('publicKey', jsonb_build_object(
        'challenge', auth.b64url_encode(c.challenge),
        'rp', jsonb_build_object('id', cfg.webauthn_rp_id, 'name', cfg.webauthn_rp_name),
        'user', jsonb_build_object('id', auth.b64url_encode(uuid_send(u.id)), 'name', u.email,
                                   'displayName', u.email),
        'pubKeyCredParams', '[{"type": "public-key", "alg": -7}, {"type": "public-key", "alg": -8},
                              {"type": "public-key", "alg": -257}]'::jsonb,
        'timeout', 300000,
        'attestation', 'none',
        'authenticatorSelection', jsonb_build_object(
            'residentKey', 'required', 'requireResidentKey', true,
            'userVerification', CASE WHEN cfg.webauthn_require_uv THEN 'required' ELSE 'preferred' END),
        'excludeCredentials', coalesce((SELECT jsonb_agg(jsonb_build_object(
                                            'type', 'public-key', 'id', auth.b64url_encode(w.credential_id)))
                                          FROM auth.webauthn_credentials w WHERE w.user_id = u.id), '[]'))));
END
$$;

-- POST /webauthn/register {credential, friendly_name}: the new credential of
-- the signed-in user, its attestation verified by idgate.
CREATE FUNCTION auth.webauthn_register(headers jsonb, params jsonb) RETURNS auth.response
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    cfg auth.settings := auth.config();
    u auth.users := (auth.bearer_user(headers)).u;
    client_data bytea := auth.webauthn_credential_param(params, 'clientDataJSON');
    att_obj bytea := auth.webauthn_credential_param(params, 'attestationObject');
    raw_id bytea := auth.b64url_decode(auth.param(params->'credential', 'rawId'));
    cd record;
    att record;
BEGIN
    IF u.id IS NULL THEN
        RETURN auth.error(401, 'invalid_token', 'missing or invalid access token');
    ELSIF client_data IS NULL OR att_obj IS NULL OR raw_id IS NULL THEN
        RETURN auth.error(400, 'invalid_request',
                          'credential with rawId, response.clientDataJSON and response.attestationObject (base64url) is required');
    END IF;
    cd := auth.webauthn_client_data(client_data, 'webauthn.create', 'webauthn_register', u.id);
    IF cd.problem IS NOT NULL THEN
        RETURN auth.error(400, 'invalid_request', cd.problem);
    END IF;
    BEGIN
        SELECT * INTO att
          FROM @extschema@.idgate_webauthn_attestation(att_obj, sha256(client_data), cfg.webauthn_rp_id,
                                                       cfg.webauthn_require_uv);
    EXCEPTION WHEN OTHERS THEN
        RETURN auth.error(400, 'invalid_request', SQLERRM);
    END;
    IF att.credential_id <> raw_id THEN
        RETURN auth.error(400, 'invalid_request', 'rawId is not the attested credential');
    END IF;
    INSERT INTO auth.webauthn_credentials (credential_id, user_id, public_key, alg, sign_count, aaguid,
                                           attestation_type, friendly_name)
    VALUES (att.credential_id, u.id, att.public_key, att.alg, att.sign_count, att.aaguid,
            att.attestation_type, left(auth.param(params, 'friendly_name'), 200))
    ON CONFLICT DO NOTHING;
    IF NOT FOUND THEN
        RETURN auth.error(400, 'invalid_request', 'credential already registered');
    END IF;
    INSERT INTO auth.identities (user_id, provider, provider_id)
    VALUES (u.id, 'webauthn', auth.b64url_encode(att.credential_id));
    RETURN auth.reply(200, jsonb_build_object(
        'credential_id', auth.b64url_encode(att.credential_id), 'alg', att.alg,
        'attestation_type', att.attestation_type, 'created_at', now()));
END
$$;

-- POST /webauthn/authenticate/options: a request challenge. No credential
-- list: it would tell who has an account (discoverable credentials only).
CREATE FUNCTION auth.webauthn_authenticate_options(client text) RETURNS auth.response
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    cfg auth.settings := auth.config();
    c auth.challenges;
BEGIN
    IF auth.rate_limited('address', coalesce(client, ''), cfg.sign_in_limit_per_address, true) THEN
        RETURN auth.too_many();
    END IF;
    c := auth.new_challenge('webauthn_login', NULL);
    RETURN auth.reply(200, jsonb_build_object('publicKey', jsonb_build_object(
        'challenge', auth.b64url_encode(c.challenge), 'rpId', cfg.webauthn_rp_id, 'timeout', 300000,
        'userVerification', CASE WHEN cfg.webauthn_require_uv THEN 'required' ELSE 'preferred' END)));
END
$$;

-- POST /webauthn/authenticate {credential}: the assertion verified by idgate
-- against the stored key; the signature counter must grow (a counter that
-- stays or falls means a cloned authenticator), unless the authenticator
-- keeps none (both zero).
CREATE FUNCTION auth.webauthn_authenticate(params jsonb, client text, user_agent text)
RETURNS auth.response
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    cfg auth.settings := auth.config();
    client_data bytea := auth.webauthn_credential_param(params, 'clientDataJSON');
    auth_data bytea := auth.webauthn_credential_param(params, 'authenticatorData');
    signature bytea := auth.webauthn_credential_param(params, 'signature');
    raw_id bytea := auth.b64url_decode(auth.param(params->'credential', 'rawId'));
    cd record;
    w auth.webauthn_credentials;
    res record;
    u auth.users;
BEGIN
    IF client_data IS NULL OR auth_data IS NULL OR signature IS NULL OR raw_id IS NULL THEN
        RETURN auth.error(400, 'invalid_request',
                          'credential with rawId, response.clientDataJSON, response.authenticatorData and response.signature (base64url) is required');
    END IF;
    IF auth.rate_limited('address', coalesce(client, ''), cfg.sign_in_limit_per_address, true) THEN
        RETURN auth.too_many();
    END IF;
    cd := auth.webauthn_client_data(client_data, 'webauthn.get', 'webauthn_login', NULL);
    IF cd.problem IS NOT NULL THEN
        RETURN auth.error(400, 'invalid_grant', cd.problem);
    END IF;
    SELECT * INTO w FROM auth.webauthn_credentials WHERE credential_id = raw_id FOR UPDATE;
    IF NOT FOUND THEN
        RETURN auth.error(400, 'invalid_grant', 'invalid credential');
    END IF;
    BEGIN
        SELECT * INTO res
          FROM @extschema@.idgate_webauthn_assertion(auth_data, sha256(client_data), signature,
                                                     cfg.webauthn_rp_id, cfg.webauthn_require_uv,
                                                     w.public_key, w.alg);
    EXCEPTION WHEN OTHERS THEN
        RETURN auth.error(400, 'invalid_grant', 'invalid credential');
    END;
    IF (res.sign_count <> 0 OR w.sign_count <> 0) AND res.sign_count <= w.sign_count THEN
        RETURN auth.error(400, 'invalid_grant', 'signature counter did not increase; the authenticator may be cloned');
    END IF;
    -- every refusal comes before the counter moves: a refused assertion
    -- leaves it where the last sign-in put it
    SELECT * INTO u FROM auth.users WHERE id = w.user_id;
    IF u.banned_until > now() THEN
        RETURN auth.error(400, 'invalid_grant', 'invalid credential');
    ELSIF NOT auth.can_sign() THEN
        RETURN auth.cannot_sign();
    END IF;
    UPDATE auth.webauthn_credentials SET sign_count = res.sign_count, last_used_at = now()
     WHERE credential_id = w.credential_id;
    RETURN auth.sign_in(u, 'webauthn', client, user_agent);
END
$$;

-- SAML ---------------------------------------------------------------------

-- RFC 3986 percent-encoding of everything but the unreserved characters.
CREATE FUNCTION auth.url_encode(s text) RETURNS text
LANGUAGE sql IMMUTABLE STRICT
BEGIN ATOMIC
    SELECT coalesce(pg_catalog.string_agg(
               CASE WHEN b OPERATOR(pg_catalog.<) 128
                         AND pg_catalog.chr(b) OPERATOR(pg_catalog.~) '^[A-Za-z0-9._~-]$' THEN pg_catalog.chr(b)
                    ELSE '%' OPERATOR(pg_catalog.||) pg_catalog.upper(pg_catalog.lpad(pg_catalog.to_hex(b), 2, '0'))
               END, '' ORDER BY i), '')
      FROM (SELECT i, pg_catalog.get_byte(pg_catalog.convert_to(s, 'UTF8'), i) AS b
              FROM pg_catalog.generate_series(0, pg_catalog.octet_length(pg_catalog.convert_to(s, 'UTF8')) OPERATOR(pg_catalog.-) 1) AS i) AS t;
END;

-- A browser's answer to a mailed link or an identity provider's post: a
-- redirect to target carrying the token answer (tokens and their kind) or
-- the error in the fragment, which never reaches a server's log.
CREATE FUNCTION auth.fragment_redirect(target text, r auth.response, kind text) RETURNS auth.response
LANGUAGE plpgsql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    target := split_part(target, '#', 1) || '#' ||
        (SELECT string_agg(e.key || '=' || auth.url_encode(e.value), '&')
           FROM jsonb_each_text(CASE WHEN r.status = 200
                                     THEN jsonb_build_object('access_token', r.body->>'access_token',
                                                             'refresh_token', r.body->>'refresh_token',
                                                             'expires_in', r.body->>'expires_in',
                                                             'expires_at', r.body->>'expires_at',
                                                             'token_type', 'bearer', 'type', kind)
                                     ELSE jsonb_build_object('error', r.body->>'error',
                                                             'error_code', r.body->>'error_code',
                                                             'error_description', r.body->>'error_description')
                                END) e);
    RETURN auth.reply(303, NULL, jsonb_build_object('Location', target));
END
$$;

CREATE FUNCTION auth.xml_escape(s text) RETURNS text
LANGUAGE sql IMMUTABLE STRICT
BEGIN ATOMIC
    SELECT pg_catalog.replace(auth.html_escape(s), '''', '&apos;');
END;

-- An xs:dateTime of a SAML message, NULL when it is none.
CREATE FUNCTION auth.saml_time(t text) RETURNS timestamptz
LANGUAGE plpgsql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    IF t IS NULL OR t !~ '^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$' THEN
        RETURN NULL;
    END IF;
    RETURN t::timestamptz;
EXCEPTION WHEN OTHERS THEN
    RETURN NULL;
END
$$;

-- POST /sso {provider_id | domain | email, redirect_to}: the address of the
-- identity provider's sign-in page carrying a new AuthnRequest (HTTP-Redirect
-- binding; signed when the provider has a service provider key).
CREATE FUNCTION auth.saml_start(params jsonb, client text) RETURNS auth.response
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    cfg auth.settings := auth.config();
    p auth.saml_providers;
    v_domain text := auth.email_key(coalesce(auth.param(params, 'domain'),
                                             substring(auth.param(params, 'email') FROM '@([^@]+)$')));
    c auth.challenges;
    request_id text;
    xml text;
    raw bytea;
    n integer;
    query text;
BEGIN
    IF auth.param(params, 'provider_id') ~* '^[0-9a-f]{8}-([0-9a-f]{4}-){3}[0-9a-f]{12}$' THEN
        SELECT * INTO p FROM auth.saml_providers WHERE id = auth.param(params, 'provider_id')::uuid;
    ELSIF v_domain IS NOT NULL THEN
        SELECT * INTO p FROM auth.saml_providers sp
         WHERE v_domain = ANY (SELECT auth.email_key(d) FROM unnest(sp.domains) d) ORDER BY created_at LIMIT 1;
    ELSE
        RETURN auth.error(400, 'invalid_request', 'provider_id, domain or email is required');
    END IF;
    IF p.id IS NULL THEN
        RETURN auth.error(404, 'not_found', 'no identity provider for this request');
    END IF;
    IF auth.rate_limited('address', coalesce(client, ''), cfg.sign_in_limit_per_address, true) THEN
        RETURN auth.too_many();
    END IF;
    request_id := '_' || encode(auth.b64url_decode(auth.random_token()), 'hex');
    c := auth.new_challenge('saml', NULL,
                            jsonb_build_object('provider_id', p.id, 'request_id', request_id,
                                               'redirect_to', auth.safe_redirect(auth.param(params, 'redirect_to'))),
                            interval '15 minutes');
    xml := '<samlp:AuthnRequest xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol"'
        || ' xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="' || request_id || '" Version="2.0"'
        || ' IssueInstant="' || to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"') || '"'
        || ' Destination="' || auth.xml_escape(p.sso_url) || '"'
        || ' AssertionConsumerServiceURL="' || auth.xml_escape(cfg.saml_acs_url) || '"'
        || ' ProtocolBinding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST">'
        || '<saml:Issuer>' || auth.xml_escape(cfg.saml_sp_entity_id) || '</saml:Issuer>'
        || '<samlp:NameIDPolicy Format="urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified"'
        || ' AllowCreate="true"/></samlp:AuthnRequest>';
    raw := convert_to(xml, 'UTF8');
    n := octet_length(raw);
    -- The binding wants DEFLATE (RFC 1951): one final stored block is that,
    -- its length and the length's complement little-endian.
    raw := '\x01'::bytea
        || decode(lpad(to_hex(n & 255), 2, '0') || lpad(to_hex(n >> 8), 2, '0')
                  || lpad(to_hex(~n & 255), 2, '0') || lpad(to_hex((~n >> 8) & 255), 2, '0'), 'hex')
        || raw;
    query := 'SAMLRequest=' || auth.url_encode(replace(encode(raw, 'base64'), E'\n', ''))
          || '&RelayState=' || auth.url_encode(c.id::text);
    IF p.sp_private_key IS NOT NULL THEN
        query := query || '&SigAlg=' || auth.url_encode('http://www.w3.org/2001/04/xmldsig-more#rsa-sha256');
        query := query || '&Signature=' || auth.url_encode(@extschema@.idgate_saml_sign(query, p.sp_private_key));
    END IF;
    RETURN auth.reply(200, jsonb_build_object(
        'url', p.sso_url || CASE WHEN strpos(p.sso_url, '?') > 0 THEN '&' ELSE '?' END || query));
END
$$;

-- The checks the SAML 2.0 Web Browser SSO profile leaves to the service
-- provider, on a response idgate verified: NULL when it passes, else why not.
CREATE FUNCTION auth.saml_problem(doc jsonb, p auth.saml_providers, request_id text) RETURNS text
LANGUAGE plpgsql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    cfg auth.settings := auth.config();
    skew interval := interval '60 seconds';
    a jsonb := doc->'assertion';
    sc jsonb;
    aud jsonb;
    ok boolean := false;
BEGIN
    IF doc->>'status' IS DISTINCT FROM 'urn:oasis:names:tc:SAML:2.0:status:Success' THEN
        RETURN 'the identity provider did not sign the user in (' || coalesce(doc->>'status', 'no status') || ')';
    ELSIF doc->>'in_response_to' IS DISTINCT FROM request_id THEN
        RETURN 'the response does not answer this service''s request';
    ELSIF (doc->>'issuer' IS NOT NULL AND doc->>'issuer' <> p.entity_id)
          OR a->>'issuer' IS DISTINCT FROM p.entity_id THEN
        RETURN 'the response comes from another issuer';
    ELSIF doc->>'destination' IS DISTINCT FROM cfg.saml_acs_url
          AND (doc->>'destination' IS NOT NULL OR (doc->>'response_signed')::boolean) THEN
        RETURN 'the response is meant for another destination';
    END IF;
    FOR sc IN SELECT * FROM jsonb_array_elements(coalesce(a->'subject_confirmations', '[]')) LOOP
        -- one good confirmation must not carry others that let the assertion
        -- be presented at another service as well
        IF sc->>'recipient' <> cfg.saml_acs_url THEN
            RETURN 'a subject confirmation is meant for another recipient';
        END IF;
        IF sc->>'method' = 'urn:oasis:names:tc:SAML:2.0:cm:bearer'
           AND sc->>'recipient' = cfg.saml_acs_url
           AND auth.saml_time(sc->>'not_on_or_after') > now() - skew
           AND (sc->>'not_before' IS NULL OR auth.saml_time(sc->>'not_before') <= now() + skew)
           AND coalesce(sc->>'in_response_to', request_id) = request_id THEN
            ok := true;
        END IF;
    END LOOP;
    IF NOT ok THEN
        RETURN 'no bearer subject confirmation for this service is valid now';
    ELSIF jsonb_typeof(a->'conditions') IS DISTINCT FROM 'object' THEN
        RETURN 'the assertion has no conditions';
    ELSIF a#>>'{conditions,not_before}' IS NOT NULL
          AND coalesce(auth.saml_time(a#>>'{conditions,not_before}') > now() + skew, true) THEN
        RETURN 'the assertion is not valid yet';
    ELSIF a#>>'{conditions,not_on_or_after}' IS NOT NULL
          AND coalesce(auth.saml_time(a#>>'{conditions,not_on_or_after}') <= now() - skew, true) THEN
        RETURN 'the assertion has expired';
    ELSIF jsonb_array_length(coalesce(a#>'{conditions,audience_restrictions}', '[]')) = 0 THEN
        RETURN 'the assertion names no audience';
    END IF;
    FOR aud IN SELECT * FROM jsonb_array_elements(a#>'{conditions,audience_restrictions}') LOOP
        IF NOT aud @> jsonb_build_array(cfg.saml_sp_entity_id) THEN
            RETURN 'the assertion is meant for another audience';
        END IF;
    END LOOP;
    IF coalesce(a->>'name_id', '') = '' THEN
        RETURN 'the assertion names no subject';
    END IF;
    RETURN NULL;
END
$$;

-- The user a verified assertion signs in. A provider answers only for the
-- addresses of its own domains: the account its subject already belongs
-- to, else the account of the asserted address, else, while sign-up is
-- enabled, a new one. An existing account is joined as it is only when its
-- address was proven (by its mailbox, or by a provider of its domain);
-- otherwise the provider's word outranks whoever put the address there
-- unproven, and everything set in the account before is dropped (password,
-- passkeys, sessions, pending links, other sign-in identities, user
-- metadata): the provider's subject alone holds it from then on.
CREATE FUNCTION auth.saml_user(doc jsonb, p auth.saml_providers, OUT u auth.users, OUT problem text)
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    a jsonb := doc->'assertion';
    subject text := p.id || ':' || (a->>'name_id');
    own_domains text[] := ARRAY(SELECT auth.email_key(d) FROM unnest(p.domains) d);
    mail text;
    proven boolean;
BEGIN
    SELECT us.* INTO u FROM auth.identities i JOIN auth.users us ON us.id = i.user_id
     WHERE i.provider = 'saml' AND i.provider_id = subject;
    IF FOUND THEN
        IF NOT coalesce(split_part(auth.email_key(u.email), '@', 2) = ANY (own_domains), false) THEN
            u := NULL;
            problem := 'this identity provider may not sign in addresses of this domain';
            RETURN;
        END IF;
        UPDATE auth.identities SET identity_data = jsonb_build_object('attributes', a->'attributes')
         WHERE provider = 'saml' AND provider_id = subject;
        RETURN;
    END IF;
    SELECT v INTO mail
      FROM jsonb_array_elements(coalesce(a->'attributes', '[]')) at, jsonb_array_elements_text(at->'values') v
     WHERE lower(at->>'name') IN ('email', 'mail', 'emailaddress', 'urn:oid:0.9.2342.19200300.100.1.3',
                                  'http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress')
     LIMIT 1;
    mail := btrim(coalesce(mail, CASE WHEN auth.valid_email(a->>'name_id') THEN a->>'name_id' END));
    mail := normalize(rtrim(mail, '.'), NFC);
    IF NOT auth.valid_email(mail) THEN
        problem := 'the assertion carries no e-mail address';
        RETURN;
    ELSIF NOT coalesce(split_part(auth.email_key(mail), '@', 2) = ANY (own_domains), false) THEN
        problem := 'this identity provider may not sign in addresses of this domain';
        RETURN;
    END IF;
    SELECT * INTO u FROM auth.users us WHERE auth.email_key(us.email) = auth.email_key(mail) FOR UPDATE;
    IF NOT FOUND THEN
        IF NOT (auth.config()).signup_enabled THEN
            problem := 'sign-up is disabled';
            RETURN;
        END IF;
        INSERT INTO auth.users (email, email_confirmed_at, app_metadata)
        VALUES (mail, now(), jsonb_build_object('provider', 'saml'))
        RETURNING * INTO u;
    ELSE
        proven := u.email_confirmed_at IS NOT NULL AND (
            EXISTS (SELECT 1 FROM auth.identities i
                     WHERE i.user_id = u.id AND i.provider = 'email'
                       AND i.identity_data->'email_verified' = 'true'::jsonb)
            OR EXISTS (SELECT 1 FROM auth.identities i
                         JOIN auth.saml_providers sp ON sp.id::text = split_part(i.provider_id, ':', 1)
                        WHERE i.user_id = u.id AND i.provider = 'saml'
                          AND split_part(auth.email_key(u.email), '@', 2)
                              = ANY (ARRAY(SELECT auth.email_key(d) FROM unnest(sp.domains) d))));
        IF NOT proven THEN
            UPDATE auth.users
               SET encrypted_password = NULL, user_metadata = '{}',
                   email_confirmed_at = coalesce(email_confirmed_at, now()), updated_at = now()
             WHERE id = u.id
            RETURNING * INTO u;
            PERFORM auth.revoke_sessions(u.id, 'address claimed by its identity provider');
            DELETE FROM auth.webauthn_credentials w WHERE w.user_id = u.id;
            DELETE FROM auth.identities i WHERE i.user_id = u.id AND i.provider <> 'email';
            DELETE FROM auth.one_time_tokens o WHERE o.user_id = u.id;
        END IF;
    END IF;
    INSERT INTO auth.identities (user_id, provider, provider_id, identity_data)
    VALUES (u.id, 'saml', subject, jsonb_build_object('attributes', a->'attributes'));
END
$$;

-- POST /sso/saml/acs (HTTP-POST binding: SAMLResponse and RelayState form
-- fields): signs the user in and redirects to the application with the
-- tokens, or the error, in the fragment.
CREATE FUNCTION auth.saml_acs(params jsonb, client text, user_agent text) RETURNS auth.response
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    relay text := auth.param(params, 'RelayState');
    saml_response text := auth.param(params, 'SAMLResponse');
    c auth.challenges;
    p auth.saml_providers;
    doc jsonb;
    problem text;
    found_user record;
    r auth.response;
    target text;
BEGIN
    IF saml_response IS NULL OR relay IS NULL THEN
        RETURN auth.error(400, 'invalid_request', 'SAMLResponse and RelayState are required');
    END IF;
    IF relay ~* '^[0-9a-f]{8}-([0-9a-f]{4}-){3}[0-9a-f]{12}$' THEN
        DELETE FROM auth.challenges WHERE id = relay::uuid AND kind = 'saml' RETURNING * INTO c;
    END IF;
    IF c.id IS NULL OR c.expires_at <= now() THEN
        r := auth.error(400, 'invalid_request', 'unknown or expired sign-in request');
    ELSE
        SELECT * INTO p FROM auth.saml_providers WHERE id = (c.data->>'provider_id')::uuid;
        IF NOT FOUND THEN
            r := auth.error(400, 'invalid_grant', 'the identity provider is no longer registered');
        ELSE
            BEGIN
                doc := @extschema@.idgate_saml_verify_response(saml_response, p.certificates, p.allow_sha1);
            EXCEPTION WHEN OTHERS THEN
                problem := SQLERRM;
            END;
            problem := coalesce(problem, auth.saml_problem(doc, p, c.data->>'request_id'));
            IF problem IS NULL THEN
                found_user := auth.saml_user(doc, p);
                problem := found_user.problem;
            END IF;
            IF problem IS NOT NULL THEN
                r := auth.error(400, 'invalid_grant', problem);
            ELSIF (found_user.u).banned_until > now() THEN
                r := auth.error(400, 'invalid_grant', 'the user may not sign in');
            ELSE
                r := auth.sign_in(found_user.u, 'saml', client, user_agent);
            END IF;
        END IF;
    END IF;
    target := coalesce(c.data->>'redirect_to', (auth.config()).site_url);
    RETURN auth.fragment_redirect(target, r, 'sso');
END
$$;

-- GET /sso/saml/metadata: this service provider's metadata, for the
-- identity providers' administrators.
CREATE FUNCTION auth.saml_metadata() RETURNS auth.response
LANGUAGE plpgsql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    cfg auth.settings := auth.config();
BEGIN
    RETURN auth.reply(200, to_jsonb(
        '<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" entityID="'
        || auth.xml_escape(cfg.saml_sp_entity_id) || '"><md:SPSSODescriptor'
        || ' AuthnRequestsSigned="false" WantAssertionsSigned="true"'
        || ' protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol">'
        || '<md:AssertionConsumerService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST"'
        || ' Location="' || auth.xml_escape(cfg.saml_acs_url) || '" index="0" isDefault="true"/>'
        || '</md:SPSSODescriptor></md:EntityDescriptor>'),
        '{"Content-Type": "application/samlmetadata+xml"}');
END
$$;

CREATE FUNCTION auth.route_more(method text, path text, query jsonb, headers jsonb, params jsonb,
                                client text, user_agent text)
RETURNS auth.response
LANGUAGE plpgsql VOLATILE
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
    RETURN CASE path
        WHEN '/webauthn/register/options' THEN auth.webauthn_register_options(headers)
        WHEN '/webauthn/register' THEN auth.webauthn_register(headers, params)
        WHEN '/webauthn/authenticate/options' THEN auth.webauthn_authenticate_options(client)
        WHEN '/webauthn/authenticate' THEN auth.webauthn_authenticate(params, client, user_agent)
        WHEN '/sso' THEN auth.saml_start(params, client)
        WHEN '/sso/saml/acs' THEN auth.saml_acs(params, client, user_agent)
        WHEN '/sso/saml/metadata' THEN auth.saml_metadata()
        ELSE auth.error(404, 'not_found', 'no such endpoint')
    END;
END
$$;

-- Every function of the service is auth_admin's alone.
DO $$
DECLARE
    f regprocedure;
BEGIN
    FOR f IN SELECT p.oid FROM pg_catalog.pg_proc p
              WHERE p.pronamespace = 'auth'::regnamespace
    LOOP
        EXECUTE pg_catalog.format('REVOKE ALL ON FUNCTION %s FROM PUBLIC', f);
        EXECUTE pg_catalog.format('GRANT EXECUTE ON FUNCTION %s TO auth_admin', f);
    END LOOP;
END
$$;
