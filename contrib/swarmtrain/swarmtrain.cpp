/*
 * swarmtrain.cpp: a federated-learning client. One background worker per
 * cluster, started on demand, fetches the global weights from an aggregation
 * server, computes a regression gradient over the rows of the configured
 * training query, and posts it back.
 *
 * The worker runs on the suite's worker loop and its HTTP on the shared
 * client: libcurl callbacks never raise or palloc, and every curl object is
 * released before anything can raise. Failures never stop the worker: a
 * round that fails sets the status "error" and keeps its message for
 * pg_fl_status, and the next round follows. Settings are used whole or
 * refused: a server address or model name too long for the shared state is
 * rejected when set, and the training query is never cut.
 *
 * The training query is a setting, and a role granted ALTER SYSTEM on it may
 * set it without being a superuser; the server does not record who did. So
 * the query never runs as a superuser: it runs as swarmtrain.fl_training_role
 * when that names a role, else as the role that started the worker, and the
 * choice is checked when starting and again before every round.
 */
extern "C" {
#include "postgres.h"

#include <math.h>
#include <signal.h>

#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "postmaster/bgworker.h"
#include "storage/dsm_registry.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "storage/lwlock.h"
#include "utils/wait_event.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/syscache.h"
#include "utils/timestamp.h"
}

#include "norvane/http_client.h"
#include "norvane/module_magic.h"
#include "norvane/worker_loop.h"

extern "C" {
NORVANE_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(pg_fl_start);
PG_FUNCTION_INFO_V1(pg_fl_stop);
PG_FUNCTION_INFO_V1(pg_fl_status);
void _PG_init(void);
// The postmaster finds this entry point by the string in bgw_function_name, so the two names must
// stay equal and the symbol needs C linkage and export.
PGDLLEXPORT void pg_fl_worker_main(Datum arg);
}

