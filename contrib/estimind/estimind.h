/*
 * estimind.h: the shared samples and model, and what the sample collector,
 * the SQL functions and the trainer call of the model.
 */
#pragma once

extern "C" {
#include "postgres.h"
#include "datatype/timestamp.h"
#include "port/atomics.h"
#include "storage/lwlock.h"
}

constexpr int LSTAT_NUM_FEATURES = 8;
constexpr int LSTAT_MAX_SAMPLES = 4096;
constexpr int LSTAT_MIN_SAMPLES = 64;
constexpr int GBT_MAX_TREES = 32;
constexpr int GBT_MAX_NODES = 127;

struct LearnedStatsSample
{
    double      features[LSTAT_NUM_FEATURES];
    double      log_actual_rows;
    Oid         relid;
    bool        valid;
};

struct GBTreeNode
{
    int32       feature_index;  /* -1: leaf */
    double      threshold;
    double      value;
    int32       left_child;
    int32       right_child;
};

struct GBTree
{
    GBTreeNode  nodes[GBT_MAX_NODES];
    int32       num_nodes;
    bool        valid;
};

struct GBTModel
{
    GBTree      trees[GBT_MAX_TREES];
    int32       num_trees;
    double      base_prediction;
    bool        trained;
    double      learning_rate;
};

/*
 * Sessions write samples holding the lock shared, each into the slot it
 * reserved by counting total_queries_logged up (the head is that count
 * modulo the ring, the number of samples that count capped at the ring):
 * they never wait for each other. Copying the ring out, resetting and
 * swapping a model in take the lock exclusively, so they see whole samples.
 */
struct LearnedStatsSharedState
{
    LWLock     *lock;
    LearnedStatsSample samples[LSTAT_MAX_SAMPLES];
    GBTModel    model;
    TimestampTz last_train_time;
    pg_atomic_uint64 total_queries_logged;
    int64       total_predictions_made;
    int64       total_fallbacks;
    bool        enabled;
    /* bumped by every reset: a model trained on older samples is dropped */
    uint64      generation;
};

/* estimind_model.cpp */

/*
 * Fits model on samples (a private copy; no lock held). Returns false, with
 * model untouched, when fewer than LSTAT_MIN_SAMPLES are valid.
 */
extern bool lstat_model_fit(const LearnedStatsSample *samples, int n, GBTModel *model,
                            int *nvalid);
extern double lstat_model_predict(const GBTModel *model, const double *features,
                                  double *confidence);
extern void lstat_model_reset(GBTModel *model);
