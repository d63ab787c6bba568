/*
 * auth_saml.cpp: the SAML 2.0 service provider pieces: a hardened XML parse,
 * verification of one enveloped XML signature over exclusive
 * canonicalisation, the Response-to-JSON mapping, identity provider
 * metadata, and request signing.
 *
 * The XML is hostile. It is parsed with no DTD, no entity and no network or
 * file access; only one exact shape of signature is accepted; the element a
 * signature covers must be the very element whose content is returned (the
 * Reference names it by ID, IDs are unique in the document, there is one
 * Assertion and it is a direct child of the Response), so signature
 * wrapping cannot substitute unsigned content. libxml2's process-wide
 * handlers are restored and every libxml2 and OpenSSL object freed on every
 * exit, the error exit included.
 */
#include <cstring>

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

extern "C" {
#include "postgres.h"

#include "catalog/pg_type.h"
#include "common/base64.h"
#include "fmgr.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/json.h"
#include "utils/jsonb.h"

PG_FUNCTION_INFO_V1(idgate_saml_available);
PG_FUNCTION_INFO_V1(idgate_saml_verify_response);
PG_FUNCTION_INFO_V1(idgate_saml_parse_metadata);
PG_FUNCTION_INFO_V1(idgate_saml_sign);
}

// Gives this module's errors an SQLSTATE of their own, SAML0, so that callers can tell them from
// other failures.
#define ERRCODE_SAML MAKE_SQLSTATE('S', 'A', 'M', 'L', '0')
// Leaves the function by a long jump, so no line after it runs and no C++ destructor can be relied
// on. Whatever must be released has to be reachable from SamlCall, or freed by hand first.
#define SAML_ERROR(...) ereport(ERROR, (errcode(ERRCODE_SAML), errmsg(__VA_ARGS__)))

// 4 MiB, applied both to the XML handed to the parser and to the canonical form it produces. It
// also makes the casts of these lengths to int lossless.
#define SAML_MAX_MESSAGE 4194304
// Limit in bytes for the text of one element or the value of one attribute, tested before the
// bytes are appended.
#define SAML_MAX_TEXT 65536
#define SAML_MAX_CERTS 10
#define SAML_MAX_DEPTH 200
// Counted over all AttributeStatements of the assertion together, while SAML_MAX_VALUES is counted
// afresh for each attribute.
#define SAML_MAX_ATTRIBUTES 200
#define SAML_MAX_VALUES 100

static const char NS_DSIG[] = "http://www.w3.org/2000/09/xmldsig#";
// Used both as the namespace of InclusiveNamespaces and as the algorithm identifier. Identifiers
// are compared whole, so the variant that keeps comments does not match.
static const char NS_EXC_C14N[] = "http://www.w3.org/2001/10/xml-exc-c14n#";
static const char NS_ASSERTION[] = "urn:oasis:names:tc:SAML:2.0:assertion";
static const char NS_PROTOCOL[] = "urn:oasis:names:tc:SAML:2.0:protocol";
static const char NS_METADATA[] = "urn:oasis:names:tc:SAML:2.0:metadata";
static const char ALG_ENVELOPED[] = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
static const char STATUS_SUCCESS[] = "urn:oasis:names:tc:SAML:2.0:status:Success";

enum KeyKind { KEY_RSA, KEY_EC };

// Ties a signature algorithm URI to the kind of key it needs and its digest, so a certificate with
// another kind of key is passed over in try_cert. sha1 marks the entries that need allow_sha1.
struct SigMethod
{
    const char *uri;
    KeyKind     key;
    const char *digest;     /* OpenSSL digest name */
    bool        sha1;
};