namespace {

// The values index the names array in pg_fl_status; a new status goes at the end, together with a
// name there and a higher bound in the range test.
enum FLWorkerStatus
{
    FL_STATUS_STOPPED = 0,
    FL_STATUS_STARTING = 1,
    FL_STATUS_RUNNING = 2,
    FL_STATUS_STOPPING = 3,
    FL_STATUS_ERROR = 4,
};

enum FLModelType { FL_MODEL_LINEAR_REGRESSION = 0, FL_MODEL_LOGISTIC_REGRESSION = 1 };

// These three lengths count the terminating NUL, so 256 leaves 255 bytes for the text itself.
constexpr int URL_LEN = 256;
constexpr int MODEL_LEN = 128;
constexpr int ERROR_LEN = 256;
constexpr size_t RESPONSE_LIMIT = 4194304;
// parse_weights refuses an answer that holds more numbers than this, so the weight array cannot
// grow past 65536 floats.
constexpr int MAX_WEIGHTS = 65536;
constexpr int ROUND_INTERVAL_MS = 5000;

// One copy lives in shared memory for the worker and all sessions. After fl_init_state, the lock
// guards every field below the tranche; readers take it shared, writers exclusive. The strings are
// arrays and not pointers, because a pointer into one process's memory means nothing in another.
struct FLSharedState
{
    LWLock      lock;
    int         tranche;
    // -1 means no worker. A worker claims the state by writing its own PID here, and this field,
    // not the status, decides whether a second worker may run.
    int64       worker_pid;
    int         status;
    // Counts rounds whose gradients were accepted; a failed round leaves it unchanged, and so does
    // a restart of the worker.
    int         last_round;
    // Zero until a round completes, which pg_fl_status shows as NULL.
    TimestampTz last_train_time;
    char        server_url[URL_LEN];
    char        model_name[MODEL_LEN];
    char        error_msg[ERROR_LEN];
};

struct FLTrainResult
{
    // Already multiplied by the learning rate; lives in the result_cxt of TrainArgs so that it
    // outlasts the training transaction.
    float      *gradients;
    // The number of features plus one for the bias, which equals the number of columns of the
    // training query.
    int         num_weights;
    int64       num_samples;
    double      loss;
    bool        success;
    char       *failure;        /* why not, for the status */
};

char       *flower_server = nullptr;
char       *fl_model_name = nullptr;
char       *fl_training_query = nullptr;
char       *fl_training_role = nullptr;
double      fl_learning_rate = 0.01;
int         fl_batch_size = 32;

// This process's pointer to the shared segment; fl_attach sets it once, and code that takes the
// lock must run after that.
FLSharedState *state = nullptr;
// Known just to the session that started a worker; it lets pg_fl_stop wait for the exit, where
// other sessions can do no more than send a signal.
BackgroundWorkerHandle *started_handle = nullptr;
bool        first_round = true;
/* the role that started the worker: the training query runs with its rights
 * (or those of the training role it may become), never the worker's */
Oid         starter_role = InvalidOid;

// Runs when the segment is created, not on later attaches. The tranche id is kept in the segment
// because each process must register a name for that same id.
void fl_init_state(void *ptr)
{
    FLSharedState *s = (FLSharedState *) ptr;
    memset(s, 0, sizeof(*s));
    s->tranche = LWLockNewTrancheId();
    LWLockInitialize(&s->lock, s->tranche);
    // Zero would read as a claimed state, since all tests compare with -1, so the memset above is
    // not enough.
    s->worker_pid = -1;
    s->status = FL_STATUS_STOPPED;
}

// Attaches on first use and returns the cached pointer afterwards. Registering the tranche name is
// per process, which is why it happens here and not in fl_init_state.
FLSharedState *fl_attach(void)
{
    bool found;
    if (state == nullptr)
    {
        state = (FLSharedState *) GetNamedDSMSegment("swarmtrain", sizeof(FLSharedState), fl_init_state, &found);
        LWLockRegisterTranche(state->tranche, "swarmtrain");
    }
    return state;
}

// Check hooks call this before a value is accepted, so the later strlcpy into the shared arrays
// does not cut it. With a limit of 256, 255 bytes pass and 256 are refused. A NULL value passes.
bool check_length(char **newval, int limit, const char *name)
{
    if (*newval && strlen(*newval) >= (size_t) limit)
    {
        GUC_check_errmsg("%s is too long (%zu bytes, at most %d)", name, strlen(*newval), limit - 1);
        return false;
    }
    return true;
}

bool check_server(char **newval, void **, GucSource)
{
    return check_length(newval, URL_LEN, "swarmtrain.flower_server");
}

bool check_model(char **newval, void **, GucSource)
{
    return check_length(newval, MODEL_LEN, "swarmtrain.fl_model_name");
}

/*
 * The role the training query runs as, or NULL with *problem and *code set.
 * Needs a transaction (catalog lookups).
 */
Oid training_role(Oid starter, const char **problem, int *code)
{
    Oid         role = starter;
    *problem = nullptr;
    // The worker may outlive the role that started it, so the starter is looked up first; the
    // membership test below relies on it.
    if (!SearchSysCacheExists1(AUTHOID, ObjectIdGetDatum(starter)))
    {
        *code = ERRCODE_UNDEFINED_OBJECT;
        *problem = pstrdup("swarmtrain: the role that started the worker no longer exists");
        return InvalidOid;
    }
    if (fl_training_role && fl_training_role[0])
    {
        // The true argument makes an unknown name come back as InvalidOid instead of an error, so
        // that it can be reported through *problem.
        role = get_role_oid(fl_training_role, true);
        if (!OidIsValid(role))
        {
            *code = ERRCODE_UNDEFINED_OBJECT;
            *problem = psprintf("swarmtrain: training role \"%s\" does not exist", fl_training_role);
            return InvalidOid;
        }
        // Tests whether the starter could do SET ROLE to the target, which is a stricter question
        // than inheriting its privileges.
        if (!member_can_set_role(starter, role))
        {
            *code = ERRCODE_INSUFFICIENT_PRIVILEGE;
            *problem = psprintf("swarmtrain: permission denied to train as role \"%s\"", fl_training_role);
            return InvalidOid;
        }
    }
    // Tests the role finally chosen, not the starter. A superuser may therefore start the worker
    // if fl_training_role names an ordinary role, but is refused when that setting is empty.
    if (superuser_arg(role))
    {
        *code = ERRCODE_INSUFFICIENT_PRIVILEGE;
        *problem = psprintf("swarmtrain: the training query does not run as superuser \"%s\"",
                            GetUserNameFromId(role, false));
        return InvalidOid;
    }
    if (!norvane_worker_role_can_login(role))
    {
        *code = ERRCODE_INSUFFICIENT_PRIVILEGE;
        *problem = psprintf("swarmtrain: training role \"%s\" is not permitted to log in",
                            GetUserNameFromId(role, false));
        return InvalidOid;
    }
    return role;
}

// Needs an attached state and a caller that does not hold the lock. Messages beyond 255 bytes are
// cut. The error status stays until a later round succeeds or a new worker starts.
void set_error(const char *msg)
{
    LWLockAcquire(&state->lock, LW_EXCLUSIVE);
    strlcpy(state->error_msg, msg, ERROR_LEN);
    state->status = FL_STATUS_ERROR;
    LWLockRelease(&state->lock);
}

/* ---- model ---- */

FLModelType fl_detect_model_type(const char *name)
{
    static const char *const words[] = {"logistic", "Logistic", "LOGISTIC", "classification",
                                        "Classification", "CLASSIFICATION", "classifier", "Classifier"};
    if (name)
        for (const char *w : words)
            if (strstr(name, w))
                return FL_MODEL_LOGISTIC_REGRESSION;
    return FL_MODEL_LINEAR_REGRESSION;
}

// Applied to each row's contribution before summing, so one extreme row moves a batch by at most
// 100 per weight. NaN fails both comparisons and passes through unchanged.
double clamp_gradient(double g)
{
    return g < -100.0 ? -100.0 : (g > 100.0 ? 100.0 : g);
}

/* ---- HTTP ---- */

NorvaneHttpOptions http_options(void)
{
    NorvaneHttpOptions o;
    memset(&o, 0, sizeof(o));
    o.protocols = "http,https";
    o.connect_timeout_ms = 10000;
    o.timeout_ms = 30000;
    o.max_bytes = RESPONSE_LIMIT;
    return o;
}

/* "%s/<what>/%s" with the model name escaped, so that it names one resource whatever it holds */
char *fl_url(const char *base, const char *what, const char *model)
{
    StringInfoData s;
    initStringInfo(&s);
    appendStringInfo(&s, "%s/%s/", base, what);
    // Bytes are read as unsigned because isalnum needs a non-negative argument and %02X would
    // print a negative char with extra digits. The model "a b/c" becomes "a%20b%2Fc", so its slash
    // does not add a path level.
    for (const unsigned char *p = (const unsigned char *) model; *p; p++)
    {
        // The loop condition has already ruled out NUL, which strchr would otherwise find as the
        // end of its string.
        if (isalnum(*p) || strchr("-._~", *p))
            appendStringInfoChar(&s, (char) *p);
        else
            appendStringInfo(&s, "%%%02X", *p);
    }
    return s.data;
}

/* The body, copied into palloc'd memory once the transfer is over; NULL on a failure already reported. */
struct HttpAnswer
{
    long        status;
    char       *body;
    size_t      len;
};

// Sends a POST when post_body is given, else a GET. True means that an answer arrived, whatever
// its HTTP status, so callers must test ans->status themselves. An oversized answer returns false
// with *too_large set and is left to the caller to report; other failures are logged here.
bool http_call(const char *url, const char *post_body, HttpAnswer *ans, bool *too_large)
{
    NorvaneHttpOptions o = http_options();
    NorvaneHttpXfer x;
    NorvaneHttpBuf buf;
    struct curl_slist *headers = nullptr;
    char        failure[CURL_ERROR_SIZE + 64];
    bool        ok = false;
    char        shown[URL_LEN + 64];

    memset(&x, 0, sizeof(x));
    memset(&buf, 0, sizeof(buf));
    buf.limit = RESPONSE_LIMIT;
    failure[0] = '\0';
    *too_large = false;
    // The warning at the end prints this copy, not the URL itself.
    norvane_http_redact_url(url, true, shown, sizeof(shown));

    CURL *h = curl_easy_init();
    if (h == nullptr)
    {
        ereport(WARNING, (errmsg("swarmtrain: could not initialize libcurl")));
        return false;
    }
    // The steps are chained so that the first failure skips the request but still reaches the
    // common cleanup below.
    if (post_body && !norvane_http_header_add(&headers, "Content-Type: application/json"))
        strlcpy(failure, "could not build the request headers", sizeof(failure));
    else if (!norvane_http_setup(h, &o, &x))
        strlcpy(failure, "could not set up the request", sizeof(failure));
    else
    {
        curl_easy_setopt(h, CURLOPT_URL, url);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, norvane_http_write_cb);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &buf);
        if (post_body)
        {
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
            // libcurl keeps this pointer and does not copy the body, so post_body must stay valid
            // until the transfer has ended.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) strlen(post_body));
        }
        CURLcode rc = curl_easy_perform(h);
        // Tested before the result code, so that an answer over the limit is told apart from an
        // ordinary transfer failure.
        if (buf.too_large)
            *too_large = true;
        else if (rc != CURLE_OK)
            strlcpy(failure, norvane_http_failure(rc, &x), sizeof(failure));
        else
        {
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ans->status);
            ok = true;
        }
    }
    // The handle goes first because it still refers to the header list.
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);

    /* only now may anything allocate or raise */
    if (ok)
    {
        ans->len = buf.len;
        // One byte more than the body, for a NUL: parse_weights runs strstr and strtod on it, and
        // these stop at a terminator and not at a length.
        ans->body = (char *) palloc(buf.len + 1);
        // An empty body may have left no buffer at all, so nothing is copied from it.
        if (buf.len)
            memcpy(ans->body, buf.data, buf.len);
        ans->body[buf.len] = '\0';
    }
    norvane_http_buf_free(&buf);
    if (!ok && !*too_large)
        ereport(WARNING, (errmsg("swarmtrain: %s %s failed: %s", post_body ? "POST" : "GET", shown,
                                 failure[0] ? failure : "unknown error")));
    return ok;
}

