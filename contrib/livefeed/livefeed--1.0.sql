\echo Use "CREATE EXTENSION livefeed" to load this file. \quit

CREATE TABLE livefeed_subscriptions (
    id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    table_name regclass NOT NULL,
    filter_expr text,
    channel text NOT NULL DEFAULT 'livefeed'
);
SELECT pg_catalog.pg_extension_config_dump('livefeed_subscriptions', '');
SELECT pg_catalog.pg_extension_config_dump('livefeed_subscriptions_id_seq', '');

CREATE TABLE livefeed_events (
    event_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    subscription_id integer NOT NULL,
    table_name text NOT NULL,
    operation text NOT NULL,            -- I, U or D, written only by the trigger
    row_data json,
    old_row_data json,
    created_at timestamptz NOT NULL DEFAULT now()
);
SELECT pg_catalog.pg_extension_config_dump('livefeed_events', '');
SELECT pg_catalog.pg_extension_config_dump('livefeed_events_event_id_seq', '');
CREATE INDEX livefeed_events_created_idx ON livefeed_events (created_at);

CREATE FUNCTION livefeed_subscribe(table_name regclass, filter_expr text DEFAULT NULL)
RETURNS integer AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION livefeed_unsubscribe(subscription_id integer)
RETURNS void STRICT AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION livefeed_poll(since_event_id bigint)
RETURNS SETOF livefeed_events STRICT AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION livefeed_cleanup(older_than interval)
RETURNS integer STRICT AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION livefeed_trigger()
RETURNS trigger AS 'MODULE_PATHNAME' LANGUAGE C;

-- Privileges. Removing old events removes every subscriber's.
REVOKE EXECUTE ON FUNCTION livefeed_cleanup(interval) FROM PUBLIC;
