/*
 * plotforge.cpp: SVG charts drawn from the result of a caller's query.
 *
 * The query runs read-only through SPI; its rows are copied into the
 * function's own memory as the executor makes them (never gathered in SPI
 * first), and only then is the SVG text written. What is kept of the rows
 * and the SVG text are each bounded by plotforge.max_chart_size, checked as
 * they grow: a chart too large for it is refused, never built. Whatever the data holds, the output must stay well-formed XML and
 * every coordinate a sane integer: values that are not finite count as 0,
 * finite ones are clamped far inside double's range so that ranges and
 * padding cannot overflow, and pixel positions are clamped before they are
 * cast to int.
 */
extern "C" {
#include "postgres.h"

#include <float.h>
#include <math.h>

#include "executor/spi.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "lib/stringinfo.h"
#include "nodes/parsenodes.h"
#include "utils/plancache.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
}

#include "norvane/module_magic.h"
#include "norvane/spi_stream.h"

extern "C" {
NORVANE_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(chart_bar);
PG_FUNCTION_INFO_V1(chart_line);
PG_FUNCTION_INFO_V1(chart_pie);
PG_FUNCTION_INFO_V1(chart_scatter);
PG_FUNCTION_INFO_V1(chart_area);
void _PG_init(void);
}

/* kB: the most a chart's rows may take once read, and the most its SVG text may take */
static int max_chart_size = 64 * 1024;

void
_PG_init(void)
{
    DefineCustomIntVariable("plotforge.max_chart_size",
                            "Largest chart a call may build.",
                            "Bounds both the rows read from the chart query and the SVG text drawn from them.",
                            &max_chart_size, 64 * 1024, 64, (int) (MaxAllocSize / 1024), PGC_SUSET,
                            GUC_UNIT_KB, NULL, NULL, NULL);
    MarkGUCPrefixReserved("plotforge");
}