/* The "weights" array of the answer; false when it cannot be read. */
bool parse_weights(const char *body, size_t len, float **out, int *count)
{
    const char *end = body + len;
    const char *p = strstr(body, "\"weights\"");
    if (p == nullptr)
        return false;
    p += strlen("\"weights\"");
    while (p < end && (*p == ' ' || *p == '\t' || *p == ':' || *p == '\n' || *p == '\r'))
        p++;
    if (p >= end || *p != '[')
        return false;
    p++;
    int cap = 256, n = 0;
    float *w = (float *) palloc(sizeof(float) * cap);
    while (p < end)
    {
        while (p < end && isspace((unsigned char) *p))
            p++;
        if (p >= end || *p == ']')
            break;
        // Commas are skipped as separators, in the same way as blanks.
        if (*p == ',')
        {
            p++;
            continue;
        }
        char *stop;
        double v = strtod(p, &stop);
        // No progress by strtod means that the text is not a number, such as null or a nested
        // bracket; that fails the whole answer, as does number 65537.
        if (stop == p || n >= MAX_WEIGHTS)
            return false;
        // Doubles from 256, so it reaches exactly MAX_WEIGHTS after eight steps.
        if (n == cap)
        {
            cap *= 2;
            w = (float *) repalloc(w, sizeof(float) * cap);
        }
        w[n++] = (float) v;
        p = stop;
    }
    *out = w;
    *count = n;
    return true;
}

