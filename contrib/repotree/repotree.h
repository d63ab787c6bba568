/*
 * repotree.h: what repotree's files call of each other. Include inside
 * extern "C" after postgres.h.
 */
#ifndef REPOTREE_H
#define REPOTREE_H

#include "postgres.h"

#define REPOTREE_MAX_PATH 4096
/* longest full file name the workers and the directory functions build */
#define REPOTREE_MAX_FULLNAME 8191

/* repotree_store.cpp */
extern void repotree_validate_path(const char *path);
extern bool repotree_path_is_valid(const char *path);
extern void repotree_compute_sha256(const char *data, size_t len, char *out);
extern const char *guess_mime_type(const char *path);
extern bool is_binary_content(const char *data, size_t len);

/*
 * Small helpers over SPI with statement parameters: caller values never
 * become statement text.
 */
typedef struct RtParams
{
    int         n;
    Oid         types[16];
    Datum       values[16];
    char        nulls[16];
} RtParams;

extern void rt_text(RtParams *p, const char *s);
extern void rt_text_len(RtParams *p, const char *s, size_t len);
extern void rt_int8(RtParams *p, int64 v);
extern void rt_int4(RtParams *p, int32 v);
extern void rt_bool(RtParams *p, bool v);
extern uint64 rt_exec(const char *sql, RtParams *p);
/* column col (1-based) of row `row` of the last result, palloc'd text or NULL */
extern char *rt_get(uint64 row, int col);
extern bool rt_get_bool(uint64 row, int col, bool dflt);
extern int64 rt_get_int8(uint64 row, int col, int64 dflt);

/* repotree_fs.cpp */
extern bool rt_path_inside_data_dir(const char *path);
extern void rt_require_outside_data_dir(const char *path);
extern bool rt_mkdirs(const char *dir, char **why);
extern bool rt_mkdirs_for(const char *file, char **why);
extern bool rt_write_file_atomic(const char *name, const char *data, size_t len, bool exclusive,
                                 char **why);
extern bool rt_gzip(const char *data, size_t len, char **out, size_t *outlen);
extern char *rt_read_archive(const char *name, const char *checksum, size_t *len, char **why);
extern char *rt_read_file(const char *name, size_t *len, char **why);

/* repotree_store.cpp: archive reads for diff and revert */
extern char *repotree_archived_content(const char *path, int32 version, const char *archive_path,
                                       const char *checksum, size_t *len);

#endif
