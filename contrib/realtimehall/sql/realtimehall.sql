-- realtime.messages: rights per topic from the request's claims.
CREATE EXTENSION wirehall;
CREATE EXTENSION realtimehall;

INSERT INTO realtime.messages (topic, extension, event, payload, private) VALUES
    ('room1', 'broadcast', 'a', '{}', true), ('room2', 'broadcast', 'b', '{}', true);

BEGIN;
SET LOCAL ROLE authenticated;
-- no claims: nothing visible, nothing may be written
SELECT count(*) FROM realtime.messages;
SAVEPOINT s;
INSERT INTO realtime.messages (topic, extension, event) VALUES ('room1', 'broadcast', 'x');
ROLLBACK TO s;
SELECT set_config('request.jwt.claims', '{"realtime":{"read":["room1"],"write":["room2"]}}', true) IS NOT NULL AS claims;
SELECT topic FROM realtime.messages ORDER BY topic;
INSERT INTO realtime.messages (topic, extension, event) VALUES ('room2', 'presence', 'x');
SAVEPOINT s2;
INSERT INTO realtime.messages (topic, extension, event) VALUES ('room1', 'presence', 'x');
ROLLBACK TO s2;
-- "*" grants every topic; claims that are not JSON grant nothing
SELECT set_config('request.jwt.claims', '{"realtime":{"read":["*"]}}', true) IS NOT NULL AS claims;
SELECT count(*) FROM realtime.messages;
SELECT set_config('request.jwt.claims', 'not json', true) IS NOT NULL AS claims;
SELECT count(*) FROM realtime.messages;
ROLLBACK;

-- realtime.send() validates before it stores
SELECT realtime.send('{}', NULL, 'room1');
SELECT realtime.send('{}', 'e', '');
SELECT realtime.send('{}', repeat('e', 256), 'room1');
BEGIN;
SELECT realtime.send('{"n":1}', 'e', 'room1', false);
SELECT topic, event, payload, private FROM realtime.messages WHERE event = 'e';
PREPARE TRANSACTION 'rt';
SELECT count(*) FROM realtime.messages WHERE event = 'e';
-- with no gateway worker running, a committed send is counted as dropped;
-- its row stays for replay
SELECT wirehall_realtime_send_dropped() AS before \gset
SELECT realtime.send('{"n":2}', 'lost', 'room1');
SELECT wirehall_realtime_send_dropped() - :before AS dropped,
       (SELECT count(*) FROM realtime.messages WHERE event = 'lost') AS stored;
