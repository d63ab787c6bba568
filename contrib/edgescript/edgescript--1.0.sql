-- edgescript: the JavaScript language js
\echo Use "CREATE EXTENSION edgescript" to load this file. \quit

CREATE FUNCTION edgescript_call_handler() RETURNS language_handler
    AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION edgescript_inline_handler(internal) RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION edgescript_validator(oid) RETURNS void
    AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- Untrusted: JavaScript reaches the network through fetch() and acts on the
-- database through its SQL helpers, so only superusers create functions and
-- grant the language's usage on purpose.
CREATE LANGUAGE js
    HANDLER edgescript_call_handler
    INLINE edgescript_inline_handler
    VALIDATOR edgescript_validator;

CREATE FUNCTION edgescript_reset() RETURNS integer
    AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION edgescript_contexts(
        OUT fn_oid oid, OUT name text, OUT role_oid oid, OUT memory_used bigint, OUT is_module boolean)
    RETURNS SETOF record
    AS 'MODULE_PATHNAME' LANGUAGE C VOLATILE;
CREATE FUNCTION edgescript_engine_version() RETURNS text
    AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE;

-- Environment values for JavaScript functions (env.get). A NULL value with a
-- vault key is read from sealkeep at each lookup.
CREATE TABLE edgescript_env (
    name text PRIMARY KEY,
    value text,
    vault_key text
);
SELECT pg_catalog.pg_extension_config_dump('edgescript_env', '');
REVOKE ALL ON edgescript_env FROM PUBLIC;