namespace {

constexpr int W = 800, H = 400;
constexpr int PX0 = 70, PX1 = 780, PW = 710;
constexpr int PY0 = 40, PY1 = 340, PH = 300;
constexpr double VALUE_LIMIT = 1e300;

const char *const palette[12] = {
    "#4e79a7", "#f28e2b", "#e15759", "#76b7b2", "#59a14f", "#edc948",
    "#b07aa1", "#ff9da7", "#9c755f", "#bab0ac", "#6b6ecf", "#b5cf6b",
};

struct ChartData
{
    int         nrows;
    int         ncols;          /* including the label column */
    char      **colnames;       /* ncols */
    char      **labels;         /* nrows: the first column's text */
    char      **texts;          /* nrows * ncols: every column's text form, NULL for NULL */
};

/* Text from the data goes into XML: escape markup characters and drop the C0
 * controls that XML 1.0 cannot carry at all (tab, line feed and carriage
 * return are fine). */
void svg_escape(StringInfo out, const char *s)
{
    for (; *s; s++)
    {
        unsigned char c = (unsigned char) *s;
        switch (c)
        {
            case '"': appendStringInfoString(out, "&quot;"); break;
            case '&': appendStringInfoString(out, "&amp;"); break;
            case '\'': appendStringInfoString(out, "&apos;"); break;
            case '<': appendStringInfoString(out, "&lt;"); break;
            case '>': appendStringInfoString(out, "&gt;"); break;
            default:
                if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                    break;
                appendStringInfoChar(out, (char) c);
        }
    }
}

/* A cell read as a number: NULL, NaN and the infinities count as 0. */
double cell_number(const char *s)
{
    if (s == NULL)
        return 0.0;
    double v = strtod(s, NULL);
    if (!isfinite(v))
        return 0.0;
    if (v > VALUE_LIMIT)
        return VALUE_LIMIT;
    if (v < -VALUE_LIMIT)
        return -VALUE_LIMIT;
    return v;
}

int px(double v)
{
    if (isnan(v))
        return 0;
    if (v > 1e7)
        return 10000000;
    if (v < -1e7)
        return -10000000;
    return (int) v;
}

char *format_number(double v)
{
    double a = fabs(v);
    if (a >= 1e15)
        return psprintf("%.3g", v);
    if (a >= 1000000.0)
        return psprintf("%.1fM", v / 1000000.0);
    if (a >= 1000.0)
        return psprintf("%.1fK", v / 1000.0);
    if (v == trunc(v))
        return psprintf("%d", (int) v);
    return psprintf("%.1f", v);
}

/*
 * Whether every statement of the prepared query is a plain SELECT: known
 * from the parsed statements before anything runs, so an INSERT or a
 * data-modifying WITH is refused as the wrong kind of query rather than by
 * the read-only execution's "not allowed in a non-volatile function".
 */
bool
is_select_plan(SPIPlanPtr plan)
{
    List       *sources = SPI_plan_get_plan_sources(plan);
    ListCell   *lc;

    if (sources == NIL)
        return false;
    foreach(lc, sources)
    {
        CachedPlanSource *ps = (CachedPlanSource *) lfirst(lc);
        ListCell   *qc;

        if (ps->commandTag != CMDTAG_SELECT)
            return false;
        foreach(qc, ps->query_list)
        {
            Query      *q = lfirst_node(Query, qc);

            if (q->commandType != CMD_SELECT || q->utilityStmt != NULL || q->hasModifyingCTE)
                return false;
        }
    }
    return true;
}

[[noreturn]] void too_large(const char *what)
{
    ereport(ERROR,
            (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
             errmsg("chart %s exceeds plotforge.max_chart_size (%d kB)", what, max_chart_size)));
    pg_unreachable();
}

/* One more row of the drawing: interrupts, and the text's bound. */
void drawn(StringInfo out)
{
    CHECK_FOR_INTERRUPTS();
    if ((Size) (out->len - VARHDRSZ) > (Size) max_chart_size * 1024)
        too_large("text");
}

/* Rows read so far, kept in a memory context of their own whose size is the bound's measure. */
struct ChartReader
{
    ChartData  *cd;
    MemoryContext keep;
    int         capacity;
    FmgrInfo   *outputs;        /* ncols: the columns' output functions */
};

void read_chart_row(TupleTableSlot *slot, ChartReader *rd)
{
    ChartData  *cd = rd->cd;
    TupleDesc   td = slot->tts_tupleDescriptor;
    MemoryContext row = MemoryContextSwitchTo(rd->keep);

    if (cd->ncols == 0)
    {
        if (td->natts < 2)
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                     errmsg("chart query must return at least %d columns", 2)));
        cd->ncols = td->natts;
        cd->colnames = (char **) palloc(sizeof(char *) * cd->ncols);
        rd->outputs = (FmgrInfo *) palloc(sizeof(FmgrInfo) * cd->ncols);
        for (int c = 0; c < cd->ncols; c++)
        {
            Oid         out;
            bool        varlena;

            cd->colnames[c] = pstrdup(NameStr(TupleDescAttr(td, c)->attname));
            getTypeOutputInfo(TupleDescAttr(td, c)->atttypid, &out, &varlena);
            fmgr_info_cxt(out, &rd->outputs[c], rd->keep);
        }
    }
    if (cd->nrows == rd->capacity)
    {
        int         grown = rd->capacity == 0 ? 64 : rd->capacity * 2;

        if ((Size) grown * cd->ncols * sizeof(char *) > MaxAllocSize)
            ereport(ERROR,
                    (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                     errmsg("chart query returned too many rows")));
        cd->labels = (char **) (cd->labels ? repalloc(cd->labels, sizeof(char *) * grown)
                                : palloc(sizeof(char *) * grown));
        cd->texts = (char **) (cd->texts ? repalloc(cd->texts, sizeof(char *) * grown * cd->ncols)
                               : palloc(sizeof(char *) * grown * cd->ncols));
        rd->capacity = grown;
    }
    char      **texts = cd->texts + (Size) cd->nrows * cd->ncols;

    for (int c = 0; c < cd->ncols; c++)
    {
        if (slot->tts_isnull[c])
        {
            texts[c] = NULL;
            continue;
        }
        /* converted in the row's context, only the text kept */
        MemoryContextSwitchTo(row);
        char       *t = OutputFunctionCall(&rd->outputs[c], slot->tts_values[c]);

        MemoryContextSwitchTo(rd->keep);
        texts[c] = pstrdup(t);
    }
    cd->labels[cd->nrows] = texts[0] ? texts[0] : pstrdup("");
    cd->nrows++;
    MemoryContextSwitchTo(row);
    if (MemoryContextMemAllocated(rd->keep, false) > (Size) max_chart_size * 1024)
        too_large("data");
}