static const SigMethod sig_methods[] = {
    {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", KEY_RSA, "SHA256", false},
    {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha384", KEY_RSA, "SHA384", false},
    {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha512", KEY_RSA, "SHA512", false},
    {"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256", KEY_EC, "SHA256", false},
    {"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha384", KEY_EC, "SHA384", false},
    {"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha512", KEY_EC, "SHA512", false},
    {"http://www.w3.org/2000/09/xmldsig#rsa-sha1", KEY_RSA, "SHA1", true},
    {"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha1", KEY_EC, "SHA1", true},
};

// Like SigMethod, but for the digest in the Reference, which is chosen independently of the digest
// inside the signature algorithm. Both choices are tested against allow_sha1.
struct DigestMethod
{
    const char *uri;
    const char *digest;
    bool        sha1;
};

static const DigestMethod digest_methods[] = {
    {"http://www.w3.org/2001/04/xmlenc#sha256", "SHA256", false},
    {"http://www.w3.org/2001/04/xmldsig-more#sha384", "SHA384", false},
    {"http://www.w3.org/2001/04/xmlenc#sha512", "SHA512", false},
    {"http://www.w3.org/2000/09/xmldsig#sha1", "SHA1", true},
};

/* ------------------------------------------------------------------------
 * Module state and libxml2 settings
 * ------------------------------------------------------------------------ */

static char saml_xml_errmsg[256];
// Set by the callbacks below and read by saml_parse once the parser has returned. The callbacks
// only take note, because raising an error inside them would jump out through libxml2's own
// frames.
static bool saml_dtd_seen = false;
static bool saml_xml_initialized = false;

// The libxml2 handlers found on entry. They are global to the process and other code in the
// backend may depend on them, so they are put back when the call ends.
struct SamlXmlState
{
    xmlStructuredErrorFunc serror;
    void       *serror_ctx;
    xmlGenericErrorFunc gerror;
    void       *gerror_ctx;
    xmlExternalEntityLoader loader;
    // True between saml_xml_enter and saml_xml_leave. It keeps cleanup from installing empty
    // handlers when an error came before the handlers were saved.
    bool        saved;
};

// The subtree to canonicalise, and one subtree inside it to leave out; exclude is NULL when
// nothing is left out.
struct C14NScope
{
    xmlNodePtr  root;
    xmlNodePtr  exclude;
};

// OpenSSL objects that palloc's memory contexts cannot release. A field is non-NULL just while
// this struct owns the object, which lets crypto_free run at whatever point an error occurred.
struct SamlCrypto
{
    X509       *certs[SAML_MAX_CERTS];
    int         ncerts;
    EVP_MD_CTX *mdctx;
    ECDSA_SIG  *ecsig;
    BIGNUM     *r;
    BIGNUM     *s;
    EVP_PKEY   *key;        /* signing key of idgate_saml_sign */
    EVP_PKEY_CTX *pctx;
    BIO        *bio;
};

/* Everything one SQL call holds outside palloc, released by call_cleanup. */
struct SamlCall
{
    SamlXmlState xml;
    xmlDocPtr   doc;
    xmlOutputBufferPtr outbuf;
    SamlCrypto  crypto;
};

#if LIBXML_VERSION >= 21200
// The structured error callback takes a const error from this libxml2 version on, so the parameter
// type follows the headers compiled against.
#define SAML_XMLERROR const xmlError
#else
#define SAML_XMLERROR xmlError
#endif

// Keeps the first message of a call, since later ones are often consequences of it, and trims the
// trailing newline so that the text can end an error message.
static void
structured_handler(void *, SAML_XMLERROR *error)
{
    if (saml_xml_errmsg[0] != '\0' || error == NULL || error->message == NULL)
        return;
    strlcpy(saml_xml_errmsg, error->message, sizeof(saml_xml_errmsg));
    size_t n = strlen(saml_xml_errmsg);
    while (n > 0 && (saml_xml_errmsg[n - 1] == '\n' || saml_xml_errmsg[n - 1] == ' ' ||
                     saml_xml_errmsg[n - 1] == '\t' || saml_xml_errmsg[n - 1] == '\r'))
        saml_xml_errmsg[--n] = '\0';
}

// Swallows libxml2's unstructured messages, which would otherwise go to stderr by default.
static void
generic_handler(void *, const char *, ...)
{
}

// Returning NULL gives libxml2 no input for an external entity or DTD, so nothing is opened. The
// flag makes saml_parse report the attempt as a DTD.
static xmlParserInputPtr
refuse_loader(const char *, const char *, xmlParserCtxtPtr)
{
    saml_dtd_seen = true;
    return NULL;
}

// Saves the current handlers, then installs the ones above. The message buffer and DTD flag are
// static and survive between calls, so they are reset here; otherwise a message from an earlier
// document could appear in this call's error.
static void
saml_xml_enter(SamlXmlState *state)
{
    if (!saml_xml_initialized)
    {
        xmlInitParser();
        saml_xml_initialized = true;
    }
    saml_xml_errmsg[0] = '\0';
    saml_dtd_seen = false;
    state->serror = xmlStructuredError;
    state->serror_ctx = xmlStructuredErrorContext;
    state->gerror = xmlGenericError;
    state->gerror_ctx = xmlGenericErrorContext;
    state->loader = xmlGetExternalEntityLoader();
    // Set once the old handlers are stored and before the first is replaced, so that cleanup can
    // restore them from here on.
    state->saved = true;
    xmlSetStructuredErrorFunc(NULL, (xmlStructuredErrorFunc) structured_handler);
    xmlSetGenericErrorFunc(NULL, generic_handler);
    xmlSetExternalEntityLoader(refuse_loader);
}

static void
saml_xml_leave(SamlXmlState *state)
{
    if (!state->saved)
        return;
    xmlSetStructuredErrorFunc(state->serror_ctx, state->serror);
    xmlSetGenericErrorFunc(state->gerror_ctx, state->gerror);
    xmlSetExternalEntityLoader(state->loader);
    state->saved = false;
}

// The OpenSSL free functions accept NULL, and the fields are cleared afterwards, so a partly
// filled struct and a repeated call are both fine. The error queue is emptied too, because later
// OpenSSL users in this backend would otherwise read these errors as theirs.
static void
crypto_free(SamlCrypto *c)
{
    for (int i = 0; i < c->ncerts; i++)
        X509_free(c->certs[i]);
    c->ncerts = 0;
    EVP_MD_CTX_free(c->mdctx);
    c->mdctx = NULL;
    ECDSA_SIG_free(c->ecsig);
    c->ecsig = NULL;
    BN_free(c->r);
    c->r = NULL;
    BN_free(c->s);
    c->s = NULL;
    EVP_PKEY_CTX_free(c->pctx);
    c->pctx = NULL;
    EVP_PKEY_free(c->key);
    c->key = NULL;
    BIO_free(c->bio);
    c->bio = NULL;
    ERR_clear_error();
}

// Runs on both the normal and the error exit. The buffer and document go first, while the quiet
// handlers are still installed, and the previous handlers come back after that.
static void
call_cleanup(SamlCall *call)
{
    if (call->outbuf != NULL)
    {
        xmlOutputBufferClose(call->outbuf);
        call->outbuf = NULL;
    }
    if (call->doc != NULL)
    {
        xmlFreeDoc(call->doc);
        call->doc = NULL;
    }
    saml_xml_leave(&call->xml);
    crypto_free(&call->crypto);
}

/* ------------------------------------------------------------------------
 * Parsing
 * ------------------------------------------------------------------------ */

static void
sax_dtd(void *ctx, const xmlChar *, const xmlChar *, const xmlChar *)
{
    // The flag is needed besides the stop, because a stopped parse by itself would look like
    // malformed XML and be reported as such.
    saml_dtd_seen = true;
    xmlStopParser((xmlParserCtxtPtr) ctx);
}

// Catches an entity declaration in the same way as sax_dtd catches the subset that would contain
// it.
static void
sax_entity(void *ctx, const xmlChar *, int, const xmlChar *, const xmlChar *, xmlChar *)
{
    saml_dtd_seen = true;
    xmlStopParser((xmlParserCtxtPtr) ctx);
}

// Case-sensitive byte search. The loop tests i + nl <= len rather than i <= len - nl, because the
// subtraction would wrap when the needle is longer than the buffer.
static bool
contains(const char *buf, size_t len, const char *needle)
{
    size_t nl = strlen(needle);
    for (size_t i = 0; i + nl <= len; i++)
        if (buf[i] == needle[0] && memcmp(buf + i, needle, nl) == 0)
            return true;
    return false;
}

// Returns a document owned by call, not by the caller, so it must not be freed separately. what
// names the input in error messages. saml_xml_enter has to run first, since the DTD flag and error
// text are read here.
static xmlDocPtr
saml_parse(SamlCall *call, const char *buf, size_t len, const char *what)
{
    if (len == 0)
        SAML_ERROR("%s is empty", what);
    if (len > SAML_MAX_MESSAGE)
        SAML_ERROR("%s is too large", what);
    if (memchr(buf, '\0', len) != NULL)
        SAML_ERROR("%s is not UTF-8 XML", what);
    // Works on raw bytes before the parser sees them, so the words are refused even inside a
    // comment or CDATA section. The parser callbacks below are a second barrier behind it.
    if (contains(buf, len, "<!DOCTYPE") || contains(buf, len, "<!ENTITY"))
        SAML_ERROR("%s contains a DTD (DOCTYPE), which is not allowed", what);

    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == NULL)
        ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("could not allocate an XML parser")));
    // Replacing these SAX callbacks also means that libxml2's own versions, which would build the
    // DTD, do not run.
    ctxt->sax->internalSubset = sax_dtd;
    ctxt->sax->externalSubset = sax_dtd;
    ctxt->sax->entityDecl = sax_entity;

    // States the encoding rather than leaving it to the XML declaration. Entity substitution and
    // DTD loading are not requested, and network access is switched off.
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, buf, (int) len, NULL, "UTF-8",
                                      XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR);
    bool well_formed = ctxt->wellFormed != 0;
    xmlFreeParserCtxt(ctxt);
    // Stored before the checks that can raise, so that call_cleanup frees the document if one of
    // them does.
    call->doc = doc;

    if (saml_dtd_seen || (doc != NULL && (doc->intSubset != NULL || doc->extSubset != NULL)))
        SAML_ERROR("%s contains a DTD (DOCTYPE), which is not allowed", what);
    if (doc == NULL || !well_formed || xmlDocGetRootElement(doc) == NULL)
        SAML_ERROR("%s is not well-formed XML%s%s", what, saml_xml_errmsg[0] ? ": " : "",
                   saml_xml_errmsg);
    return doc;
}

/* ------------------------------------------------------------------------
 * Element helpers
 * ------------------------------------------------------------------------ */

static bool
el_is(xmlNodePtr node, const char *ns, const char *name)
{
    // Compares the namespace URI, not the prefix: saml:Issuer and a:Issuer are equal when both
    // prefixes are bound to the same URI. An element without a namespace does not match, and a
    // NULL node gives false, so optional nodes can be passed directly.
    return node != NULL && node->type == XML_ELEMENT_NODE && node->ns != NULL &&
        node->ns->href != NULL && strcmp((const char *) node->ns->href, ns) == 0 &&
        strcmp((const char *) node->name, name) == 0;
}

// Looks at direct children and gives NULL for none. A second match is an error rather than
// ignored, so no two readers of the message can pick different elements. A NULL parent gives NULL,
// which lets lookups be chained.
static xmlNodePtr
child_one(xmlNodePtr parent, const char *ns, const char *name)
{
    xmlNodePtr found = NULL;

    if (parent == NULL)
        return NULL;
    for (xmlNodePtr c = parent->children; c != NULL; c = c->next)
    {
        if (!el_is(c, ns, name))
            continue;
        if (found != NULL)
            SAML_ERROR("SAML message has more than one %s element in %s", name,
                       (const char *) parent->name);
        found = c;
    }
    return found;
}

// Returns n itself when it is already an element. Loops must therefore step with c->next, or they
// would stay on the same node.
static xmlNodePtr
next_element(xmlNodePtr n)
{
    while (n != NULL && n->type != XML_ELEMENT_NODE)
        n = n->next;
    return n;
}

// The input is UTF-8, as libxml2 stores strings, and is checked before conversion. The result is
// palloc'd: either the copy itself, when the server encoding needs no conversion, or the converted
// string.
static char *
to_server(const char *utf8, size_t len)
{
    if (memchr(utf8, '\0', len) != NULL)
        SAML_ERROR("SAML message contains a NUL character");
    if (!pg_verify_mbstr(PG_UTF8, utf8, (int) len, true))
        SAML_ERROR("SAML message contains invalid UTF-8");
    char *copy = pnstrdup(utf8, len);
    char *conv = pg_any_to_server(copy, (int) len, PG_UTF8);
    return conv;
}

