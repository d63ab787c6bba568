-- The token functions and the objects of the extension script that request
-- authentication relies on. Token checks against an independent JWT library
-- live in the integration tests.
DROP EXTENSION IF EXISTS wirehall;
CREATE EXTENSION wirehall;

-- Roles outlive the extension: creating it again must not trip over them.
DROP EXTENSION wirehall;
CREATE EXTENSION wirehall;
SELECT rolname, rolcanlogin, rolsuper FROM pg_roles
WHERE rolname IN ('anon', 'authenticated', 'service_role') ORDER BY rolname;

SELECT attname, format_type(atttypid, atttypmod) AS type, attnotnull
FROM pg_attribute WHERE attrelid = 'wirehall_api_keys'::regclass AND attnum > 0
ORDER BY attnum;

SELECT proname, proisstrict, provolatile, pg_get_function_arguments(oid) AS args
FROM pg_proc WHERE proname IN ('wirehall_jwt_sign', 'wirehall_jwt_verify') ORDER BY proname;

CREATE FUNCTION pg_temp.try(q text) RETURNS text LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE q;
    RETURN 'ok';
EXCEPTION WHEN OTHERS THEN
    RETURN SQLSTATE || ': ' || SQLERRM;
END
$$;

-- Without a usable secret nothing verifies, and a 31-byte secret is not usable.
SELECT pg_temp.try($$SELECT wirehall_jwt_verify('a.b.c')$$);
SET wirehall.jwt_secret = '0123456789012345678901234567890';
SELECT pg_temp.try($$SELECT wirehall_jwt_verify('a.b.c')$$);
SELECT pg_temp.try($$SELECT wirehall_jwt_sign('{"role": "anon"}')$$);

SET wirehall.jwt_secret = 'server-secret-0123456789abcdefghij';
SELECT wirehall_jwt_verify(wirehall_jwt_sign('{"role": "anon", "sub": "u1", "n": [1, 2]}'));
-- Signing with a secret of one's own is deterministic; the server's is not used.
SELECT wirehall_jwt_sign('{"role": "anon"}', repeat('k', 32));
SELECT pg_temp.try(format('SELECT wirehall_jwt_verify(%L)',
                          wirehall_jwt_sign('{"role": "anon"}', repeat('k', 32))));

-- Argument checks: the claims come first, whatever the secret.
SELECT pg_temp.try($$SELECT wirehall_jwt_sign('[]', 'short')$$);
SELECT pg_temp.try($$SELECT wirehall_jwt_sign('"x"')$$);
SELECT pg_temp.try($$SELECT wirehall_jwt_sign('{}', 'short')$$);
SELECT pg_temp.try($$SELECT wirehall_jwt_sign(NULL, repeat('k', 32))$$);
SELECT wirehall_jwt_verify(NULL) IS NULL AS verify_null;

-- Token text that is not a token is refused, never an internal error.
SELECT left(t, 30) AS token, length(t), pg_temp.try(format('SELECT wirehall_jwt_verify(%L)', t))
FROM (VALUES ('abc'), ('a.b'), ('a.b.c.d'), ('..'), ('e30.e30.'), ('eyJhbGciOiJIUzI1NiJ9.e30=.x'),
             ('eyJhbGciOiJIUzI1NiJ9.W10.'), ('eyJhbGciOiJIUzI1NiJ9.e30.' || repeat('a', 16359)),
             ('eyJhbGciOiJIUzI1NiJ9.e30.' || repeat('a', 16360))) v(t);

-- The role and audience rules apply to the SQL function as to requests.
SELECT pg_temp.try(format('SELECT wirehall_jwt_verify(%L)', wirehall_jwt_sign('{"sub": "u1"}')));
SELECT pg_temp.try(format('SELECT wirehall_jwt_verify(%L)', wirehall_jwt_sign('{"role": "postgres"}')));
SET wirehall.jwt_aud = 'app';
SELECT pg_temp.try(format('SELECT wirehall_jwt_verify(%L)', wirehall_jwt_sign('{"role": "anon", "aud": "App"}')));
SELECT wirehall_jwt_verify(wirehall_jwt_sign('{"role": "anon", "aud": ["x", 1, "app"]}'));
RESET wirehall.jwt_aud;
SET wirehall.jwt_roles = '"Mixed", other';
SELECT wirehall_jwt_verify(wirehall_jwt_sign('{"role": "Mixed"}'));
SELECT pg_temp.try(format('SELECT wirehall_jwt_verify(%L)', wirehall_jwt_sign('{"role": "mixed"}')));
SET wirehall.jwt_roles = '';
SELECT pg_temp.try(format('SELECT wirehall_jwt_verify(%L)', wirehall_jwt_sign('{"role": "anon"}')));
RESET wirehall.jwt_roles;

-- Only a superuser signs with the server's secret, even once EXECUTE is
-- granted; anyone may verify.
CREATE ROLE jwt_regress_user;
SET ROLE jwt_regress_user;
SELECT pg_temp.try($$SELECT wirehall_jwt_sign('{"role": "service_role"}')$$);
SELECT pg_temp.try($$SELECT wirehall_jwt_verify('a.b.c')$$);
RESET ROLE;
GRANT EXECUTE ON FUNCTION wirehall_jwt_sign(jsonb, text) TO jwt_regress_user;
SET ROLE jwt_regress_user;
SELECT pg_temp.try($$SELECT wirehall_jwt_sign('{"role": "service_role"}')$$);
SELECT pg_temp.try($$SELECT wirehall_jwt_sign('{"role": "service_role"}', NULL)$$);
SELECT wirehall_jwt_sign('{"role": "anon"}', repeat('k', 32));
SELECT has_table_privilege('wirehall_api_keys', 'SELECT') AS reads_keys;
RESET ROLE;
REVOKE EXECUTE ON FUNCTION wirehall_jwt_sign(jsonb, text) FROM jwt_regress_user;
DROP ROLE jwt_regress_user;
RESET wirehall.jwt_secret;