// On every false return the outputs are NULL and 0, so the caller can pass them on without looking
// at the result.
bool fl_client_get_weights(const char *server, const char *model, float **weights, int *count)
{
    char       *url = fl_url(server, "weights", model);
    HttpAnswer  ans = {0, nullptr, 0};
    bool        too_large;

    *weights = nullptr;
    *count = 0;
    if (!http_call(url, nullptr, &ans, &too_large))
    {
        if (too_large)
            ereport(WARNING, (errmsg("swarmtrain: weight response exceeded %d bytes", (int) RESPONSE_LIMIT)));
        return false;
    }
    // A completed transfer can still carry an HTTP error, so only 2xx goes on to the parser. The
    // logged body is capped at 512 bytes.
    if (ans.status < 200 || ans.status > 299)
    {
        ereport(WARNING,
                (errmsg("swarmtrain: Flower server returned HTTP %ld", ans.status),
                 errdetail("Response: %.512s", ans.body)));
        return false;
    }
    if (!parse_weights(ans.body, ans.len, weights, count))
    {
        *weights = nullptr;
        *count = 0;
        ereport(WARNING, (errmsg("swarmtrain: could not parse weights from Flower server response")));
        return false;
    }
    ereport(DEBUG1, (errmsg("swarmtrain: received %d weights from Flower server", *count)));
    return true;
}

// JSON has no notation for NaN or infinity, and printf's "nan" or "inf" would make the whole body
// unreadable. NaN becomes 0.0, and infinity becomes 1e38 with its sign, which still fits a float.
void serialize_float(StringInfo s, double v)
{
    if (isnan(v))
        appendStringInfoString(s, "0.0");
    else if (isinf(v))
        appendStringInfoString(s, v > 0 ? "1e38" : "-1e38");
    else
        appendStringInfo(s, "%.8g", v);
}

// Builds the JSON by hand, for example {"gradients":[0.1,-0.2],"num_samples":70,"loss":0.5}, and
// counts any 2xx answer as accepted. The answer's body is not read.
bool fl_client_send_gradients(const char *server, const char *model, const FLTrainResult *r)
{
    char       *url = fl_url(server, "gradients", model);
    StringInfoData body;
    HttpAnswer  ans = {0, nullptr, 0};
    bool        too_large;

    initStringInfo(&body);
    appendStringInfoString(&body, "{\"gradients\":[");
    for (int i = 0; i < r->num_weights; i++)
    {
        if (i)
            appendStringInfoChar(&body, ',');
        serialize_float(&body, r->gradients[i]);
    }
    appendStringInfo(&body, "],\"num_samples\":%lld,\"loss\":", (long long) r->num_samples);
    serialize_float(&body, r->loss);
    appendStringInfoChar(&body, '}');

    if (!http_call(url, body.data, &ans, &too_large))
        return false;
    if (ans.status < 200 || ans.status > 299)
    {
        ereport(WARNING, (errmsg("swarmtrain: Flower server returned HTTP %ld for gradient POST", ans.status)));
        return false;
    }
    ereport(DEBUG1, (errmsg("swarmtrain: sent %d gradient updates to Flower server (samples=%lld, loss=%.6f)",
                            r->num_weights, (long long) r->num_samples, r->loss)));
    return true;
}

/* ---- local training ---- */

struct TrainArgs
{
    const char *query;
    const float *weights;
    // Zero when no weights were fetched; fl_local_train then starts from all zeros.
    int         nweights;
    FLModelType type;
    double      learning_rate;
    int         batch_size;
    // Must outlive the training transaction; the gradients and the failure text are allocated
    // here.
    MemoryContext result_cxt;
    FLTrainResult *result;
};

void train_fail(TrainArgs *a, const char *fmt, ...) pg_attribute_printf(2, 3);

// Records an expected failure and returns normally instead of raising, so the caller has to return
// straight after it. worker_cycle then sees a unit that ran but has success false, and takes the
// text from failure.
void train_fail(TrainArgs *a, const char *fmt, ...)
{
    char        buf[ERROR_LEN];
    va_list     ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    ereport(WARNING, (errmsg("swarmtrain: %s", buf)));
    a->result->success = false;
    a->result->failure = MemoryContextStrdup(a->result_cxt, buf);
}

