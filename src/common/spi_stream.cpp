/*
 * spi_stream.cpp: one statement's rows handed on through a receiver of our
 * own as the executor makes them (see norvane/spi_stream.h).
 *
 * The receiver replaces SPI's tuple table, not the executor: the plan runs
 * to completion as SPI_execute would run it. Plain C over server calls:
 * the executor raises errors through every callback below.
 */
extern "C" {
#include "postgres.h"
#include "executor/spi.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "nodes/params.h"
#include "parser/parse_coerce.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/tuplestore.h"
}

#include "norvane/spi_stream.h"

namespace {

// The executor is handed a pointer to pub and passes it back as self; the cast in stream_receive
// is valid because pub sits at offset zero.
struct StreamReceiver
{
    DestReceiver pub;           /* first: the executor sees only this */
    NorvaneSpiRowFn fn;
    void       *arg;
    MemoryContext rowcxt;
    uint64      rows;
};

// Called by the executor once per row. The slot is deformed first, so the callback can read
// tts_values and tts_isnull directly. What the callback allocates in the current context is gone
// after its row, so anything it wants to keep must be copied elsewhere. Returning true asks for
// the next row.
bool
stream_receive(TupleTableSlot *slot, DestReceiver *self)
{
    StreamReceiver *r = (StreamReceiver *) self;
    MemoryContext old;

    CHECK_FOR_INTERRUPTS();
    slot_getallattrs(slot);
    old = MemoryContextSwitchTo(r->rowcxt);
    r->fn(slot, r->arg);
    MemoryContextSwitchTo(old);
    MemoryContextReset(r->rowcxt);
    r->rows++;
    return true;
}

// The executor calls start-up and shutdown through the receiver without testing for NULL, so the
// empty functions must be there.
void
stream_startup(DestReceiver *, int, TupleDesc)
{
}

void
stream_shutdown(DestReceiver *)
{
}

void
stream_destroy(DestReceiver *)
{
}

/* The rows into a materialised set; the statement's columns checked once, when it starts. */
struct SetTarget
{
    ReturnSetInfo *rsinfo;
    bool        checked;
};

// Extra trailing columns are accepted: with three columns returned and two wanted, the first two
// are compared and the third is ignored. Fewer than wanted is an error.
void
check_columns(TupleDesc got, TupleDesc want)
{
    if (got->natts < want->natts)
        ereport(ERROR, (errcode(ERRCODE_DATATYPE_MISMATCH),
                        errmsg("structure of query does not match function result type"),
                        errdetail("Returned row contains %d attributes, but query expects %d.",
                                  got->natts, want->natts)));
    for (int i = 0; i < want->natts; i++)
    {
        Oid         g = TupleDescAttr(got, i)->atttypid;
        Oid         w = TupleDescAttr(want, i)->atttypid;

        // Datums are stored without conversion, so the types must share a representation: varchar
        // passes for text, while int4 for int8 is refused.
        if (g != w && !IsBinaryCoercible(g, w))
            ereport(ERROR, (errcode(ERRCODE_DATATYPE_MISMATCH),
                            errmsg("structure of query does not match function result type"),
                            errdetail("Returned type %s does not match expected type %s in column %d.",
                                      format_type_be(g), format_type_be(w), i + 1)));
    }
}

void
put_row(TupleTableSlot *slot, void *arg)
{
    SetTarget  *t = (SetTarget *) arg;
    TupleDesc   want = t->rsinfo->setDesc;

    // The check waits for the first row, whose slot carries the statement's descriptor; a
    // statement that yields no rows is not checked.
    if (!t->checked)
    {
        check_columns(slot->tts_tupleDescriptor, want);
        t->checked = true;
    }
    // The tuplestore forms its own copy of the row, so it survives the reset of the row context
    // that follows.
    tuplestore_putvalues(t->rsinfo->setResult, want, slot->tts_values, slot->tts_isnull);
}

} // namespace

int
norvane_spi_stream(const char *sql, int nargs, const Oid *types, const Datum *values, const char *nulls,
                   bool read_only, NorvaneSpiRowFn fn, void *arg, uint64 *rows)
{
    SPIPlanPtr  plan;
    int         rc;

    /* parallel plans allowed, as SPI_execute allows them: the plan runs to completion */
    plan = SPI_prepare_cursor(sql, nargs, const_cast<Oid *>(types), CURSOR_OPT_PARALLEL_OK);
    // The negative SPI code is returned to the caller, and *rows is left untouched.
    if (plan == NULL)
        return SPI_result;
    rc = norvane_spi_stream_plan(plan, nargs, types, values, nulls, read_only, fn, arg, rows);
    SPI_freeplan(plan);
    return rc;
}

// Runs a plan the caller prepared and still owns afterwards. The result is the SPI code; *rows, if
// asked for, is the number of rows handed to fn.
int
norvane_spi_stream_plan(SPIPlanPtr plan, int nargs, const Oid *types, const Datum *values, const char *nulls,
                        bool read_only, NorvaneSpiRowFn fn, void *arg, uint64 *rows)
{
    SPIExecuteOptions options;
    StreamReceiver recv;
    int         rc;

    // One receiver serves one result: "SELECT 1; SELECT 2" has two plan sources and is refused, as
    // is an empty string with none.
    if (list_length(SPI_plan_get_plan_sources(plan)) != 1)
        ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR),
                        errmsg("the query must be exactly one statement")));

    memset(&options, 0, sizeof(options));
    if (nargs > 0)
    {
        ParamListInfo params = makeParamList(nargs);

        for (int i = 0; i < nargs; i++)
        {
            ParamExternData *prm = &params->params[i];

            prm->value = values[i];
            // SPI's convention: 'n' marks a null argument, and a NULL nulls array means that no
            // argument is null.
            prm->isnull = nulls != NULL && nulls[i] == 'n';
            prm->pflags = PARAM_FLAG_CONST;
            prm->ptype = types[i];
        }
        options.params = params;
    }
    options.read_only = read_only;

    memset(&recv, 0, sizeof(recv));
    recv.pub.receiveSlot = stream_receive;
    recv.pub.rStartup = stream_startup;
    recv.pub.rShutdown = stream_shutdown;
    recv.pub.rDestroy = stream_destroy;
    /* not DestNone, which SPI reports as a statement without rows; nothing else reads it */
    recv.pub.mydest = DestTuplestore;
    recv.fn = fn;
    recv.arg = arg;
    // A child of the current context, so if the statement raises an error it goes away with its
    // parent.
    recv.rowcxt = AllocSetContextCreate(CurrentMemoryContext, "norvane stream row", ALLOCSET_DEFAULT_SIZES);
    options.dest = &recv.pub;

    rc = SPI_execute_plan_extended(plan, &options);
    MemoryContextDelete(recv.rowcxt);
    if (rows != NULL)
        *rows = recv.rows;
    return rc;
}

int
norvane_spi_stream_to_set(ReturnSetInfo *rsinfo, const char *sql, int nargs, const Oid *types,
                          const Datum *values, const char *nulls, bool read_only, uint64 *rows)
{
    SetTarget   t = {rsinfo, false};

    return norvane_spi_stream(sql, nargs, types, values, nulls, read_only, put_row, &t, rows);
}

int
norvane_spi_stream_plan_to_set(ReturnSetInfo *rsinfo, SPIPlanPtr plan, int nargs, const Oid *types,
                               const Datum *values, const char *nulls, bool read_only, uint64 *rows)
{
    SetTarget   t = {rsinfo, false};

    return norvane_spi_stream_plan(plan, nargs, types, values, nulls, read_only, put_row, &t, rows);
}
