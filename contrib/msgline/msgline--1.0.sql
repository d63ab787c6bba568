\echo Use "CREATE EXTENSION msgline" to load this file. \quit

CREATE TABLE msgline_queues (
    name text PRIMARY KEY,
    visibility_timeout interval NOT NULL,
    retention_period interval
);
SELECT pg_catalog.pg_extension_config_dump('msgline_queues', '');

CREATE TABLE msgline_messages (
    msg_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    queue_name text NOT NULL,
    body jsonb NOT NULL,
    headers jsonb,
    status text NOT NULL DEFAULT 'ready'
        CHECK (status IN ('ready', 'delivered', 'acknowledged')),
    visible_after timestamptz NOT NULL DEFAULT now(),
    delivery_count integer NOT NULL DEFAULT 0,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);
SELECT pg_catalog.pg_extension_config_dump('msgline_messages', '');
SELECT pg_catalog.pg_extension_config_dump('msgline_messages_msg_id_seq', '');
-- receive walks the offerable messages of one queue in id order; poll walks all of them.
-- The second index runs msg_id the other way, so that it cannot give receive's
-- order (queue_name, msg_id), whatever the statistics say: a receive through it
-- would read past every acknowledged message of the queue. Poll fixes the queue
-- and reads it backwards.
CREATE INDEX msgline_messages_offer_idx ON msgline_messages (queue_name, msg_id)
    WHERE status <> 'acknowledged';
CREATE INDEX msgline_messages_queue_idx ON msgline_messages (queue_name, msg_id DESC);

CREATE TABLE msgline_consumers (
    consumer_group text NOT NULL,
    queue_name text NOT NULL,
    last_offset bigint NOT NULL DEFAULT 0,
    UNIQUE (consumer_group, queue_name)
);
SELECT pg_catalog.pg_extension_config_dump('msgline_consumers', '');

CREATE FUNCTION queue_create(name text, visibility_timeout interval, retention_period interval)
RETURNS void STRICT AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION queue_drop(name text)
RETURNS void STRICT AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION queue_send(queue text, body jsonb, headers jsonb DEFAULT NULL)
RETURNS bigint AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION queue_send_batch(queue text, bodies jsonb[])
RETURNS bigint STRICT AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION queue_receive(queue text, max_messages int, visibility_timeout interval DEFAULT NULL)
RETURNS TABLE (msg_id bigint, body jsonb, headers jsonb, delivery_count int)
AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION queue_ack(queue text, msg_id bigint)
RETURNS boolean STRICT AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION queue_nack(queue text, msg_id bigint)
RETURNS boolean STRICT AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION queue_purge(queue text)
RETURNS bigint STRICT AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION queue_stats(queue text,
    OUT total bigint, OUT ready bigint, OUT delivered bigint, OUT acknowledged bigint)
RETURNS record STRICT AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION queue_subscribe(consumer_group text, queue text)
RETURNS void STRICT AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION queue_poll(consumer_group text, queue text, max_messages int)
RETURNS TABLE (msg_id bigint, body jsonb, headers jsonb, delivery_count int)
STRICT AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION queue_commit_offset(consumer_group text, queue text, "offset" bigint)
RETURNS void STRICT AS 'MODULE_PATHNAME' LANGUAGE C;