/* Runs inside the worker's transaction (SPI connected), in a subtransaction of its own. */
void fl_local_train(void *arg)
{
    TrainArgs  *a = (TrainArgs *) arg;
    // Read-only mode makes SPI reject commands that would change data, and the count of 0 means no
    // row limit.
    int         rc = SPI_execute(a->query, true, 0);

    if (rc != SPI_OK_SELECT)
        return train_fail(a, "training query failed: %s", SPI_result_code_string(rc));
    if (SPI_processed == 0)
        return train_fail(a, "training query returned no rows");
    TupleDesc   td = SPI_tuptable->tupdesc;
    int         c = td->natts;
    if (c < 2)
        return train_fail(a, "training query must return at least 2 columns (features + label)");
    // Features plus bias equals the column count, since the bias takes the label's place: columns
    // f1, f2, label need 3 weights. A count of 0 is let through and leaves the weights at zero.
    if (a->nweights >= 1 && a->nweights != c)
        return train_fail(a, "weight vector size %d does not match expected %d (features=%d + bias)",
                          a->nweights, c, c - 1);
    // The type must match exactly, because DatumGetFloat8 below reinterprets the datum without
    // converting it; an integer or numeric column has to be cast in the query.
    for (int j = 0; j < c; j++)
        if (TupleDescAttr(td, j)->atttypid != FLOAT8OID)
            return train_fail(a, "training query column %d is not double precision", j + 1);

    int64       n = (int64) SPI_processed;
    // One flat array, row by row: column j of row r is at r * c + j. A NULL, in a feature or in
    // the label, is stored as 0.0.
    double     *x = (double *) palloc(sizeof(double) * n * c);
    for (int64 r = 0; r < n; r++)
        for (int j = 0; j < c; j++)
        {
            bool isnull;
            // SPI numbers columns from 1, hence j + 1.
            Datum d = SPI_getbinval(SPI_tuptable->vals[r], td, j + 1, &isnull);
            x[r * c + j] = isnull ? 0.0 : DatumGetFloat8(d);
        }

    /* weights: features first, the bias last; fixed for the whole computation */
    double     *w = (double *) palloc0(sizeof(double) * c);
    if (a->nweights == c)
        for (int j = 0; j < c; j++)
            w[j] = a->weights[j];
    double     *total = (double *) palloc0(sizeof(double) * c);
    double     *batch = (double *) palloc(sizeof(double) * c);
    double      total_loss = 0;
    int64       nbatches = 0;

    // With 70 rows and a batch size of 32 the batches hold 32, 32 and 6 rows. As the weights stay
    // fixed, the batch size affects just the averaging, not the path of the training.
    for (int64 start = 0; start < n; start += a->batch_size)
    {
        int64 end = Min(n, start + (int64) a->batch_size);
        double bloss = 0;
        memset(batch, 0, sizeof(double) * c);
        for (int64 r = start; r < end; r++)
        {
            const double *row = x + r * c;
            double y = row[c - 1];
            // Starts from the bias, which sits at the index where the row holds its label; the
            // loop below therefore stops before c - 1.
            double z = w[c - 1];
            for (int j = 0; j < c - 1; j++)
                z += w[j] * row[j];
            double e;
            if (a->type == FL_MODEL_LINEAR_REGRESSION)
            {
                // Squared error and its derivative: a prediction of 3 for a label of 1 gives d =
                // 2, a loss of 4 and e = 4. A feature value of 30 then gives 120, which is clamped
                // to 100.
                double d = z - y;
                bloss += d * d;
                e = 2 * d;
            }
            else
            {
                // Both forms are the sigmoid; the sign of z picks the one whose exponent is not
                // positive, so exp cannot overflow.
                double p = z >= 0 ? 1.0 / (1.0 + exp(-z)) : exp(z) / (1.0 + exp(z));
                // Cross-entropy for labels from 0 to 1. The 1e-15 keeps log away from zero: p = 0
                // with y = 1 costs about 34.5 instead of infinity. For z = 0 and y = 1, p is 0.5,
                // the loss about 0.693 and e is -0.5.
                bloss += -(y * log(p + 1e-15) + (1 - y) * log(1 - p + 1e-15));
                e = p - y;
            }
            for (int j = 0; j < c - 1; j++)
                batch[j] += clamp_gradient(e * row[j]);
            batch[c - 1] += clamp_gradient(e);
        }
        double rows = (double) (end - start);
        // Divides by the rows really in this batch, as the last one may be short.
        for (int j = 0; j < c; j++)
            total[j] += batch[j] / rows;
        total_loss += bloss;   /* (bloss / rows) * rows */
        nbatches++;
    }

    FLTrainResult *res = a->result;
    res->gradients = (float *) MemoryContextAlloc(a->result_cxt, sizeof(float) * c);
    // The mean of the batch means, scaled by the learning rate; the sign is not flipped. With
    // batches of 32, 32 and 6 rows each batch weighs one third, so rows in the short one count
    // more. nbatches is at least 1, because an empty result has returned above.
    for (int j = 0; j < c; j++)
        res->gradients[j] = (float) (total[j] / nbatches * a->learning_rate);
    res->num_weights = c;
    res->num_samples = n;
    // Unlike the gradient, the loss is a plain mean over all rows.
    res->loss = total_loss / n;
    res->success = true;
    ereport(DEBUG1, (errmsg("swarmtrain: local training completed - samples=%d, features=%d, loss=%.6f",
                            (int) n, c - 1, res->loss)));
}

/* ---- the worker ---- */

void fl_detach_shmem(int, Datum)
{
    if (state == nullptr)
        return;
    LWLockAcquire(&state->lock, LW_EXCLUSIVE);
    bool mine = state->worker_pid == MyProcPid;
    if (mine)
    {
        state->worker_pid = -1;
        state->status = FL_STATUS_STOPPED;
    }
    LWLockRelease(&state->lock);
    if (mine)
        ereport(LOG, (errmsg("swarmtrain: FL background worker shutting down")));
}