/* Text content in the server encoding; NULL (and *has_elements) on element content. */
static char *
el_text(xmlNodePtr node, bool *has_elements)
{
    StringInfoData buf;

    initStringInfo(&buf);
    for (xmlNodePtr c = node->children; c != NULL; c = c->next)
    {
        switch (c->type)
        {
            case XML_TEXT_NODE:
            case XML_CDATA_SECTION_NODE:
            {
                size_t n = c->content ? strlen((const char *) c->content) : 0;
                // Tested against the sum so far, since comments or CDATA sections can split one
                // value over many nodes.
                if ((size_t) buf.len + n > SAML_MAX_TEXT)
                    SAML_ERROR("SAML element %s has too much text", (const char *) node->name);
                appendBinaryStringInfo(&buf, (const char *) c->content, (int) n);
                break;
            }
            case XML_COMMENT_NODE:
            case XML_PI_NODE:
                // Comments are skipped and the text around them joined: a<!--x-->b reads as ab.
                // Canonicalisation without comments drops them from the signed bytes, so the value
                // read here has to be the same with or without them.
                break;
            case XML_ELEMENT_NODE:
                // The flag is set but not cleared here, so the caller must start it at false.
                // Callers that pass NULL require plain text and get an error instead.
                if (has_elements != NULL)
                {
                    *has_elements = true;
                    return NULL;
                }
                SAML_ERROR("SAML element %s must contain only text", (const char *) node->name);
                break;
            default:
                SAML_ERROR("SAML element %s has unexpected content", (const char *) node->name);
        }
    }
    return to_server(buf.data, buf.len);
}

// Removes the four XML blanks everywhere, not just at the ends: base64 in XML is usually wrapped
// over lines.
static char *
strip_blanks(const char *s)
{
    StringInfoData buf;
    initStringInfo(&buf);
    for (; *s; s++)
        if (*s != ' ' && *s != '\t' && *s != '\n' && *s != '\r')
            appendStringInfoChar(&buf, *s);
    return buf.data;
}

static char *
el_text_nows(xmlNodePtr node)
{
    return strip_blanks(el_text(node, NULL));
}

/* Raw UTF-8 value of an attribute without namespace, palloc'd, or NULL. */
static char *
attr_raw(xmlNodePtr node, const char *name)
{
    // libxml2 may return an attribute declaration from a DTD in place of a real attribute, hence
    // the type test after this. Passing NULL as the namespace skips prefixed attributes of the
    // same local name.
    xmlAttrPtr a = xmlHasNsProp(node, (const xmlChar *) name, NULL);
    if (a == NULL || a->type != XML_ATTRIBUTE_NODE)
        return NULL;
    StringInfoData buf;
    initStringInfo(&buf);
    // An attribute value is stored as a list of child nodes. An attribute that is present but
    // empty has none and yields an empty string, which callers can tell from NULL for a missing
    // one.
    for (xmlNodePtr c = a->children; c != NULL; c = c->next)
    {
        if (c->type != XML_TEXT_NODE || c->content == NULL)
            continue;
        size_t n = strlen((const char *) c->content);
        if ((size_t) buf.len + n > SAML_MAX_TEXT)
            SAML_ERROR("SAML attribute %s is too long", name);
        appendBinaryStringInfo(&buf, (const char *) c->content, (int) n);
    }
    return buf.data;
}

// Like attr_raw but checked and converted to the server encoding, as needed for JSON and error
// messages.
static char *
attr(xmlNodePtr node, const char *name)
{
    char *raw = attr_raw(node, name);
    return raw ? to_server(raw, strlen(raw)) : NULL;
}

// Blanks are removed first because pg_b64_decode does not accept them. Empty input is an error,
// not an empty result. The returned bytes are binary without a terminator, so out_len is the sole
// guide to their end.
static unsigned char *
b64_decode(const char *text, int *out_len, const char *what)
{
    char *clean = strip_blanks(text);
    int   len = (int) strlen(clean);

    if (len == 0)
        SAML_ERROR("%s is not valid base64", what);
    int   cap = pg_b64_dec_len(len);
    unsigned char *out = (unsigned char *) palloc(cap + 1);
    int   n = pg_b64_decode(clean, len, (uint8 *) out, cap);
    if (n < 0)
        SAML_ERROR("%s is not valid base64", what);
    *out_len = n;
    return out;
}

// The caller owns the returned certificate and must free it or store it where crypto_free finds
// it.
static X509 *
load_cert(const char *base64, const char *what)
{
    int         len;
    unsigned char *der = b64_decode(base64, &len, what);
    const unsigned char *p = der;
    X509       *cert = d2i_X509(NULL, &p, len);

    // d2i_X509 moves p past what it parsed, so p short of the end means bytes follow the
    // certificate. That is refused too, and X509_free copes with the NULL of a failed parse.
    if (cert == NULL || p != der + len)
    {
        X509_free(cert);
        ERR_clear_error();
        SAML_ERROR("%s is not a DER X.509 certificate", what);
    }
    return cert;
}

/* ------------------------------------------------------------------------
 * Canonicalisation
 * ------------------------------------------------------------------------ */

static int
c14n_visible(void *user_data, xmlNodePtr node, xmlNodePtr parent)
{
    // Called by libxml2 for the nodes it might write. Climbing from the node, whichever of exclude
    // and root is met first decides: inside the excluded signature gives 0, elsewhere under root
    // gives 1, and reaching the top of the document gives 0.
    C14NScope  *scope = (C14NScope *) user_data;
    xmlNodePtr  n = node;

    // A namespace node is a different struct with no parent field, so the climb has to begin at
    // the parent that libxml2 passes separately. Attributes take the same route, and so share the
    // visibility of their element.
    if (node == NULL || node->type == XML_NAMESPACE_DECL || node->type == XML_ATTRIBUTE_NODE)
        n = parent;
    for (; n != NULL; n = n->parent)
    {
        if (n == scope->exclude)
            return 0;
        if (n == scope->root)
            return 1;
    }
    return 0;
}

// Writes the exclusive canonical form of root without exclude into palloc'd memory. prefixes is a
// NULL-terminated list of namespace prefixes to treat inclusively, or NULL. The document is not
// changed, so it can be used for several passes.
static unsigned char *
c14n(SamlCall *call, xmlNodePtr root, xmlNodePtr exclude, char **prefixes, int *out_len)
{
    C14NScope   scope = {root, exclude};

    // Held in call while libxml2 fills it, so that an error raised before the close still releases
    // it.
    call->outbuf = xmlAllocOutputBuffer(NULL);
    if (call->outbuf == NULL)
        ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY),
                        errmsg("could not allocate an XML output buffer")));
    int rc = xmlC14NExecute(call->doc, c14n_visible, &scope, XML_C14N_EXCLUSIVE_1_0,
                            (xmlChar **) prefixes, 0, call->outbuf);
    xmlOutputBufferFlush(call->outbuf);
    const xmlChar *content = xmlOutputBufferGetContent(call->outbuf);
    size_t size = xmlOutputBufferGetSize(call->outbuf);
    if (rc < 0 || content == NULL || size == 0 || size > SAML_MAX_MESSAGE)
        SAML_ERROR("could not canonicalize the signed XML%s%s", saml_xml_errmsg[0] ? ": " : "",
                   saml_xml_errmsg);
    // The content belongs to the output buffer and disappears when that is closed, so it is copied
    // first. The extra byte holds a terminator not counted in out_len.
    unsigned char *out = (unsigned char *) palloc(size + 1);
    memcpy(out, content, size);
    out[size] = '\0';
    xmlOutputBufferClose(call->outbuf);
    call->outbuf = NULL;
    *out_len = (int) size;
    return out;
}

// Reads the optional PrefixList under a Transform or CanonicalizationMethod element. The signer
// used this list when canonicalising, so dropping it would give different bytes and make a good
// signature fail.
static char **
prefix_list(xmlNodePtr method)
{
    xmlNodePtr incl = child_one(method, NS_EXC_C14N, "InclusiveNamespaces");
    if (incl == NULL)
        return NULL;
    char *list = attr(incl, "PrefixList");
    if (list == NULL)
        return NULL;

    int cap = 8, n = 0;
    char **out = (char **) palloc0(sizeof(char *) * cap);
    for (char *tok = strtok(list, " \t\r\n"); tok != NULL; tok = strtok(NULL, " \t\r\n"))
    {
        // Keeps room for the terminating NULL: with cap 8, the seventh prefix goes to slot 6 and
        // the NULL to slot 7, and the eighth prefix doubles the array to 16.
        if (n + 1 >= cap)
        {
            cap *= 2;
            out = (char **) repalloc(out, sizeof(char *) * cap);
        }
        // strtok cuts list in place, so the entries point into it and list must live as long as
        // the array.
        out[n++] = tok;
        out[n] = NULL;
    }
    return out;
}

