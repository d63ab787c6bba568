/*
 * estimind_model.cpp: the gradient-boosted regression trees, fitted on a
 * private copy of the samples.
 *
 * Fitting never touches shared memory and never takes a lock: the caller
 * copies the samples out and swaps the finished model in, so that sample
 * collection in every session goes on while a model is fitted. All scratch
 * memory lives in one context deleted as a whole.
 */
#include "estimind.h"

extern "C" {
#include "miscadmin.h"
#include "utils/memutils.h"
}

#include <algorithm>
#include <cmath>

namespace {

// Fits boosted regression trees to the logarithm of the row count and evaluates them.
// lstat_model_fit packs the valid samples into arrays, starts from their mean and lets each tree
// learn what the earlier ones left over. build_tree_recursive grows a tree from index lists,
// asking find_best_split for the cut, and tree_output walks the result both while fitting and in
// lstat_model_predict. The residuals are the state that links one tree to the next, so trees must
// be built in order and each one applied before the next begins.
constexpr int GBT_MAX_DEPTH = 6;
// Used to shrink the residuals and, through lstat_model_reset, stored in the model for prediction;
// the two must agree. A residual of 1.0 that each tree fits exactly goes to 0.9, then 0.81, and is
// about 0.034 after 32 trees.
constexpr double LEARNING_RATE = 0.1;
// Serves two tests: feature values closer than this count as equal, and a node whose sum of
// squares is below it is not split.
constexpr double EPS = 1e-12;

struct FitContext
{
    // One row per valid sample. The index lists passed around hold positions in this array and in
    // residual alike.
    const double (*x)[LSTAT_NUM_FEATURES];
    double     *residual;
    // Room for one index per sample, overwritten by each split search. One array is enough because
    // a search has finished before the recursion starts the next.
    int        *scratch;
};

double
mean_residual(FitContext *ctx, const int *idx, int n)
{
    double      s = 0;

    for (int i = 0; i < n; i++)
        s += ctx->residual[idx[i]];
    return n > 0 ? s / n : 0;
}

// Sum of squared distances from the mean; with fewer than two samples there is no spread and the
// result is 0.
double
compute_sse(FitContext *ctx, const int *idx, int n)
{
    double      m;
    double      s = 0;

    if (n < 2)
        return 0;
    m = mean_residual(ctx, idx, n);
    for (int i = 0; i < n; i++)
    {
        double      d = ctx->residual[idx[i]] - m;

        s += d * d;
    }
    return s;
}

/*
 * The first split with the strictly largest gain, features in order and
 * thresholds (midpoints of consecutive distinct values) ascending; a sweep
 * over the sorted samples with running sums gives each side's sum of
 * squares in one pass instead of one pass per threshold.
 */
bool
find_best_split(FitContext *ctx, const int *idx, int n, double parent_sse, int *best_f,
                double *best_thr)
{
    double      best_gain = 0;
    bool        found = false;
    // Totals of the residuals and of their squares. The right side of a cut is then the total
    // minus the left side.
    double      S = 0;
    double      Q = 0;

    for (int i = 0; i < n; i++)
    {
        double      r = ctx->residual[idx[i]];

        S += r;
        Q += r * r;
    }
    for (int f = 0; f < LSTAT_NUM_FEATURES; f++)
    {
        int        *s = ctx->scratch;
        int         p = 0;
        double      sumL = 0;
        double      sqL = 0;
        double      prev;

        // Sorting works on a copy because the caller still partitions by idx afterwards.
        memcpy(s, idx, sizeof(int) * n);
        std::sort(s, s + n, [&](int a, int b) { return ctx->x[a][f] < ctx->x[b][f]; });
        prev = ctx->x[s[0]][f];
        for (int i = 1; i < n; i++)
        {
            double      v = ctx->x[s[i]][f];
            double      thr;

            // prev is not moved on a skip, so a run of nearly equal values is measured against its
            // first member.
            if (std::fabs(v - prev) < EPS)
                continue;
            // For sorted values 2, 2, 5 the single threshold is 3.5, and the loop below moves p to
            // 2. Thresholds rise, so p never has to go back within a feature.
            thr = (prev + v) / 2;
            prev = v;
            while (p < n && ctx->x[s[p]][f] <= thr)
            {
                double      r = ctx->residual[s[p]];

                sumL += r;
                sqL += r * r;
                p++;
            }
            // The midpoint of two neighbouring doubles can round up to the larger one and take
            // every sample to the left; the right side would then be divided by zero.
            if (p == 0 || p == n)
                continue;
            {
                int         nl = p;
                int         nr = n - p;
                // Uses sum of squares minus squared sum over count. For residuals 1, 1, 3, 3 the
                // parent has 20 - 64/4 = 4; cut in the middle, the left has 2 - 4/2 = 0 and the
                // right 18 - 36/2 = 0, a gain of 4. Rounding can push a result slightly below
                // zero, hence the clamp.
                double      sseL = std::max(0.0, sqL - sumL * sumL / nl);
                double      sseR = std::max(0.0, (Q - sqL) - (S - sumL) * (S - sumL) / nr);
                double      gain = parent_sse - sseL - sseR;

                if (gain > best_gain)
                {
                    best_gain = gain;
                    *best_f = f;
                    *best_thr = thr;
                    found = true;
                }
            }
        }
    }
    return found;
}

// Returns the index of the node it made, or -1 when the array is full. A node takes its slot
// before its children do, so the root is always index 0, where tree_output starts, and children
// have higher indexes than their parent. The node begins as a complete leaf and becomes a branch
// only once both subtrees exist.
int
build_tree_recursive(FitContext *ctx, GBTree *tree, const int *idx, int n, int depth)
{
    int         me;
    GBTreeNode *node;
    int         f = -1;
    double      thr = 0;

    if (tree->num_nodes >= GBT_MAX_NODES)
        return -1;
    me = tree->num_nodes++;
    node = &tree->nodes[me];
    node->feature_index = -1;
    node->threshold = 0;
    node->left_child = -1;
    node->right_child = -1;
    node->value = mean_residual(ctx, idx, n);

    // With splits at depths 0 to 5 a tree has at most 2^7 - 1 = 127 nodes, exactly GBT_MAX_NODES.
    // Raising the depth alone would make the node budget the limit.
    if (depth >= GBT_MAX_DEPTH || n < 4)
        return me;
    double      sse = compute_sse(ctx, idx, n);

    if (sse < EPS || !find_best_split(ctx, idx, n, sse, &f, &thr))
        return me;

    int        *left = (int *) palloc(sizeof(int) * n);
    int        *right = (int *) palloc(sizeof(int) * n);
    int         nl = 0;
    int         nr = 0;

    for (int i = 0; i < n; i++)
    {
        // The same comparison as in the sweep and in tree_output. It guarantees that both sides
        // get at least one sample and that a sample later reaches the leaf it was trained in.
        if (ctx->x[idx[i]][f] <= thr)
            left[nl++] = idx[i];
        else
            right[nr++] = idx[i];
    }
    int         l = build_tree_recursive(ctx, tree, left, nl, depth + 1);
    int         r = l >= 0 ? build_tree_recursive(ctx, tree, right, nr, depth + 1) : -1;

    node = &tree->nodes[me];
    if (l < 0 || r < 0)
        return me;              /* budget used up: stays a leaf with its value */
    node->feature_index = f;
    node->threshold = thr;
    node->left_child = l;
    node->right_child = r;
    pfree(left);
    pfree(right);
    return me;
}

// Walks from the root to a leaf and returns its mean residual, not yet scaled by the learning
// rate. A tree not marked valid, or a child index outside the tree, gives 0, which leaves the
// prediction unchanged.
double
tree_output(const GBTree *tree, const double *x)
{
    int         node = 0;

    if (!tree->valid || tree->num_nodes <= 0)
        return 0;
    while (tree->nodes[node].feature_index >= 0)
    {
        const GBTreeNode *nd = &tree->nodes[node];
        int         child = x[nd->feature_index] <= nd->threshold ? nd->left_child : nd->right_child;

        if (child < 0 || child >= tree->num_nodes)
            return 0;
        node = child;
    }
    return tree->nodes[node].value;
}

} // namespace