ChartData *run_chart_query(FunctionCallInfo fcinfo)
{
    if (PG_ARGISNULL(0))
        ereport(ERROR,
                (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                 errmsg("chart query must not be NULL")));
    char       *query = text_to_cstring(PG_GETARG_TEXT_PP(0));
    ChartReader rd;
    int         rc;

    /* everything read must outlive the SPI connection */
    rd.keep = AllocSetContextCreate(CurrentMemoryContext, "plotforge chart data", ALLOCSET_DEFAULT_SIZES);
    rd.cd = (ChartData *) MemoryContextAllocZero(rd.keep, sizeof(ChartData));
    rd.capacity = 0;
    rd.outputs = NULL;

    SPI_connect();
    SPIPlanPtr  plan = SPI_prepare(query, 0, NULL);

    if (plan == NULL)
        elog(ERROR, "SPI_prepare failed: %s", SPI_result_code_string(SPI_result));
    if (!is_select_plan(plan))
    {
        SPI_finish();
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("chart query must be a SELECT statement")));
    }
    rc = norvane_spi_stream_plan(plan, 0, NULL, NULL, NULL, true,
                                 [](TupleTableSlot *slot, void *arg) { read_chart_row(slot, (ChartReader *) arg); },
                                 &rd, NULL);
    if (rc != SPI_OK_SELECT)
    {
        SPI_finish();
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("chart query must be a SELECT statement")));
    }
    SPI_finish();
    /* an empty result is a bad argument for a chart, not a "no data" condition */
    if (rd.cd->nrows == 0)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("chart query returned no rows")));
    return rd.cd;
}

double value_at(const ChartData *cd, int r, int c)
{
    return cell_number(cd->texts[r * cd->ncols + c]);
}

/*
 * Starts the SVG text in out, which becomes the result value itself: room
 * for the text header is left first, so the finished text is never copied.
 */
void svg_header(StringInfo out, FunctionCallInfo fcinfo)
{
    initStringInfo(out);
    appendStringInfoSpaces(out, VARHDRSZ);
    appendStringInfo(out,
                     "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %d %d\" width=\"%d\" height=\"%d\" "
                     "style=\"font-family:'Segoe UI',system-ui,sans-serif;background:#fff\">\n",
                     W, H, W, H);
    if (PG_NARGS() > 1 && !PG_ARGISNULL(1))
    {
        char *title = text_to_cstring(PG_GETARG_TEXT_PP(1));
        if (title[0])
        {
            appendStringInfoString(out, "<text x=\"50%\" y=\"24\" text-anchor=\"middle\" font-size=\"16\" "
                                   "font-weight=\"bold\" fill=\"#333\">");
            svg_escape(out, title);
            appendStringInfoString(out, "</text>\n");
        }
    }
}

void axis_line(StringInfo out, int x1, int y1, int x2, int y2)
{
    appendStringInfo(out, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#999\" stroke-width=\"1\"/>\n",
                     x1, y1, x2, y2);
}

void svg_y_axis(StringInfo out, double lo, double hi)
{
    axis_line(out, PX0, PY0, PX0, PY1);
    for (int i = 0; i <= 5; i++)
    {
        int a = (int) (i / 5.0 * PH);
        appendStringInfo(out, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#e8e8e8\" stroke-width=\"1\"/>\n",
                         PX0, PY1 - a, PX1, PY1 - a);
        appendStringInfo(out, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\" font-size=\"11\" fill=\"#666\">%s</text>\n",
                         62, 344 - a, format_number(lo + i / 5.0 * (hi - lo)));
    }
}

void svg_x_labels(StringInfo out, char **labels, int count, bool centred)
{
    int step = count < 18 ? 1 : count / 17 + 1;

    axis_line(out, PX0, PY1, PX1, PY1);
    for (int i = 0; i < count; i += step)
    {
        int x;
        if (centred)
            x = PX0 + (int) ((double) i * PW / count + (double) PW / count * 0.5);
        else if (count == 1)
            x = 425;
        else
            x = PX0 + (int) ((double) i / (count - 1) * PW);
        appendStringInfo(out, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\" font-size=\"10\" fill=\"#666\" "
                         "transform=\"rotate(-35 %d %d)\">", x, 354, x, 354);
        svg_escape(out, labels[i]);
        appendStringInfoString(out, "</text>\n");
        drawn(out);
    }
}

