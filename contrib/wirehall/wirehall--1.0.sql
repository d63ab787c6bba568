-- wirehall: SQL objects of the HTTP gateway.
\echo Use "CREATE EXTENSION wirehall" to load this file. \quit