// A zeroed model counts as untrained, for which lstat_model_predict returns 0 with confidence 0.
void
lstat_model_reset(GBTModel *model)
{
    memset(model, 0, sizeof(GBTModel));
    model->learning_rate = LEARNING_RATE;
}

bool
lstat_model_fit(const LearnedStatsSample *samples, int n, GBTModel *model, int *nvalid)
{
    // A child of the caller's context, so an error during the fit leaves the scratch memory to be
    // freed along with its parent.
    MemoryContext cxt = AllocSetContextCreate(CurrentMemoryContext, "learned_stats_train",
                                              ALLOCSET_DEFAULT_SIZES);
    MemoryContext old = MemoryContextSwitchTo(cxt);
    int         nv = 0;
    double     (*x)[LSTAT_NUM_FEATURES];
    double     *target;
    int        *idx;
    FitContext  ctx;
    double      base = 0;

    // Counted first because the arrays below are sized by the valid samples, not by the ring.
    for (int i = 0; i < n; i++)
        nv += samples[i].valid ? 1 : 0;
    *nvalid = nv;
    if (nv < LSTAT_MIN_SAMPLES)
    {
        MemoryContextSwitchTo(old);
        MemoryContextDelete(cxt);
        return false;
    }
    x = (double (*)[LSTAT_NUM_FEATURES]) palloc(sizeof(double) * LSTAT_NUM_FEATURES * nv);
    target = (double *) palloc(sizeof(double) * nv);
    idx = (int *) palloc(sizeof(int) * nv);
    ctx.residual = (double *) palloc(sizeof(double) * nv);
    ctx.scratch = (int *) palloc(sizeof(int) * nv);
    for (int i = 0, k = 0; i < n; i++)
    {
        if (!samples[i].valid)
            continue;
        // Valid samples are packed without gaps: if slots 0 and 2 are valid, they become rows 0
        // and 1.
        memcpy(x[k], samples[i].features, sizeof(x[k]));
        target[k] = samples[i].log_actual_rows;
        base += target[k];
        idx[k] = k;
        k++;
    }
    ctx.x = x;
    base /= nv;

    lstat_model_reset(model);
    model->base_prediction = base;
    for (int k = 0; k < nv; k++)
        ctx.residual[k] = target[k] - base;
    for (int t = 0; t < GBT_MAX_TREES; t++)
    {
        double      maxabs = 0;
        GBTree     *tree = &model->trees[t];

        for (int k = 0; k < nv; k++)
            maxabs = std::max(maxabs, std::fabs(ctx.residual[k]));
        // Once no sample is off by 0.01 in log2 units, about 0.7 percent of rows plus one, further
        // trees are not worth building.
        if (maxabs < 0.01)
            break;
        // A cancel takes effect between trees; the model being filled is the caller's private one.
        CHECK_FOR_INTERRUPTS();
        memset(tree, 0, sizeof(GBTree));
        build_tree_recursive(&ctx, tree, idx, nv, 0);
        // Must be set before the loop below, since tree_output returns 0 for a tree that is not
        // valid and the residuals would not move.
        tree->valid = true;
        for (int k = 0; k < nv; k++)
            ctx.residual[k] -= LEARNING_RATE * tree_output(tree, x[k]);
        model->num_trees = t + 1;
    }
    model->trained = true;

    MemoryContextSwitchTo(old);
    MemoryContextDelete(cxt);
    return true;
}

// Returns an estimate of log2(1 + rows), so 10 stands for 1023 rows, and a confidence that falls
// as the trees disagree.
double
lstat_model_predict(const GBTModel *model, const double *features, double *confidence)
{
    double      sum = 0;
    double      sq = 0;
    double      var;

    if (!model->trained || model->num_trees <= 0)
    {
        *confidence = 0;
        return 0;
    }
    for (int t = 0; t < model->num_trees; t++)
    {
        double      o = tree_output(&model->trees[t], features);

        sum += o;
        sq += o * o;
    }
    // Variance of the unscaled tree outputs. Outputs 1 and 3 have mean 2 and mean square 5, so the
    // variance is 1 and the confidence 0.5. A single tree has no variance and would score 1.0, so
    // it is given 0.5 instead.
    var = std::max(0.0, sq / model->num_trees - (sum / model->num_trees) * (sum / model->num_trees));
    *confidence = model->num_trees == 1 ? 0.5 : 1.0 / (1.0 + var);
    // With a base of 5 and outputs 1 and 3 the result is 5 + 0.1 * 4 = 5.4.
    return model->base_prediction + model->learning_rate * sum;
}