/* (v - lo) / (hi - lo) of the plot height, as a pixel row */
int scale_y(double v, double lo, double hi)
{
    return PY1 - px((v - lo) / (hi - lo) * PH);
}

/* The legend row of multi-series charts: bars and areas use swatches, lines short strokes. */
enum LegendKind { LEGEND_BAR, LEGEND_LINE, LEGEND_AREA };

void series_legend(StringInfo out, const ChartData *cd, LegendKind kind)
{
    int k = cd->ncols - 1;
    if (k < 2)
        return;
    for (int s = 0; s < k; s++)
    {
        int x = 870 - 90 * cd->ncols + 90 * s;
        const char *col = palette[s % 12];
        if (kind == LEGEND_LINE)
            appendStringInfo(out, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\" stroke-width=\"2.5\"/>"
                             "<text x=\"%d\" y=\"%d\" font-size=\"11\" fill=\"#333\">", x, 24, x + 12, 24, col, x + 16, 30);
        else
            appendStringInfo(out, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"%s/>"
                             "<text x=\"%d\" y=\"%d\" font-size=\"11\" fill=\"#333\">", x, 18, 12, 12, col,
                             kind == LEGEND_AREA ? " opacity=\"0.6\"" : "", x + 16, 30);
        svg_escape(out, cd->colnames[s + 1]);
        appendStringInfoString(out, "</text>\n");
    }
}

/*
 * The value range of line and area charts: it always holds 0 at the bottom
 * or inside, and the top is padded by a fraction of the range, so that a
 * negative maximum is padded upwards rather than pulled down below the data.
 */
void line_range(const ChartData *cd, double *lo, double *hi)
{
    double mn = DBL_MAX, mx = -DBL_MAX;
    for (int r = 0; r < cd->nrows; r++)
    {
        CHECK_FOR_INTERRUPTS();
        for (int c = 1; c < cd->ncols; c++)
        {
            double v = value_at(cd, r, c);
            mn = Min(mn, v);
            mx = Max(mx, v);
        }
    }
    *lo = Min(0.0, mn);
    *hi = mx;
    if (*hi == *lo)
        *hi = *lo + 1;
    *hi += 0.05 * (*hi - *lo);
}

int line_x(int i, int n)
{
    return n == 1 ? 425 : PX0 + (int) ((double) i / (n - 1) * PW);
}

Datum finish(StringInfo out)
{
    appendStringInfoString(out, "</svg>");
    drawn(out);
    SET_VARSIZE(out->data, out->len);
    return PointerGetDatum(out->data);
}

/*
 * What line and area charts share before their series: the value range of
 * every series, the header, the y axis and the labels under their points.
 */
void line_chart_start(FunctionCallInfo fcinfo, ChartData *cd, StringInfo out, double *lo, double *hi)
{
    line_range(cd, lo, hi);
    svg_header(out, fcinfo);
    svg_y_axis(out, *lo, *hi);
    svg_x_labels(out, cd->labels, cd->nrows, false);
}

} // namespace

extern "C" Datum
chart_bar(PG_FUNCTION_ARGS)
{
    ChartData  *cd = run_chart_query(fcinfo);
    int         n = cd->nrows, k = cd->ncols - 1;
    double      lo = 0, hi = 0;
    StringInfoData out;

    for (int r = 0; r < n; r++)
    {
        CHECK_FOR_INTERRUPTS();
        for (int s = 0; s < k; s++)
        {
            double v = value_at(cd, r, s + 1);
            lo = Min(lo, v);
            hi = Max(hi, v);
        }
    }
    if (hi == lo)
        hi = lo + 1;
    /* pad the ends that hold data by a tenth of the range, never by a factor of a
     * limit that may be negative or zero */
    double range = hi - lo;
    if (hi > 0)
        hi += 0.1 * range;
    if (lo < 0)
        lo -= 0.1 * range;

    svg_header(&out, fcinfo);
    svg_y_axis(&out, lo, hi);
    svg_x_labels(&out, cd->labels, n, true);

    double      c = (double) PW / n;
    double      d = 0.8 * c / k;
    int         y0 = scale_y(0, lo, hi);
    for (int r = 0; r < n; r++)
    {
        drawn(&out);
        for (int s = 0; s < k; s++)
        {
            double v = value_at(cd, r, s + 1);
            int yv = scale_y(v, lo, hi);
            /* bars stand on the zero line: up for positive values, down for negative ones */
            int top = Min(yv, y0), h = abs(y0 - yv);
            appendStringInfo(&out, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\" rx=\"2\"><title>",
                             PX0 + px(s * d + r * c + 0.1 * c), top, px(d), h, s == 0 ? "#4e79a7" : palette[s % 12]);
            svg_escape(&out, cd->labels[r]);
            appendStringInfo(&out, ": %.2f</title></rect>\n", v);
        }
    }
    series_legend(&out, cd, LEGEND_BAR);
    PG_RETURN_DATUM(finish(&out));
}