// Claims the shared state before any round. The test and the write of worker_pid happen under one
// exclusive lock, so of two workers starting together just one goes on; the other exits.
void worker_started(void)
{
    fl_attach();
    LWLockAcquire(&state->lock, LW_EXCLUSIVE);
    if (state->worker_pid != -1)
    {
        int64 other = state->worker_pid;
        // Released before logging and leaving, so that the lock is not held through the exit.
        LWLockRelease(&state->lock);
        ereport(LOG, (errmsg("swarmtrain: FL worker already running under PID %d", (int) other)));
        proc_exit(0);
    }
    state->status = FL_STATUS_STARTING;
    state->error_msg[0] = '\0';
    state->worker_pid = MyProcPid;
    LWLockRelease(&state->lock);
    // Registered after the claim, so that the PID is given back however this process exits in the
    // normal way.
    before_shmem_exit(fl_detach_shmem, 0);

    ereport(LOG, (errmsg("swarmtrain: FL background worker started (PID %d)", MyProcPid)));
    LWLockAcquire(&state->lock, LW_EXCLUSIVE);
    state->status = FL_STATUS_RUNNING;
    LWLockRelease(&state->lock);
}

int worker_interval(void)
{
    /* the first round starts at once, the rest every five seconds */
    return first_round ? 1 : ROUND_INTERVAL_MS;
}

// One round: publish the settings, fetch weights, train in a transaction, post the gradients,
// record the outcome. Both HTTP calls lie outside the transaction, so a slow server does not keep
// a snapshot open.
void worker_cycle(void)
{
    // Cleared before any early return; otherwise an unconfigured worker would keep the 1 ms
    // interval.
    first_round = false;
    LWLockAcquire(&state->lock, LW_EXCLUSIVE);
    if (flower_server)
        strlcpy(state->server_url, flower_server, URL_LEN);
    if (fl_model_name)
        strlcpy(state->model_name, fl_model_name, MODEL_LEN);
    LWLockRelease(&state->lock);

    // Copies, because a configuration reload can replace the memory behind a setting's pointer;
    // the whole round works with one set of values.
    const char *server = pstrdup(flower_server ? flower_server : "");
    const char *model = pstrdup(fl_model_name ? fl_model_name : "default");
    const char *query = pstrdup(fl_training_query ? fl_training_query : "");
    if (!server[0] || !query[0])
    {
        ereport(DEBUG1,
                (errmsg("swarmtrain: waiting for configuration (flower_server and fl_training_query must be set)")));
        return;
    }

    // A failed fetch does not end the round: it leaves NULL and a count of 0, and training then
    // starts from zero weights.
    float      *weights;
    int         nweights;
    (void) fl_client_get_weights(server, model, &weights, &nweights);

    FLTrainResult result;
    // Zeroing makes success false and failure NULL until fl_local_train fills them in.
    memset(&result, 0, sizeof(result));
    TrainArgs   args = {query, weights, nweights, fl_detect_model_type(model), fl_learning_rate, fl_batch_size,
                        CurrentMemoryContext, &result};
    char       *unit_error = nullptr;
    MemoryContext cycle_cxt = CurrentMemoryContext;

    // Opened before training_role, which needs catalog access, and closed by the commit below
    // whether or not the unit ran.
    norvane_worker_begin("swarmtrain: local training");
    const char *problem;
    int         code;
    Oid         role = training_role(starter_role, &problem, &code);
    bool ran = false;
    if (OidIsValid(role))
        ran = norvane_worker_unit("local training", role, fl_local_train, &args, &unit_error);
    else
    {
        ereport(WARNING, (errcode(code), errmsg("%s", problem)));
        unit_error = (char *) problem;
    }
    /* the message lives in the transaction's memory: keep it past the commit */
    if (unit_error)
        unit_error = MemoryContextStrdup(cycle_cxt, unit_error);
    norvane_worker_commit();

    if (!ran || !result.success)
    {
        // Two sources of the message: unit_error when no role was allowed or the unit did not
        // complete, result.failure when fl_local_train ended through train_fail.
        set_error(!ran ? psprintf("local training failed: %s", unit_error ? unit_error : "unknown error")
                       : psprintf("local training failed: %s", result.failure));
        return;
    }
    if (!fl_client_send_gradients(server, model, &result))
    {
        set_error("failed to send gradients to Flower server");
        return;
    }
    // The round counter, the time, the cleared message and the status change under one lock, so
    // pg_fl_status does not see half of a success.
    LWLockAcquire(&state->lock, LW_EXCLUSIVE);
    int round = ++state->last_round;
    state->last_train_time = GetCurrentTimestamp();
    state->error_msg[0] = '\0';
    state->status = FL_STATUS_RUNNING;
    LWLockRelease(&state->lock);
    ereport(LOG, (errmsg("swarmtrain: completed FL round %d (samples=%lld, loss=%.6f)", round,
                         (long long) result.num_samples, result.loss)));
}

// The entries are matched by position, so their order must follow the declaration of
// NorvaneWorker.
const NorvaneWorker fl_worker = {
    "swarmtrain", "NorvaneFederatedMain", nullptr, worker_interval, worker_cycle, nullptr, worker_started,
};

} // namespace