/* ------------------------------------------------------------------------
 * Enveloped signature verification
 * ------------------------------------------------------------------------ */

static const char *
name_or_none(const char *s)
{
    return s ? s : "(none)";
}

// Adds a hint to the error when the refusal may come from the setting rather than from an unknown
// algorithm.
static const char *
sha1_hint(const char *value, bool allow_sha1)
{
    return (!allow_sha1 && value != NULL && strstr(value, "sha1") != NULL)
        ? " (SHA-1 is disabled: saml_allow_sha1)" : "";
}

// Tests the signature against one certificate. A certificate that does not fit gives false, not an
// error, so that verify_enveloped can go on to the next one, as is needed while an identity
// provider changes keys.
static bool
try_cert(SamlCrypto *crypto, X509 *cert, const SigMethod *m, const unsigned char *sig, int siglen,
         const unsigned char *msg, int msglen)
{
    EVP_PKEY   *key = X509_get0_pubkey(cert);
    unsigned char *der = NULL;
    int         derlen = 0;
    bool        ok = false;

    if (key == NULL)
        return false;
    int base = EVP_PKEY_base_id(key);
    // An RSA key below 2048 bits is treated like a key of the wrong kind: it cannot verify
    // anything here.
    if (m->key == KEY_RSA && (base != EVP_PKEY_RSA || EVP_PKEY_bits(key) < 2048))
        return false;
    if (m->key == KEY_EC)
    {
        if (base != EVP_PKEY_EC || siglen == 0 || siglen > 132 || siglen % 2 != 0)
            return false;
        /* XML-DSig carries r and s side by side; OpenSSL wants DER */
        crypto->r = BN_bin2bn(sig, siglen / 2, NULL);
        crypto->s = BN_bin2bn(sig + siglen / 2, siglen / 2, NULL);
        crypto->ecsig = ECDSA_SIG_new();
        if (crypto->r == NULL || crypto->s == NULL || crypto->ecsig == NULL)
        {
            crypto_free(crypto);
            ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
        }
        ECDSA_SIG_set0(crypto->ecsig, crypto->r, crypto->s);
        // The signature object has taken over both numbers, so the fields are cleared; otherwise
        // crypto_free would free them a second time.
        crypto->r = crypto->s = NULL;
        derlen = i2d_ECDSA_SIG(crypto->ecsig, &der);
        ECDSA_SIG_free(crypto->ecsig);
        crypto->ecsig = NULL;
        if (derlen <= 0)
        {
            ERR_clear_error();
            return false;
        }
        // From here on RSA and EC share the same path. For EC the buffer belongs to OpenSSL and is
        // freed through der below; for RSA der stays NULL and sig remains the caller's memory.
        sig = der;
        siglen = derlen;
    }

    const EVP_MD *md = EVP_get_digestbyname(m->digest);
    crypto->mdctx = EVP_MD_CTX_new();
    if (md != NULL && crypto->mdctx != NULL &&
        EVP_DigestVerifyInit(crypto->mdctx, NULL, md, NULL, key) == 1)
        ok = EVP_DigestVerify(crypto->mdctx, sig, siglen, msg, msglen) == 1;
    EVP_MD_CTX_free(crypto->mdctx);
    crypto->mdctx = NULL;
    OPENSSL_free(der);
    // A failed verification leaves entries in OpenSSL's error queue. They are removed because
    // failure is an ordinary outcome while certificates are being tried.
    ERR_clear_error();
    return ok;
}

// Returns normally just when the signature covers target and one of the loaded certificates
// verifies it; otherwise it raises. The structure is checked first, then the digest that binds
// target to SignedInfo, then the signature that binds SignedInfo to a key. Neither of the last two
// proves anything without the other.
static void
verify_enveloped(SamlCall *call, xmlNodePtr target, xmlNodePtr signature, bool allow_sha1,
                 const char *what)
{
    char *id = attr(target, "ID");
    if (id == NULL || id[0] == '\0')
        SAML_ERROR("the signed %s has no ID", what);

    /* Signature: SignedInfo, SignatureValue, KeyInfo* */
    xmlNodePtr signed_info = NULL, sig_value = NULL;
    // Works as a small state machine: the two pointers record how far the sequence has come, so an
    // element out of order, repeated or unknown falls through to the error. Any number of KeyInfo
    // elements may follow SignatureValue, and their content is not used.
    for (xmlNodePtr c = next_element(signature->children); c != NULL; c = next_element(c->next))
    {
        if (signed_info == NULL && el_is(c, NS_DSIG, "SignedInfo"))
            signed_info = c;
        else if (signed_info != NULL && sig_value == NULL && el_is(c, NS_DSIG, "SignatureValue"))
            sig_value = c;
        else if (sig_value != NULL && el_is(c, NS_DSIG, "KeyInfo"))
            continue;
        else
            SAML_ERROR("unexpected element %s in the signature of the %s", (const char *) c->name, what);
    }
    if (signed_info == NULL || sig_value == NULL)
        SAML_ERROR("the signature of the %s is incomplete", what);

    /* SignedInfo: CanonicalizationMethod, SignatureMethod, Reference */
    static const char *const si_names[] = {"CanonicalizationMethod", "SignatureMethod", "Reference"};
    xmlNodePtr si[3] = {NULL, NULL, NULL};
    int nsi = 0;
    for (xmlNodePtr c = next_element(signed_info->children); c != NULL; c = next_element(c->next))
    {
        // nsi is both the count so far and the index of the name expected next, which enforces
        // order and number together: a second Reference arrives with nsi at 3 and is refused.
        if (nsi >= 3 || !el_is(c, NS_DSIG, si_names[nsi]))
            SAML_ERROR("unexpected element %s in the SignedInfo of the %s (exactly one Reference is allowed)",
                       (const char *) c->name, what);
        si[nsi++] = c;
    }
    if (nsi < 3)
        SAML_ERROR("the SignedInfo of the %s is incomplete", what);

    char *c14n_alg = attr(si[0], "Algorithm");
    if (c14n_alg == NULL || strcmp(c14n_alg, NS_EXC_C14N) != 0)
        SAML_ERROR("unsupported canonicalization method %s (only exclusive c14n without comments)",
                   name_or_none(c14n_alg));

    char *sig_alg = attr(si[1], "Algorithm");
    const SigMethod *method = NULL;
    if (sig_alg == NULL)
        SAML_ERROR("unsupported signature method %s%s", "(none)", "");
    for (size_t i = 0; i < lengthof(sig_methods); i++)
        if (strcmp(sig_methods[i].uri, sig_alg) == 0)
        {
            method = &sig_methods[i];
            break;
        }
    // A SHA-1 method that is switched off is refused with the same error as an unknown one, with
    // the hint added.
    if (method == NULL || (method->sha1 && !allow_sha1))
        SAML_ERROR("unsupported signature method %s%s", sig_alg, sha1_hint(sig_alg, allow_sha1));

    xmlNodePtr ref = si[2];
    char *uri = attr(ref, "URI");
    // The Reference must be # followed by the ID of the element the caller passed in. An empty
    // URI, which in XML signatures means the whole document, is not accepted.
    if (uri == NULL || uri[0] != '#' || strcmp(uri + 1, id) != 0)
        SAML_ERROR("the signature of the %s does not reference it (Reference URI %s, ID %s)",
                   what, name_or_none(uri), id);

    static const char *const ref_names[] = {"Transforms", "DigestMethod", "DigestValue"};
    xmlNodePtr rc[3] = {NULL, NULL, NULL};
    int nrc = 0;
    for (xmlNodePtr c = next_element(ref->children); c != NULL; c = next_element(c->next))
    {
        if (nrc >= 3 || !el_is(c, NS_DSIG, ref_names[nrc]))
            SAML_ERROR("unexpected element %s in the signature Reference of the %s",
                       (const char *) c->name, what);
        rc[nrc++] = c;
    }
    if (nrc < 3)
        SAML_ERROR("the signature Reference of the %s is incomplete", what);

    int n_env = 0, n_c14n = 0;
    char **ref_prefixes = NULL;
    for (xmlNodePtr t = next_element(rc[0]->children); t != NULL; t = next_element(t->next))
    {
        if (!el_is(t, NS_DSIG, "Transform"))
            SAML_ERROR("unexpected element %s in the signature transforms", (const char *) t->name);
        char *alg = attr(t, "Algorithm");
        // The enveloped transform counts only before the canonicalisation, since it works on nodes
        // and canonicalisation turns them into bytes. In the other order it falls through to the
        // error below.
        if (alg != NULL && strcmp(alg, ALG_ENVELOPED) == 0 && n_c14n == 0)
            n_env++;
        else if (alg != NULL && strcmp(alg, NS_EXC_C14N) == 0)
        {
            n_c14n++;
            ref_prefixes = prefix_list(t);
        }
        else
            SAML_ERROR("unsupported signature transform %s (only enveloped-signature and exclusive c14n)",
                       name_or_none(alg));
    }
    // Duplicates are caught here: a second exclusive c14n Transform is accepted by the loop but
    // makes the count 2.
    if (n_env != 1 || n_c14n != 1)
        SAML_ERROR("the signature of the %s must use exactly the enveloped-signature and exclusive c14n transforms",
                   what);

    char *dig_alg = attr(rc[1], "Algorithm");
    const DigestMethod *dm = NULL;
    for (size_t i = 0; dig_alg != NULL && i < lengthof(digest_methods); i++)
        if (strcmp(digest_methods[i].uri, dig_alg) == 0)
            dm = &digest_methods[i];
    if (dm == NULL || (dm->sha1 && !allow_sha1))
        SAML_ERROR("unsupported digest method %s%s", name_or_none(dig_alg),
                   sha1_hint(dig_alg, allow_sha1));

    /* the digest over the target, the verifying Signature left out */
    int clen;
    // Leaves out just the signature being verified. When target is the Response, a signature
    // inside its Assertion stays in the digested bytes, as it was there when the Response was
    // signed.
    unsigned char *canon = c14n(call, target, signature, ref_prefixes, &clen);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    const EVP_MD *md = EVP_get_digestbyname(dm->digest);
    if (md == NULL || !EVP_Digest(canon, clen, digest, &dlen, md, NULL))
    {
        ERR_clear_error();
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("could not compute a digest")));
    }
    int expected_len;
    unsigned char *expected = b64_decode(el_text_nows(rc[2]), &expected_len, "DigestValue");
    // The length is compared first, since the comparison reads dlen bytes from both sides: a
    // DigestValue of 20 bytes against a SHA-256 digest of 32 stops here. CRYPTO_memcmp takes the
    // same time wherever the bytes differ.
    if ((unsigned int) expected_len != dlen || CRYPTO_memcmp(expected, digest, dlen) != 0)
        SAML_ERROR("the digest of the %s does not match its signature (the message was modified)", what);

    int silen;
    // SignedInfo is canonicalised in its place in the document, with the prefix list of its own
    // CanonicalizationMethod and not that of the Reference, because these are the bytes the
    // signature was made over.
    unsigned char *si_canon = c14n(call, signed_info, NULL, prefix_list(si[0]), &silen);
    int siglen;
    unsigned char *sig = b64_decode(el_text_nows(sig_value), &siglen, "SignatureValue");

    // The first certificate that verifies is enough. With no certificates loaded the loop does
    // nothing and the error below is raised.
    for (int i = 0; i < call->crypto.ncerts; i++)
        if (try_cert(&call->crypto, call->crypto.certs[i], method, sig, siglen, si_canon, silen))
            return;
    SAML_ERROR("the signature of the %s is not valid for the identity provider's certificate(s)", what);
}

