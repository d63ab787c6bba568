-- realtimehall: the table the gateway's realtime channels keep broadcasts
-- in and probe private-channel rights on, with row-level security that
-- reads a role's rights from its token's claims, and realtime.send().
\echo Use "CREATE EXTENSION realtimehall" to load this file. \quit

-- The roles a token may act as. Roles belong to the cluster: they may exist
-- already (the gateway creates the same ones) and outlive the extension.
DO $$
DECLARE
    r text;
BEGIN
    FOREACH r IN ARRAY ARRAY['anon', 'authenticated', 'service_role'] LOOP
        IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = r) THEN
            EXECUTE pg_catalog.format('CREATE ROLE %I NOLOGIN', r);
        END IF;
    END LOOP;
END
$$;

CREATE SCHEMA realtime;
GRANT USAGE ON SCHEMA realtime TO anon, authenticated, service_role;

CREATE TABLE realtime.messages (
    id uuid PRIMARY KEY DEFAULT pg_catalog.gen_random_uuid(),
    topic text NOT NULL,
    extension text NOT NULL,
    event text,
    payload jsonb,
    private boolean NOT NULL DEFAULT false,
    inserted_at timestamptz NOT NULL DEFAULT pg_catalog.now(),
    expires_at timestamptz
);
SELECT pg_catalog.pg_extension_config_dump('realtime.messages', '');

-- replay reads one topic's newest rows; cleanup scans by age
CREATE INDEX messages_topic_inserted_at_idx ON realtime.messages (topic, inserted_at);
CREATE INDEX messages_expires_at_idx ON realtime.messages (expires_at)
    WHERE expires_at IS NOT NULL;

-- Whether the request's claims grant mode ('read' or 'write') on topic: the
-- claim "realtime" is an object whose members "read" and "write" list
-- topics (without the "realtime:" prefix); "*" stands for every topic.
-- Claims that are missing or not JSON grant nothing.
CREATE FUNCTION realtime.topic_allowed(topic text, mode text)
RETURNS boolean
LANGUAGE plpgsql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    claims jsonb;
    granted jsonb;
BEGIN
    BEGIN
        claims := COALESCE(NULLIF(current_setting('request.jwt.claims', true), ''), '{}')::jsonb;
    EXCEPTION WHEN invalid_text_representation THEN
        RETURN false;
    END;
    IF jsonb_typeof(claims) <> 'object' OR jsonb_typeof(claims -> 'realtime') <> 'object' THEN
        RETURN false;
    END IF;
    granted := claims -> 'realtime' -> mode;
    IF granted IS NULL OR jsonb_typeof(granted) <> 'array' THEN
        RETURN false;
    END IF;
    RETURN granted @> to_jsonb(topic) OR granted @> '"*"'::jsonb;
END
$$;

ALTER TABLE realtime.messages ENABLE ROW LEVEL SECURITY;

GRANT SELECT, INSERT ON realtime.messages TO anon, authenticated;
GRANT SELECT, INSERT, UPDATE, DELETE ON realtime.messages TO service_role;
GRANT EXECUTE ON FUNCTION realtime.topic_allowed(text, text) TO anon, authenticated, service_role;

CREATE POLICY messages_read ON realtime.messages FOR SELECT TO anon, authenticated
    USING (realtime.topic_allowed(topic, 'read'));
CREATE POLICY messages_write ON realtime.messages FOR INSERT TO anon, authenticated
    WITH CHECK (realtime.topic_allowed(topic, 'write'));
CREATE POLICY messages_service ON realtime.messages FOR ALL TO service_role
    USING (true) WITH CHECK (true);

-- Broadcasts to the gateway's channels from SQL, delivered when the calling
-- transaction commits; runs as the caller, whose rights on
-- realtime.messages decide whether it may send.
CREATE FUNCTION realtime.send(payload jsonb, event text, topic text,
                              private boolean DEFAULT true)
RETURNS void
LANGUAGE sql VOLATILE
SET search_path = pg_catalog, pg_temp
BEGIN ATOMIC
    SELECT @extschema:wirehall@.wirehall_realtime_send(payload, event, topic, private);
END;
REVOKE EXECUTE ON FUNCTION realtime.send(jsonb, text, text, boolean) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION realtime.send(jsonb, text, text, boolean) TO authenticated, service_role;
