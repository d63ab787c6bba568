-- interpwork defines one setting when its library is loaded and no SQL
-- objects: LOAD 'interpwork' or shared_preload_libraries make it visible.
\echo Use "CREATE EXTENSION interpwork" to load this file. \quit
