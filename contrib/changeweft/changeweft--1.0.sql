-- changeweft is a logical decoding output plugin: a slot names it, e.g.
--   SELECT pg_create_logical_replication_slot('cdc', 'changeweft');
-- The extension itself creates no SQL objects.

\echo Use "CREATE EXTENSION changeweft" to load this file. \quit