void
_PG_init(void)
{
    // PGC_SIGHUP, here and for the settings below, means that values come from the configuration
    // and a reload, not from a session's SET; the worker and the sessions thus see the same ones.
    DefineCustomStringVariable("swarmtrain.flower_server", "URL of the Flower aggregation server REST endpoint.",
                               "The FL background worker will communicate with this server to exchange model "
                               "weights and gradients.",
                               &flower_server, "", PGC_SIGHUP, 0, check_server, nullptr, nullptr);
    DefineCustomStringVariable("swarmtrain.fl_model_name", "Name of the federated learning model.",
                               "Used to identify the model on the Flower server.",
                               &fl_model_name, "default", PGC_SIGHUP, 0, check_model, nullptr, nullptr);
    DefineCustomStringVariable("swarmtrain.fl_training_query", "SQL query that returns training data.",
                               "Must return numeric columns where the last column is the label and all preceding "
                               "columns are features. All columns must be castable to float8.",
                               &fl_training_query, "", PGC_SIGHUP, 0, nullptr, nullptr, nullptr);
    DefineCustomStringVariable("swarmtrain.fl_training_role", "Role the training query runs as.",
                               "Empty: the role that started the worker. Never a superuser; the role that "
                               "starts the worker must be able to SET ROLE to it.",
                               &fl_training_role, "", PGC_SIGHUP, 0, nullptr, nullptr, nullptr);
    DefineCustomRealVariable("swarmtrain.fl_learning_rate", "Learning rate for local model training.", nullptr,
                             &fl_learning_rate, 0.01, 0.0, 10.0, PGC_SIGHUP, 0, nullptr, nullptr, nullptr);
    // The minimum of 1 matters: fl_local_train advances by this value, and 0 would never end its
    // loop.
    DefineCustomIntVariable("swarmtrain.fl_batch_size", "Mini-batch size for local model training.", nullptr,
                            &fl_batch_size, 32, 1, 100000, PGC_SIGHUP, 0, nullptr, nullptr, nullptr);
    // Must follow all definitions above, since it drops unknown settings under this prefix and
    // refuses new ones.
    MarkGUCPrefixReserved("swarmtrain");
}

void
pg_fl_worker_main(Datum arg)
{
    // Set before the loop runs, as worker_cycle reads it in each round. pg_fl_start passed the OID
    // as the worker's main argument.
    starter_role = DatumGetObjectId(arg);
    norvane_worker_run(&fl_worker);
}

extern "C" Datum
pg_fl_start(PG_FUNCTION_ARGS)
{
    fl_attach();
    LWLockAcquire(&state->lock, LW_SHARED);
    int64 pid = state->worker_pid;
    LWLockRelease(&state->lock);
    if (pid != -1)
        ereport(ERROR,
                (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                 errmsg("swarmtrain: FL worker is already running under PID %d", (int) pid)));
    if (flower_server == nullptr || flower_server[0] == '\0')
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("swarmtrain.flower_server is not configured"),
                 errhint("ALTER SYSTEM SET swarmtrain.flower_server = 'http://flower.example:8080'; "
                         "SELECT pg_reload_conf();")));
    if (fl_training_query == nullptr || fl_training_query[0] == '\0')
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("swarmtrain.fl_training_query is not configured"),
                 errhint("SET swarmtrain.fl_training_query = 'SELECT feature1::float8, feature2::float8, "
                         "label::float8 FROM training_data';")));
    {
        // Runs the same check as the worker does, so that a bad role is an error for the caller
        // and not just a line in the server log.
        const char *problem;
        int         code;
        if (!OidIsValid(training_role(GetUserId(), &problem, &code)))
            ereport(ERROR,
                    (errcode(code), errmsg("%s", problem),
                     errhint("Name a role that may read the training data and that you may become: "
                             "ALTER SYSTEM SET swarmtrain.fl_training_role = 'trainer'; SELECT pg_reload_conf();")));
    }

    BackgroundWorker bgw;
    memset(&bgw, 0, sizeof(bgw));
    strlcpy(bgw.bgw_library_name, "swarmtrain", BGW_MAXLEN);
    strlcpy(bgw.bgw_function_name, "pg_fl_worker_main", BGW_MAXLEN);
    strlcpy(bgw.bgw_name, "norvane FL worker", BGW_MAXLEN);
    strlcpy(bgw.bgw_type, "norvane FL worker", BGW_MAXLEN);
    bgw.bgw_flags = BGWORKER_SHMEM_ACCESS | BGWORKER_BACKEND_DATABASE_CONNECTION;
    bgw.bgw_start_time = BgWorkerStart_ConsistentState;
    bgw.bgw_restart_time = BGW_NEVER_RESTART;
    // The effective user, so inside a SECURITY DEFINER function the owner of that function counts
    // as the starter.
    bgw.bgw_main_arg = ObjectIdGetDatum(GetUserId());
    // Without this PID the postmaster would not signal this session, and the wait for startup
    // below depends on that signal.
    bgw.bgw_notify_pid = MyProcPid;

    // The handle is allocated in the current context; it must outlast this call so that a later
    // pg_fl_stop in the session can use it.
    MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
    BackgroundWorkerHandle *handle;
    bool registered = RegisterDynamicBackgroundWorker(&bgw, &handle);
    MemoryContextSwitchTo(old);
    if (!registered)
        ereport(ERROR,
                (errcode(ERRCODE_INSUFFICIENT_RESOURCES),
                 errmsg("could not register FL background worker"),
                 errhint("You may need to increase \"max_worker_processes\".")));
    // A handle from an earlier worker can remain when that one ended without pg_fl_stop in this
    // session.
    if (started_handle)
        pfree(started_handle);
    started_handle = handle;

    pid_t wpid;
    if (WaitForBackgroundWorkerStartup(handle, &wpid) != BGWH_STARTED)
        ereport(ERROR,
                (errcode(ERRCODE_INSUFFICIENT_RESOURCES),
                 errmsg("could not start FL background worker"),
                 errhint("Check the server log for details.")));

    /* started is not yet running: wait until the worker has claimed the state,
     * so that a second start right after this one is refused here */
    for (;;)
    {
        pid_t now;
        LWLockAcquire(&state->lock, LW_SHARED);
        pid = state->worker_pid;
        LWLockRelease(&state->lock);
        if (pid == wpid)
            break;
        // The new worker has gone without its claim being seen. If another PID holds the state, it
        // lost the race in worker_started and the error names the winner; otherwise startup
        // failed.
        if (GetBackgroundWorkerPid(handle, &now) != BGWH_STARTED)
        {
            if (pid != -1)
                ereport(ERROR,
                        (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                         errmsg("swarmtrain: FL worker is already running under PID %d", (int) pid)));
            ereport(ERROR,
                    (errcode(ERRCODE_INSUFFICIENT_RESOURCES),
                     errmsg("could not start FL background worker"),
                     errhint("Check the server log for details.")));
        }
        (void) WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH, 10L, PG_WAIT_EXTENSION);
        // Claiming the state does not set this latch, so the loop polls every 10 ms. The reset
        // comes before the next look at the state, and the interrupt check lets the user cancel
        // the wait.
        ResetLatch(MyLatch);
        CHECK_FOR_INTERRUPTS();
    }
    ereport(NOTICE, (errmsg("swarmtrain: FL worker started (PID %d)", (int) wpid)));
    PG_RETURN_VOID();
}

