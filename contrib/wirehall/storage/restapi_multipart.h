/*
 * restapi_multipart.h: multipart/form-data bodies as the storage API's
 * uploads read them (restapi_multipart.cpp).
 */
#pragma once

#include "wirehall.h"

typedef struct MultipartIter
{
    const char *buf;
    size_t      len;
    size_t      pos;
    char        delim[75];          /* CR LF "--" boundary */
    size_t      delim_len;
    int         state;              /* 0 before the first delimiter, 1 between parts, 2 done */
} MultipartIter;

/* Every member points into the body; NULL/0 when absent. */
typedef struct MultipartPart
{
    const char *name;
    size_t      name_len;
    const char *filename;
    size_t      filename_len;
    const char *content_type;
    size_t      content_type_len;
    const char *data;
    size_t      data_len;
} MultipartPart;

extern int  multipart_boundary(const char *ct, size_t len, char *out, size_t outsz);
extern void multipart_init(MultipartIter *it, const char *buf, size_t len, const char *boundary);
extern int  multipart_next(MultipartIter *it, MultipartPart *part);