/* ------------------------------------------------------------------------
 * JSON output
 * ------------------------------------------------------------------------ */

struct Json
{
    StringInfoData buf;
    // True when the next key or element at the current level needs a comma before it. One flag is
    // enough for nested containers, because opening one clears it and closing one sets it for the
    // level outside.
    bool        comma;
};

static void
j_open(Json *j, char c)
{
    appendStringInfoChar(&j->buf, c);
    j->comma = false;
}

static void
j_close(Json *j, char c)
{
    appendStringInfoChar(&j->buf, c);
    j->comma = true;
}

// Writes the key and colon and leaves comma set. Whatever writes the value must not add that
// comma: j_str clears the flag first, while j_bool and j_open append directly.
static void
j_key(Json *j, const char *key)
{
    if (j->comma)
        appendStringInfoChar(&j->buf, ',');
    escape_json(&j->buf, key);
    appendStringInfoChar(&j->buf, ':');
    j->comma = true;
}

// Writes an array element, or a member's value when called through j_str. NULL becomes JSON null,
// so a missing attribute stays distinct from an empty one.
static void
j_value(Json *j, const char *v)
{
    if (j->comma)
        appendStringInfoChar(&j->buf, ',');
    if (v == NULL)
        appendStringInfoString(&j->buf, "null");
    else
        escape_json(&j->buf, v);
    j->comma = true;
}

static void
j_str(Json *j, const char *key, const char *v)
{
    j_key(j, key);
    // Without this reset j_value would put a comma after the colon. Two calls with a and NULL on a
    // fresh object give {"x":"a","y":null}.
    j->comma = false;
    j_value(j, v);
}

static void
j_bool(Json *j, const char *key, bool v)
{
    j_key(j, key);
    appendStringInfoString(&j->buf, v ? "true" : "false");
}

/* key then a nested container: the key's comma is already written */
static void
j_key_open(Json *j, const char *key, char c)
{
    j_key(j, key);
    j_open(j, c);
}

// NULL when the child is absent; an error when it occurs twice or contains elements.
static char *
child_text(xmlNodePtr parent, const char *ns, const char *name)
{
    xmlNodePtr c = child_one(parent, ns, name);
    return c ? el_text(c, NULL) : NULL;
}

/* ------------------------------------------------------------------------
 * Response walk
 * ------------------------------------------------------------------------ */

struct DocScan
{
    char      **ids;
    int         nids;
    int         maxids;
    int         nassertions;
    int         nencrypted;
};

// Walks node and its following siblings, recursing into children. Besides filling scan it bounds
// the nesting, and verify_response runs it before the signatures are checked.
static void
scan_doc(xmlNodePtr node, DocScan *scan, int depth)
{
    CHECK_FOR_INTERRUPTS();
    check_stack_depth();
    // The root is at depth 0. The call for an element's children is made even when it has none, so
    // elements down to depth 199 pass and one at depth 200 raises.
    if (depth > SAML_MAX_DEPTH)
        SAML_ERROR("SAML message is nested too deeply");

    for (; node != NULL; node = node->next)
    {
        switch (node->type)
        {
            case XML_ENTITY_REF_NODE:
            case XML_ENTITY_NODE:
            case XML_DOCUMENT_TYPE_NODE:
            case XML_DTD_NODE:
            case XML_ENTITY_DECL:
                // No such node is expected after the parse, and a value containing one could not
                // be read reliably, so the message is refused rather than the node skipped.
                SAML_ERROR("SAML message contains entity references");
                break;
            case XML_ELEMENT_NODE:
                break;
            default:
                continue;
        }
        if (el_is(node, NS_ASSERTION, "Assertion"))
            scan->nassertions++;
        if (el_is(node, NS_ASSERTION, "EncryptedAssertion") ||
            el_is(node, NS_ASSERTION, "EncryptedID") ||
            el_is(node, NS_ASSERTION, "EncryptedAttribute"))
            scan->nencrypted++;
        for (xmlAttrPtr a = node->properties; a != NULL; a = a->next)
        {
            if (a->ns != NULL)
                continue;
            const char *n = (const char *) a->name;
            // Three spellings are gathered into one list, so an ID and an Id with the same value
            // count as a duplicate even though they sit on different kinds of element.
            if (strcmp(n, "ID") != 0 && strcmp(n, "Id") != 0 && strcmp(n, "id") != 0)
                continue;
            if (scan->nids == scan->maxids)
            {
                scan->maxids *= 2;
                scan->ids = (char **) repalloc(scan->ids, sizeof(char *) * scan->maxids);
            }
            char *v = attr_raw(node, n);
            // The raw UTF-8 value is kept, so uniqueness is judged before any conversion to the
            // server encoding.
            scan->ids[scan->nids++] = v ? v : pstrdup("");
        }
        scan_doc(node->children, scan, depth + 1);
    }
}