extern "C" Datum
pg_fl_stop(PG_FUNCTION_ARGS)
{
    fl_attach();
    LWLockAcquire(&state->lock, LW_SHARED);
    int64 pid = state->worker_pid;
    LWLockRelease(&state->lock);
    if (pid == -1)
    {
        ereport(NOTICE, (errmsg("swarmtrain: no FL worker is running")));
        PG_RETURN_VOID();
    }
    if (started_handle)
    {
        TerminateBackgroundWorker(started_handle);
        (void) WaitForBackgroundWorkerShutdown(started_handle);
        pfree(started_handle);
        started_handle = nullptr;
    }
    else
    {
        // Read again because the worker may have exited since the first look. -1 must not reach
        // kill, where it stands for every process that the caller may signal.
        LWLockAcquire(&state->lock, LW_SHARED);
        pid = state->worker_pid;
        LWLockRelease(&state->lock);
        if (pid != -1)
            kill((pid_t) pid, SIGTERM);
    }
    ereport(NOTICE, (errmsg("swarmtrain: FL worker stop signal sent")));
    PG_RETURN_VOID();
}

extern "C" Datum
pg_fl_status(PG_FUNCTION_ARGS)
{
    TupleDesc   td;
    if (get_call_result_type(fcinfo, nullptr, &td) != TYPEFUNC_COMPOSITE)
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                 errmsg("function returning record called in context that cannot accept type record")));
    // An anonymous record type has to be registered before a tuple of it can be returned as a
    // datum.
    td = BlessTupleDesc(td);

    fl_attach();
    static const char *const names[] = {"stopped", "starting", "running", "stopping", "error"};
    char        url[URL_LEN], model[MODEL_LEN], err[ERROR_LEN];
    // All fields are copied under one lock, so they belong to the same moment; the text datums,
    // which allocate memory, are built after the release.
    LWLockAcquire(&state->lock, LW_SHARED);
    int         status = state->status;
    int         round = state->last_round;
    TimestampTz t = state->last_train_time;
    memcpy(url, state->server_url, URL_LEN);
    memcpy(model, state->model_name, MODEL_LEN);
    memcpy(err, state->error_msg, ERROR_LEN);
    LWLockRelease(&state->lock);

    Datum       values[6];
    // Position decides the column here and in values, so both arrays must change together with the
    // declared result type. A time of 0 means that no round has completed, and an empty message
    // means no error.
    bool        nulls[6] = {false, false, false, false, t == 0, err[0] == '\0'};
    values[0] = CStringGetTextDatum(status >= 0 && status <= 4 ? names[status] : "unknown");
    values[1] = CStringGetTextDatum(url);
    values[2] = CStringGetTextDatum(model);
    values[3] = Int32GetDatum(round);
    values[4] = TimestampTzGetDatum(t);
    values[5] = err[0] ? CStringGetTextDatum(err) : (Datum) 0;
    PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(td, values, nulls)));
}