extern "C" Datum
chart_line(PG_FUNCTION_ARGS)
{
    ChartData  *cd = run_chart_query(fcinfo);
    int         n = cd->nrows, k = cd->ncols - 1;
    double      lo, hi;
    StringInfoData out;

    line_chart_start(fcinfo, cd, &out, &lo, &hi);
    for (int s = 0; s < k; s++)
    {
        const char *col = palette[s % 12];
        appendStringInfoString(&out, "<polyline points=\"");
        for (int i = 0; i < n; i++)
        {
            drawn(&out);
            appendStringInfo(&out, "%d,%d ", line_x(i, n), scale_y(value_at(cd, i, s + 1), lo, hi));
        }
        appendStringInfo(&out, "\" fill=\"none\" stroke=\"%s\" stroke-width=\"2.5\" stroke-linejoin=\"round\"/>\n", col);
        for (int i = 0; i < n; i++)
        {
            drawn(&out);
            double v = value_at(cd, i, s + 1);
            appendStringInfo(&out, "<circle cx=\"%d\" cy=\"%d\" r=\"3.5\" fill=\"%s\"><title>",
                             line_x(i, n), scale_y(v, lo, hi), col);
            svg_escape(&out, cd->labels[i]);
            appendStringInfo(&out, ": %.2f</title></circle>\n", v);
        }
    }
    series_legend(&out, cd, LEGEND_LINE);
    PG_RETURN_DATUM(finish(&out));
}

extern "C" Datum
chart_area(PG_FUNCTION_ARGS)
{
    ChartData  *cd = run_chart_query(fcinfo);
    int         n = cd->nrows, k = cd->ncols - 1;
    double      lo, hi;
    StringInfoData out;

    line_chart_start(fcinfo, cd, &out, &lo, &hi);
    for (int s = k - 1; s >= 0; s--)
    {
        const char *col = palette[s % 12];
        appendStringInfo(&out, "<polygon points=\"%d,%d ", PX0, PY1);
        for (int i = 0; i < n; i++)
        {
            drawn(&out);
            appendStringInfo(&out, "%d,%d ", line_x(i, n), scale_y(value_at(cd, i, s + 1), lo, hi));
        }
        appendStringInfo(&out, "%d,%d ", n == 1 ? 425 : PX1, PY1);
        appendStringInfo(&out, "\" fill=\"%s\" fill-opacity=\"0.35\" stroke=\"%s\" stroke-width=\"2\"/>\n", col, col);
    }
    series_legend(&out, cd, LEGEND_AREA);
    PG_RETURN_DATUM(finish(&out));
}

