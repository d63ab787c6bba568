/*
 * table_carry.h: replacing a table by a rebuilt copy (a shadow changed by
 * ALTER TABLE, a partitioned table, a plain table again) without losing a
 * row or anything that hangs on the table.
 *
 * What the copy does not take over by itself (owner, grants, row security
 * and policies, triggers, foreign keys out of and into the table, the
 * positions of identity sequences, serial sequences, reloptions, comment,
 * replica identity, object names) is captured before the change and put
 * back after the swap; what cannot be put back (dependent views, rules,
 * publications, inheritance, typed tables) is refused before anything
 * changes. The old table is always dropped with RESTRICT, so whatever still
 * depends on it makes the whole change fail instead of vanishing.
 *
 * Every call runs SQL through SPI: the caller is connected and stays so
 * from capture to finish; all memory lives in the SPI procedure context.
 */
#pragma once

extern "C" {
#include "postgres.h"
}

struct TableCarry;

enum TableCarryKind
{
    CARRY_PLAIN,                /* a plain table, no inheritance at all */
    CARRY_PARTITIONED           /* a partitioned table and its partitions */
};

/* one copied column: its name in the old table and in the new one */
struct CarryColumn
{
    const char *old_name;
    const char *new_name;
};

/*
 * Refuses what cannot be carried, takes ExclusiveLock (no writes until the
 * transaction ends) and records everything else. Refuses a transaction
 * snapshot older than the lock: the copy must see every committed row.
 */
TableCarry *table_carry_capture(Oid relid, TableCarryKind kind, const char *who);

const char *table_carry_qualified(TableCarry *c);
const char *table_carry_relname(TableCarry *c);
const char *table_carry_nspname(TableCarry *c);

/* Onto the new table before its rows: persistence, tablespace, access method. */
void        table_carry_prepare(TableCarry *c, const char *new_qname);

/*
 * After the rows: the old table's indexes (and the constraints they back)
 * under their old names, with their comments and clustering, then the
 * foreign keys to other tables, each checked once over all rows.
 */
void        table_carry_indexes(TableCarry *c, const char *new_qname);
void        table_carry_foreign_keys_out(TableCarry *c, const char *new_qname);

/*
 * The table's owner onto the new table and its partitions, before any row
 * or index reaches them: the server builds and rebuilds a table's indexes
 * as the table's owner, so the owner's index expressions never run with
 * the caller's rights.
 */
void        table_carry_own(TableCarry *c, const char *new_qname);

/* The table's owner: whose code the rebuild runs (see norvane/run_as.h). */
Oid         table_carry_owner(TableCarry *c);

/* reloptions (a partitioned table's: its partitions') onto one relation (the new table, or each partition) */
void        table_carry_reloptions(TableCarry *c, const char *qname);

/*
 * Copies every row of the old table into the new one, for the columns
 * given (generated columns of the new table left out); identity values are
 * kept as they were and the new identity sequences continue where the old
 * ones stood. The copy runs as the table's owner, restricted, with the
 * path pinned, as CLUSTER and VACUUM FULL do: the checks, domains and
 * generated columns it evaluates are the owner's code.
 */
uint64      table_carry_copy(TableCarry *c, const char *old_qname, const char *new_qname,
                             CarryColumn *cols, int ncols);

/*
 * Everything else that hangs on the table onto the new one, whatever its
 * name: foreign keys into the table and to itself, owner, exactly the old
 * grants (by their grantors), row security and policies, triggers with
 * their enabled states, serial sequences, comment and replica identity.
 * Done before a change is applied to the new table, the change then acts
 * on them as ALTER TABLE would (a renamed column renamed in policies, keys
 * and grants; a dropped column refused while a key depends on it).
 */
void        table_carry_attach(TableCarry *c, const char *new_qname);

/*
 * With the new table under the old name and the old one under old_qname:
 * drops the old table with RESTRICT, so anything still depending on it
 * fails the whole change, and gives the old names to the objects that took
 * their place (those the change added and named after built_as, the new
 * table's first name, take the table's name).
 */
void        table_carry_finish(TableCarry *c, const char *old_qname, const char *built_as);
