-- Loading without preloading reserves no prefix
-- and starts no worker.
LOAD 'wirehall';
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