// Elements of the array are pointers to strings, so qsort passes pointers to those pointers.
static int
cmp_str(const void *a, const void *b)
{
    return strcmp(*(char *const *) a, *(char *const *) b);
}

// Adds the assertion member to the object open in j. verify_response calls it after verification
// and passes the very node it verified, so the values come from the signed tree and not from a
// second parse or search. Times are copied as text and not compared with the clock here.
static void
emit_assertion(Json *j, xmlNodePtr as)
{
    j_key_open(j, "assertion", '{');
    j_str(j, "id", attr(as, "ID"));
    j_str(j, "version", attr(as, "Version"));
    j_str(j, "issue_instant", attr(as, "IssueInstant"));
    j_str(j, "issuer", child_text(as, NS_ASSERTION, "Issuer"));

    xmlNodePtr subject = child_one(as, NS_ASSERTION, "Subject");
    if (subject == NULL)
        SAML_ERROR("the SAML assertion has no Subject");
    if (child_one(subject, NS_ASSERTION, "EncryptedID") != NULL)
        SAML_ERROR("encrypted NameIDs are not supported");
    xmlNodePtr nameid = child_one(subject, NS_ASSERTION, "NameID");
    j_str(j, "name_id", nameid ? el_text(nameid, NULL) : NULL);
    j_str(j, "name_id_format", nameid ? attr(nameid, "Format") : NULL);

    // Several confirmations may be present, so they are listed in document order for the caller to
    // judge. Without SubjectConfirmationData the four fields taken from it are null.
    j_key_open(j, "subject_confirmations", '[');
    for (xmlNodePtr c = subject->children; c != NULL; c = c->next)
    {
        if (!el_is(c, NS_ASSERTION, "SubjectConfirmation"))
            continue;
        if (j->comma)
            appendStringInfoChar(&j->buf, ',');
        j_open(j, '{');
        j_str(j, "method", attr(c, "Method"));
        xmlNodePtr d = child_one(c, NS_ASSERTION, "SubjectConfirmationData");
        j_str(j, "recipient", d ? attr(d, "Recipient") : NULL);
        j_str(j, "not_on_or_after", d ? attr(d, "NotOnOrAfter") : NULL);
        j_str(j, "not_before", d ? attr(d, "NotBefore") : NULL);
        j_str(j, "in_response_to", d ? attr(d, "InResponseTo") : NULL);
        j_close(j, '}');
    }
    j_close(j, ']');

    xmlNodePtr cond = child_one(as, NS_ASSERTION, "Conditions");
    if (cond == NULL)
        j_str(j, "conditions", NULL);
    else
    {
        j_key_open(j, "conditions", '{');
        j_str(j, "not_before", attr(cond, "NotBefore"));
        j_str(j, "not_on_or_after", attr(cond, "NotOnOrAfter"));
        // Kept as an array of arrays rather than flattened, because in SAML separate restrictions
        // must all hold, while within one restriction a single matching Audience is enough.
        j_key_open(j, "audience_restrictions", '[');
        for (xmlNodePtr ar = cond->children; ar != NULL; ar = ar->next)
        {
            if (!el_is(ar, NS_ASSERTION, "AudienceRestriction"))
                continue;
            if (j->comma)
                appendStringInfoChar(&j->buf, ',');
            j_open(j, '[');
            for (xmlNodePtr au = ar->children; au != NULL; au = au->next)
                if (el_is(au, NS_ASSERTION, "Audience"))
                    j_value(j, el_text(au, NULL));
            j_close(j, ']');
        }
        j_close(j, ']');
        j_close(j, '}');
    }

    // The first AuthnStatement is used and later ones are not reported.
    xmlNodePtr authn = NULL;
    for (xmlNodePtr c = as->children; c != NULL && authn == NULL; c = c->next)
        if (el_is(c, NS_ASSERTION, "AuthnStatement"))
            authn = c;
    if (authn == NULL)
        j_str(j, "authn_statement", NULL);
    else
    {
        j_key_open(j, "authn_statement", '{');
        j_str(j, "authn_instant", attr(authn, "AuthnInstant"));
        j_str(j, "session_index", attr(authn, "SessionIndex"));
        j_str(j, "session_not_on_or_after", attr(authn, "SessionNotOnOrAfter"));
        j_close(j, '}');
    }

    int nattrs = 0;
    j_key_open(j, "attributes", '[');
    for (xmlNodePtr st = as->children; st != NULL; st = st->next)
    {
        if (!el_is(st, NS_ASSERTION, "AttributeStatement"))
            continue;
        for (xmlNodePtr a = st->children; a != NULL; a = a->next)
        {
            if (!el_is(a, NS_ASSERTION, "Attribute"))
                continue;
            if (++nattrs > SAML_MAX_ATTRIBUTES)
                SAML_ERROR("the SAML assertion has too many attributes");
            if (j->comma)
                appendStringInfoChar(&j->buf, ',');
            j_open(j, '{');
            j_str(j, "name", attr(a, "Name"));
            j_str(j, "friendly_name", attr(a, "FriendlyName"));
            j_key_open(j, "values", '[');
            int nvalues = 0;
            for (xmlNodePtr v = a->children; v != NULL; v = v->next)
            {
                if (!el_is(v, NS_ASSERTION, "AttributeValue"))
                    continue;
                if (++nvalues > SAML_MAX_VALUES)
                    SAML_ERROR("a SAML attribute has too many values");
                bool complex = false;
                char *text = el_text(v, &complex);
                // A value with element content is left out of the array, though it still counts
                // towards the limit: of three values with the second one complex, two are listed.
                if (!complex)
                    j_value(j, text);
            }
            j_close(j, ']');
            j_close(j, '}');
        }
    }
    j_close(j, ']');
    j_close(j, '}');
}

// Letting jsonb_in parse the text also checks that the hand-written JSON is well formed. The text
// must already be in the server encoding, which to_server has seen to.
static Datum
json_to_jsonb(Json *j)
{
    return DirectFunctionCall1(jsonb_in, CStringGetDatum(j->buf.data));
}

// Zero-filled, because a zero field means nothing is held. That is what lets call_cleanup run even
// if the first step fails.
static SamlCall *
new_call(void)
{
    return (SamlCall *) palloc0(sizeof(SamlCall));
}

/* ------------------------------------------------------------------------
 * SQL functions
 * ------------------------------------------------------------------------ */

extern "C" Datum
idgate_saml_available(PG_FUNCTION_ARGS)
{
    PG_RETURN_BOOL(true);
}