extern "C" Datum
chart_pie(PG_FUNCTION_ARGS)
{
    ChartData  *cd = run_chart_query(fcinfo);
    int         n = cd->nrows;
    double      total = 0;
    StringInfoData out;
    const int   cx = 320, cy = 210, rad = 150;

    double *vals = (double *) palloc(sizeof(double) * n);
    for (int r = 0; r < n; r++)
    {
        CHECK_FOR_INTERRUPTS();
        vals[r] = Max(0.0, value_at(cd, r, 1));
        total += vals[r];
    }
    if (!(total > 0))
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("pie chart requires positive values")));

    svg_header(&out, fcinfo);
    double angle = -M_PI / 2;
    for (int r = 0; r < n; r++)
    {
        drawn(&out);
        double frac = vals[r] / total;
        double sweep = frac * 2 * M_PI;
        double end = angle + sweep;
        const char *col = palette[r % 12];
        char *pct = psprintf("%.1f%%", 100.0 * frac);

        if (vals[r] == total)
        {
            /* the whole pie: an arc from a point back to itself draws nothing, so
             * the circle is drawn as two half arcs */
            appendStringInfo(&out, "<path d=\"M%d,%d A%d,%d 0 1,1 %d,%d A%d,%d 0 1,1 %d,%d Z\" fill=\"%s\" "
                             "stroke=\"#fff\" stroke-width=\"2\"><title>",
                             cx, cy - rad, rad, rad, cx, cy + rad, rad, rad, cx, cy - rad, col);
        }
        else
            appendStringInfo(&out, "<path d=\"M%d,%d L%.1f,%.1f A%d,%d 0 %d,1 %.1f,%.1f Z\" fill=\"%s\" "
                             "stroke=\"#fff\" stroke-width=\"2\"><title>",
                             cx, cy, cx + rad * cos(angle), cy + rad * sin(angle), rad, rad,
                             sweep > M_PI ? 1 : 0, cx + rad * cos(end), cy + rad * sin(end), col);
        svg_escape(&out, cd->labels[r]);
        appendStringInfo(&out, ": %.2f (%s)</title></path>\n", vals[r], pct);
        if (frac > 0.04)
        {
            double mid = angle + sweep / 2;
            appendStringInfo(&out, "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\" font-size=\"11\" "
                             "font-weight=\"bold\" fill=\"#fff\">%s</text>\n",
                             cx + 97.5 * cos(mid), cy + 97.5 * sin(mid), pct);
        }
        angle = end;
    }
    int y = 210 - n * 10;
    for (int r = 0; r < n; r++, y += 20)
    {
        drawn(&out);
        appendStringInfo(&out, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\" rx=\"2\"/>"
                         "<text x=\"%d\" y=\"%d\" font-size=\"11\" fill=\"#333\">",
                         510, y, 12, 12, palette[r % 12], 528, y + 11);
        svg_escape(&out, cd->labels[r]);
        appendStringInfoString(&out, "</text>\n");
    }
    PG_RETURN_DATUM(finish(&out));
}

extern "C" Datum
chart_scatter(PG_FUNCTION_ARGS)
{
    ChartData  *cd = run_chart_query(fcinfo);
    int         n = cd->nrows;
    bool        grouped = cd->ncols >= 3;
    double      xmin = DBL_MAX, xmax = -DBL_MAX, ymin = DBL_MAX, ymax = -DBL_MAX;
    StringInfoData out;

    for (int r = 0; r < n; r++)
    {
        CHECK_FOR_INTERRUPTS();
        double x = value_at(cd, r, 0), y = value_at(cd, r, 1);
        xmin = Min(xmin, x); xmax = Max(xmax, x);
        ymin = Min(ymin, y); ymax = Max(ymax, y);
    }
    if (xmax == xmin) { xmin -= 1; xmax += 1; }
    if (ymax == ymin) { ymin -= 1; ymax += 1; }
    double xw = xmax - xmin, yw = ymax - ymin;
    xmin -= 0.05 * xw; xmax += 0.05 * xw;
    ymin -= 0.05 * yw; ymax += 0.05 * yw;
    xw = xmax - xmin;
    yw = ymax - ymin;

    svg_header(&out, fcinfo);
    svg_y_axis(&out, ymin, ymax);
    axis_line(&out, PX0, PY1, PX1, PY1);
    for (int i = 0; i <= 5; i++)
        appendStringInfo(&out, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\" font-size=\"11\" fill=\"#666\">%s</text>\n",
                         PX0 + (int) (i / 5.0 * PW), 358, format_number(xmin + i / 5.0 * xw));
    for (int r = 0; r < n; r++)
    {
        drawn(&out);
        double x = value_at(cd, r, 0), y = value_at(cd, r, 1);
        const char *group = grouped ? cd->texts[r * cd->ncols + 2] : NULL;
        const char *col = "#4e79a7";
        if (group && group[0])
        {
            uint32 h = 0;
            for (const unsigned char *p = (const unsigned char *) group; *p; p++)
                h = h * 31 + *p;
            col = palette[h % 12];
        }
        appendStringInfo(&out, "<circle cx=\"%d\" cy=\"%d\" r=\"4\" fill=\"%s\" opacity=\"0.7\"><title>(%.2f, %.2f)",
                         PX0 + px((x - xmin) / xw * PW), PY1 - px((y - ymin) / yw * PH), col, x, y);
        if (group && group[0])
        {
            appendStringInfoString(&out, " - ");
            svg_escape(&out, group);
        }
        appendStringInfoString(&out, "</title></circle>\n");
    }
    PG_RETURN_DATUM(finish(&out));
}
