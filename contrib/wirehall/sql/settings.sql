-- Loading without preloading defines every setting but reserves no prefix
-- and starts no worker.
LOAD 'wirehall';
CREATE TEMP TABLE core(name text);
INSERT INTO core SELECT 'wirehall.' || unnest(ARRAY['port', 'database', 'default_role', 'schema', 'listen_address',
  'max_body_size', 'otlp_traces_function', 'otlp_token', 'api_token', 'allowed_roles',
  'rpc_schemas', 'functions_schema', 'jwt_secret', 'jwt_aud', 'jwt_roles',
  'jwt_leeway', 'otlp_grpc_port', 'rest_schemas', 'rest_max_rows', 'rest_aggregates',
  'max_connections', 'keepalive_timeout', 'keepalive_requests', 'request_timeout', 'workers']);

SELECT name, setting, unit, context, vartype, min_val, max_val
FROM pg_settings JOIN core USING (name) ORDER BY name;

SELECT name, short_desc, extra_desc
FROM pg_settings JOIN core USING (name) WHERE extra_desc IS NOT NULL ORDER BY name;

-- not reserved: an unknown name becomes a placeholder
SET wirehall.no_such_setting = 'x';
SHOW wirehall.no_such_setting;
RESET wirehall.no_such_setting;

SELECT count(*) AS workers FROM pg_stat_activity WHERE backend_type = 'wirehall';

-- The token secret stays out of SHOW ALL and away from non-superusers.
SET wirehall.jwt_secret = 'a-secret-of-at-least-thirty-two-characters';
SELECT count(*) AS listed FROM pg_settings WHERE name = 'wirehall.jwt_secret';
SELECT count(*) AS in_show_all FROM (SELECT * FROM pg_show_all_settings()) s
WHERE s.name = 'wirehall.jwt_secret';
CREATE ROLE wirehall_regress_user;
SET ROLE wirehall_regress_user;
SHOW wirehall.jwt_secret;
SELECT current_setting('wirehall.jwt_secret');
SHOW wirehall.api_token;
SHOW wirehall.otlp_token;
SET wirehall.jwt_secret = 'x';
RESET ROLE;
DROP ROLE wirehall_regress_user;

CREATE EXTENSION wirehall;
SELECT extversion FROM pg_extension WHERE extname = 'wirehall';