// Does the work of the SQL function and may raise at any point, its wrapper doing the cleanup. It
// has three outcomes: header fields when no certificates are given, header and status when the
// status is not success, and the full mapping after verification.
static Datum
verify_response(FunctionCallInfo fcinfo, SamlCall *call)
{
    if (PG_ARGISNULL(0))
        SAML_ERROR("SAMLResponse is missing");
    // The arguments are tested for NULL one by one, because a NULL certificate array has a meaning
    // of its own. A missing flag means no SHA-1, and a missing size means 262144 bytes.
    bool        allow_sha1 = PG_ARGISNULL(2) ? false : PG_GETARG_BOOL(2);
    int         max_size = PG_ARGISNULL(3) ? 262144 : PG_GETARG_INT32(3);
    text       *resp = PG_GETARG_TEXT_PP(0);

    // Measures the base64 text before it is decoded: 262144 characters stand for at most 196608
    // bytes of XML.
    if ((int64) VARSIZE_ANY_EXHDR(resp) > (int64) max_size)
        SAML_ERROR("SAMLResponse is larger than saml_max_response_size (%d bytes)", max_size);

    int         xml_len;
    unsigned char *xml = b64_decode(text_to_cstring(resp), &xml_len, "SAMLResponse");

    /* certificates are decoded before any libxml2 or OpenSSL state exists */
    bool        lookup = PG_ARGISNULL(1);
    char      **cert_b64 = NULL;
    int         ncert_b64 = 0;
    if (!lookup)
    {
        Datum  *elems;
        bool   *nulls;
        int     n;
        deconstruct_array_builtin(PG_GETARG_ARRAYTYPE_P(1), TEXTOID, &elems, &nulls, &n);
        if (n == 0)
            SAML_ERROR("the identity provider has no signing certificate");
        cert_b64 = (char **) palloc0(sizeof(char *) * SAML_MAX_CERTS);
        // Array entries after the tenth are ignored and NULL entries skipped, which keeps
        // ncert_b64 within both arrays. parse_metadata does not return more than this many.
        for (int i = 0; i < n && i < SAML_MAX_CERTS; i++)
            if (!nulls[i])
                cert_b64[ncert_b64++] = TextDatumGetCString(elems[i]);
    }
    // Stored in call as soon as each is loaded, so that a later certificate that fails to parse
    // does not leak the earlier ones.
    for (int i = 0; i < ncert_b64; i++)
        call->crypto.certs[call->crypto.ncerts++] =
            load_cert(cert_b64[i], "identity provider certificate");

    saml_xml_enter(&call->xml);
    xmlDocPtr   doc = saml_parse(call, (const char *) xml, xml_len, "SAMLResponse");
    xmlNodePtr  root = xmlDocGetRootElement(doc);
    if (!el_is(root, NS_PROTOCOL, "Response"))
        SAML_ERROR("SAMLResponse is not a SAML 2.0 protocol Response");

    Json        j;
    initStringInfo(&j.buf);
    j.comma = false;
    j_open(&j, '{');
    j_str(&j, "response_id", attr(root, "ID"));
    j_str(&j, "in_response_to", attr(root, "InResponseTo"));
    j_str(&j, "destination", attr(root, "Destination"));
    xmlNodePtr issuer = child_one(root, NS_ASSERTION, "Issuer");
    j_str(&j, "issuer", issuer ? el_text(issuer, NULL) : NULL);

    // With a NULL certificate array the function stops after the header fields, so that the caller
    // can find out which identity provider is claimed. No signature has been looked at, and the
    // result must not be taken as proof of anything.
    if (lookup)
    {
        if (issuer == NULL)
        {
            xmlNodePtr as = NULL;
            for (xmlNodePtr c = root->children; c != NULL && as == NULL; c = c->next)
                if (el_is(c, NS_ASSERTION, "Assertion"))
                    as = c;
            xmlNodePtr ai = as ? child_one(as, NS_ASSERTION, "Issuer") : NULL;
            // assertion_issuer appears only if the Response has no Issuer but its first Assertion
            // child has one; otherwise the key is absent, not null.
            if (ai != NULL)
                j_str(&j, "assertion_issuer", el_text(ai, NULL));
        }
        j_close(&j, '}');
        return json_to_jsonb(&j);
    }

    char *version = attr(root, "Version");
    if (version == NULL || strcmp(version, "2.0") != 0)
        SAML_ERROR("SAMLResponse is not SAML version 2.0");
    xmlNodePtr status = child_one(root, NS_PROTOCOL, "Status");
    xmlNodePtr code = status ? child_one(status, NS_PROTOCOL, "StatusCode") : NULL;
    char *code_value = code ? attr(code, "Value") : NULL;
    if (code_value == NULL)
        SAML_ERROR("SAMLResponse has no status");
    // SAML nests a second StatusCode inside the first to give the detailed reason, so the search
    // goes below code and not beside it.
    xmlNodePtr sub = child_one(code, NS_PROTOCOL, "StatusCode");
    j_str(&j, "status", code_value);
    j_str(&j, "status_detail", sub ? attr(sub, "Value") : NULL);
    j_str(&j, "status_message", child_text(status, NS_PROTOCOL, "StatusMessage"));

    // A failed login carries no assertion to verify, so this returns before the signature checks.
    // The result has no assertion member, and its status fields are unverified.
    if (strcmp(code_value, STATUS_SUCCESS) != 0)
    {
        j_close(&j, '}');
        return json_to_jsonb(&j);
    }

    // maxids starts at 16 and not 0, because scan_doc grows the array by doubling it.
    DocScan scan = {NULL, 0, 16, 0, 0};
    scan.ids = (char **) palloc(sizeof(char *) * scan.maxids);
    scan_doc(root, &scan, 0);
    if (scan.nencrypted > 0)
        SAML_ERROR("encrypted assertions are not supported: configure the identity provider to sign, not encrypt, assertions");
    // Counted over the whole document at any depth. Together with the search below, which takes a
    // direct child of the Response, this means the assertion used is the one assertion there is.
    if (scan.nassertions != 1)
        SAML_ERROR("SAMLResponse must contain exactly one Assertion (found %d)", scan.nassertions);
    // Sorting puts equal strings next to each other, so one pass over neighbours finds a
    // duplicate: b, a, b becomes a, b, b and the last pair matches. The Reference names its target
    // by ID, which is meaningful just while IDs are unique.
    qsort(scan.ids, scan.nids, sizeof(char *), cmp_str);
    for (int i = 1; i < scan.nids; i++)
        if (strcmp(scan.ids[i - 1], scan.ids[i]) == 0)
            SAML_ERROR("SAMLResponse contains the ID \"%s\" more than once",
                       to_server(scan.ids[i], strlen(scan.ids[i])));

    xmlNodePtr as = NULL;
    for (xmlNodePtr c = root->children; c != NULL && as == NULL; c = c->next)
        if (el_is(c, NS_ASSERTION, "Assertion"))
            as = c;
    if (as == NULL)
        SAML_ERROR("the Assertion must be a direct child of the Response");
    char *as_version = attr(as, "Version");
    if (as_version == NULL || strcmp(as_version, "2.0") != 0)
        SAML_ERROR("the Assertion is not SAML version 2.0");

    // Only direct children are taken as signatures, so one placed deeper in the document does not
    // count for the Response or the Assertion.
    xmlNodePtr rsig = child_one(root, NS_DSIG, "Signature");
    xmlNodePtr asig = child_one(as, NS_DSIG, "Signature");
    if (rsig == NULL && asig == NULL)
        SAML_ERROR("neither the SAML Response nor its Assertion is signed");
    // One signature is enough, but if both are present both must verify: a bad one is not excused
    // by a good one.
    if (rsig != NULL)
        verify_enveloped(call, root, rsig, allow_sha1, "Response");
    if (asig != NULL)
        verify_enveloped(call, as, asig, allow_sha1, "Assertion");

    // Tells the caller what was covered. If just the Assertion was signed, the Response fields
    // written above, such as destination, lie outside the signature.
    j_bool(&j, "response_signed", rsig != NULL);
    j_bool(&j, "assertion_signed", asig != NULL);
    emit_assertion(&j, as);
    j_close(&j, '}');
    return json_to_jsonb(&j);
}

extern "C" Datum
idgate_saml_verify_response(PG_FUNCTION_ARGS)
{
    SamlCall   *call = new_call();
    Datum       result;

    // Errors in PostgreSQL are long jumps that release palloc'd memory but know nothing of libxml2
    // or OpenSSL, so they are caught, the call cleaned up, and the error passed on unchanged.
    // result is a palloc'd jsonb and does not depend on what is freed.
    PG_TRY();
    {
        result = verify_response(fcinfo, call);
    }
    PG_CATCH();
    {
        call_cleanup(call);
        PG_RE_THROW();
    }
    PG_END_TRY();
    call_cleanup(call);
    PG_RETURN_DATUM(result);
}

