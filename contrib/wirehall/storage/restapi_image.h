/*
 * restapi_image.h: image transformation: the codecs
 * (restapi_image_codec.cpp) and the transformation of storage downloads
 * with its cache (restapi_image.cpp).
 */
#pragma once

#include "wirehall.h"

extern "C" {
#include "utils/jsonb.h"
}

/* Transform options of a download; 0 means not given where 0 is no value. */
typedef struct RestApiImageTransform
{
    int         width;              /* 0, or 1 .. 3000 */
    int         height;             /* 0, or 1 .. 3000 */
    int         resize;             /* 0 cover, 1 contain, 2 fill */
    int         quality;            /* 0, or 20 .. 100 */
    int         format;             /* 0 not given, 1 origin, 2 webp, 3 jpeg, 4 png */
} RestApiImageTransform;

/* A rendered image as handed to the download handler. */
typedef struct RestApiImageResult
{
    int         status;
    const char *code;               /* static */
    char       *message;
    unsigned char *data;
    size_t      len;
    const char *content_type;       /* static */
} RestApiImageResult;

/* Image format codes of the codecs. */
#define IMG_FMT_UNKNOWN 0
#define IMG_FMT_JPEG    1
#define IMG_FMT_PNG     2
#define IMG_FMT_WEBP    3
#define IMG_FMT_GIF     4
#define IMG_FMT_AVIF    5
#define IMG_FMT_HEIF    6
#define IMG_FMT_JXL     7
#define IMG_FMT_BMP     8
#define IMG_FMT_TIFF    9
#define IMG_FMT_SVG     10

typedef struct ImgRequest
{
    int         width;              /* 0 = not given */
    int         height;
    int         resize;             /* 0 cover, 1 contain, 2 fill */
    int         quality;
    int         out_format;         /* 0 = the source's format */
    int         max_dim;            /* largest output side */
    int64       max_pixels;         /* largest source that may be decoded */
} ImgRequest;

/*
 * Every outcome of a transformation; codec failures come back here and are
 * never raised, so a hostile file cannot end the worker's request.
 */
typedef struct ImgResult
{
    int         status;             /* 200, 413, 415, 422 or 500 */
    const char *code;               /* static; NULL on success */
    char        message[256];
    unsigned char *data;            /* current memory context */
    size_t      len;
    int         format;
    int         src_format;
    int         width;
    int         height;
} ImgResult;

extern "C" {
/* The format of an image from its first bytes (IMG_FMT_*). */
extern int  img_sniff(const unsigned char *b, size_t n);
extern bool img_format_available(int fmt);
extern const char *img_format_mime(int fmt);
extern void img_result_free(ImgResult *res);
extern void img_transform(const unsigned char *src, size_t len, const ImgRequest *rq,
                          ImgResult *res);
}

/* ---- image transformation on downloads (restapi_image.cpp) ---- */

extern "C" {
extern void restapi_image_define_gucs(void);
extern const char *restapi_image_parse(RestApiImageTransform *t, const char *width,
                                       const char *height, const char *resize,
                                       const char *quality, const char *format);
extern const char *restapi_image_parse_jsonb(RestApiImageTransform *t, const JsonbValue *jb);
extern char *restapi_image_canonical(const RestApiImageTransform *t);
extern const char *restapi_image_parse_canonical(RestApiImageTransform *t, const char *s);
extern bool restapi_image_lookup(const char *object_key, const RestApiImageTransform *t,
                                 const char *accept, RestApiImageResult *result);
extern void restapi_image_render(const char *object_key, const unsigned char *src, size_t len,
                                 const RestApiImageTransform *t, const char *accept,
                                 RestApiImageResult *result);
extern const char *restapi_image_unavailable(void);
extern int64 restapi_image_max_source_bytes(void);
}