// Turns metadata into JSON with the entity ID, sign-on addresses, certificates and name formats.
// The argument must not be NULL, as this is not tested. The certificates come out in the base64
// form that verify_response takes.
static Datum
parse_metadata(FunctionCallInfo fcinfo, SamlCall *call)
{
    text       *t = PG_GETARG_TEXT_PP(0);
    int         len = VARSIZE_ANY_EXHDR(t);
    char       *utf8 = pg_server_to_any(VARDATA_ANY(t), len, PG_UTF8);
    // Without a conversion the pointer still leads into the text datum, which has no terminator,
    // so the length from its header is kept. A converted copy is terminated and may differ in
    // length, so it is measured again.
    if (utf8 != VARDATA_ANY(t))
        len = (int) strlen(utf8);

    saml_xml_enter(&call->xml);
    xmlDocPtr   doc = saml_parse(call, utf8, len, "SAML metadata");
    xmlNodePtr  root = xmlDocGetRootElement(doc);
    xmlNodePtr  entity = NULL;

    if (el_is(root, NS_METADATA, "EntityDescriptor"))
        entity = root;
    else if (el_is(root, NS_METADATA, "EntitiesDescriptor"))
    {
        // Searches direct children of the list and passes over entities without an
        // IDPSSODescriptor, so service providers in the same file do no harm. Two identity
        // providers are an error, since choosing one would be arbitrary.
        for (xmlNodePtr c = root->children; c != NULL; c = c->next)
        {
            if (!el_is(c, NS_METADATA, "EntityDescriptor"))
                continue;
            bool idp = false;
            for (xmlNodePtr d = c->children; d != NULL && !idp; d = d->next)
                idp = el_is(d, NS_METADATA, "IDPSSODescriptor");
            if (!idp)
                continue;
            if (entity != NULL)
                SAML_ERROR("SAML metadata describes more than one identity provider");
            entity = c;
        }
    }
    if (entity == NULL)
        SAML_ERROR("SAML metadata has no EntityDescriptor");

    char *entity_id = attr(entity, "entityID");
    if (entity_id == NULL || entity_id[0] == '\0')
        SAML_ERROR("SAML metadata has no entityID");
    xmlNodePtr idp = NULL;
    for (xmlNodePtr c = entity->children; c != NULL && idp == NULL; c = c->next)
        if (el_is(c, NS_METADATA, "IDPSSODescriptor"))
            idp = c;
    if (idp == NULL)
        SAML_ERROR("SAML metadata has no IDPSSODescriptor (not an identity provider)");

    char *redirect = NULL, *post = NULL;
    for (xmlNodePtr c = idp->children; c != NULL; c = c->next)
    {
        if (!el_is(c, NS_METADATA, "SingleSignOnService"))
            continue;
        char *binding = attr(c, "Binding");
        char *location = attr(c, "Location");
        if (binding == NULL || location == NULL)
            continue;
        // The first address of each binding wins. If a binding is not offered its pointer stays
        // NULL and the JSON shows null.
        if (redirect == NULL && strcmp(binding, "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect") == 0)
            redirect = location;
        else if (post == NULL && strcmp(binding, "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST") == 0)
            post = location;
    }
    char *want = attr(idp, "WantAuthnRequestsSigned");

    Json j;
    initStringInfo(&j.buf);
    j.comma = false;
    j_open(&j, '{');
    j_str(&j, "entity_id", entity_id);
    j_str(&j, "sso_redirect_url", redirect);
    j_str(&j, "sso_post_url", post);
    // An XML boolean may be written true or 1; anything else, a missing attribute included, counts
    // as false.
    j_bool(&j, "want_authn_requests_signed",
           want != NULL && (strcmp(want, "true") == 0 || strcmp(want, "1") == 0));
    j_key_open(&j, "certificates", '[');
    int ncerts = 0;
    for (xmlNodePtr kd = idp->children; kd != NULL; kd = kd->next)
    {
        if (!el_is(kd, NS_METADATA, "KeyDescriptor"))
            continue;
        char *use = attr(kd, "use");
        // A KeyDescriptor without use serves for signing as well as encryption, so only one that
        // names another use is skipped.
        if (use != NULL && strcmp(use, "signing") != 0)
            continue;
        xmlNodePtr ki = child_one(kd, NS_DSIG, "KeyInfo");
        if (ki == NULL)
            continue;
        for (xmlNodePtr xd = ki->children; xd != NULL; xd = xd->next)
        {
            if (!el_is(xd, NS_DSIG, "X509Data"))
                continue;
            for (xmlNodePtr xc = xd->children; xc != NULL; xc = xc->next)
            {
                if (!el_is(xc, NS_DSIG, "X509Certificate"))
                    continue;
                char *b64 = el_text_nows(xc);
                X509 *cert = load_cert(b64, "metadata certificate");
                // Borrowed from cert and gone once that is freed, so the key type is read first.
                // cert is held in a local that call_cleanup does not know, hence it is freed
                // before the lines that can raise.
                EVP_PKEY *key = X509_get0_pubkey(cert);
                int base = key ? EVP_PKEY_base_id(key) : 0;
                X509_free(cert);
                ERR_clear_error();
                if (base != EVP_PKEY_RSA && base != EVP_PKEY_EC)
                    SAML_ERROR("metadata certificate has an unsupported key type (RSA or EC keys only)");
                // An eleventh certificate is an error here, not dropped, so the administrator
                // learns of it when the metadata is loaded.
                if (++ncerts > SAML_MAX_CERTS)
                    SAML_ERROR("SAML metadata lists too many signing certificates");
                j_value(&j, b64);
            }
        }
    }
    if (ncerts == 0)
        SAML_ERROR("SAML metadata has no signing certificate");
    j_close(&j, ']');
    j_key_open(&j, "name_id_formats", '[');
    for (xmlNodePtr c = idp->children; c != NULL; c = c->next)
        if (el_is(c, NS_METADATA, "NameIDFormat"))
            j_value(&j, el_text_nows(c));
    j_close(&j, ']');
    j_close(&j, '}');
    return json_to_jsonb(&j);
}

extern "C" Datum
idgate_saml_parse_metadata(PG_FUNCTION_ARGS)
{
    SamlCall   *call = new_call();
    Datum       result;

    PG_TRY();
    {
        result = parse_metadata(fcinfo, call);
    }
    PG_CATCH();
    {
        call_cleanup(call);
        PG_RE_THROW();
    }
    PG_END_TRY();
    call_cleanup(call);
    PG_RETURN_DATUM(result);
}

// Supplies an empty password. Without a callback OpenSSL would ask for one on the terminal, which
// a server process must not wait for; with it, an encrypted key simply fails to load.
static int
no_password(char *, int, int, void *)
{
    return 0;
}

// Signs the message with RSA and SHA-256 and returns the signature as base64 on one line. There is
// no PG_TRY: while c holds something, only OpenSSL is called, and each error path frees c before
// raising.
extern "C" Datum
idgate_saml_sign(PG_FUNCTION_ARGS)
{
    text       *msg = PG_GETARG_TEXT_PP(0);
    char       *pem = text_to_cstring(PG_GETARG_TEXT_PP(1));
    SamlCrypto  c;
    size_t      siglen = 0;
    unsigned char *sig;

    // Cleared before its first use, because crypto_free looks at all fields and c is a plain
    // local.
    memset(&c, 0, sizeof(c));
    c.bio = BIO_new_mem_buf(pem, -1);
    if (c.bio == NULL)
    {
        crypto_free(&c);
        ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
    }
    c.key = PEM_read_bio_PrivateKey(c.bio, NULL, no_password, NULL);
    if (c.key == NULL)
    {
        crypto_free(&c);
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("saml_private_key is not an unencrypted PEM private key")));
    }
    if (EVP_PKEY_base_id(c.key) != EVP_PKEY_RSA || EVP_PKEY_bits(c.key) < 2048)
    {
        crypto_free(&c);
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("saml_private_key must be an RSA key of at least 2048 bits")));
    }

    /* the size is asked first so the buffer is palloc'd before signing */
    c.mdctx = EVP_MD_CTX_new();
    // The NULL buffer makes this call report the size without signing. The limit of 1024 matches
    // sigbuf below: an 8192-bit RSA key gives exactly 1024 bytes, and a larger key is refused.
    bool ok = c.mdctx != NULL &&
        EVP_DigestSignInit(c.mdctx, NULL, EVP_sha256(), NULL, c.key) == 1 &&
        EVP_DigestSign(c.mdctx, NULL, &siglen, (const unsigned char *) VARDATA_ANY(msg),
                       VARSIZE_ANY_EXHDR(msg)) == 1 && siglen > 0 && siglen <= 1024;
    if (!ok)
    {
        crypto_free(&c);
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("could not sign the SAML request")));
    }
    unsigned char sigbuf[1024];
    // siglen goes in as the space available and comes back as the bytes written, which is the
    // length encoded below.
    ok = EVP_DigestSign(c.mdctx, sigbuf, &siglen, (const unsigned char *) VARDATA_ANY(msg),
                        VARSIZE_ANY_EXHDR(msg)) == 1;
    // Freed before the result is tested and before palloc, since both of these may raise and c
    // would then leak.
    crypto_free(&c);
    if (!ok)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("could not sign the SAML request")));
    sig = sigbuf;

    int cap = pg_b64_enc_len((int) siglen);
    char *out = (char *) palloc(cap + 1);
    int n = pg_b64_encode((const uint8 *) sig, (int) siglen, out, cap);
    if (n < 0)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("could not encode the signature")));
    PG_RETURN_TEXT_P(cstring_to_text_with_len(out, n));
}
