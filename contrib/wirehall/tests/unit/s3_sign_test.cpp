/*
 * s3_sign_test.cpp: the S3 request signer against the published AWS
 * Signature Version 4 examples for S3, and against signatures of a second,
 * independent signer for what the examples do not cover (keys that need
 * encoding, path-style bases, session tokens); plus the percent-encoding and
 * the XML element reader the client relies on.
 */
/* GoogleTest first: the server headers define macros its templates trip over. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../storage/restapi_s3.h"

namespace {

const char kAkid[] = "AKIAIOSFODNN7EXAMPLE";
const char kSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const char kEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct SignCase
{
    const char *id;
    const char *method;
    const char *host;
    const char *base;
    const char *key;
    std::vector<const char *> query;
    std::vector<const char *> hdrs;
    const char *payload_hash;
    const char *timestamp;
    const char *token;
    const char *signed_headers;
    const char *path;           /* canonical URI as sent */
    const char *qs;             /* canonical query as sent */
    const char *signature;
};

const SignCase cases[] = {
    /* AWS S3 documentation: GET Object with a Range header */
    {"aws_get_object", "GET", "examplebucket.s3.amazonaws.com", "", "test.txt", {},
     {"range", "bytes=0-9"}, kEmpty, "20130524T000000Z", "",
     "host;range;x-amz-content-sha256;x-amz-date", "/test.txt", "",
     "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
    /* AWS: PUT Object, a key with "$", an unsigned-by-us date header */
    {"aws_put_object", "PUT", "examplebucket.s3.amazonaws.com", "", "test$file.text", {},
     {"date", "Fri, 24 May 2013 00:00:00 GMT", "x-amz-storage-class", "REDUCED_REDUNDANCY"},
     "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072", "20130524T000000Z", "",
     "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class", "/test%24file.text", "",
     "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
    /* AWS: GET Bucket lifecycle, a parameter without value */
    {"aws_get_lifecycle", "GET", "examplebucket.s3.amazonaws.com", "", nullptr,
     {"lifecycle", nullptr}, {}, kEmpty, "20130524T000000Z", "",
     "host;x-amz-content-sha256;x-amz-date", "/", "lifecycle=",
     "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
    /* AWS: GET Bucket (list objects) */
    {"aws_list_objects", "GET", "examplebucket.s3.amazonaws.com", "", nullptr,
     {"max-keys", "2", "prefix", "J"}, {}, kEmpty, "20130524T000000Z", "",
     "host;x-amz-content-sha256;x-amz-date", "/", "max-keys=2&prefix=J",
     "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    /* aws4 (npm): path style on a loopback store, a key with a space, a plus,
     * slashes and a multi-byte character */
    {"aws4_path_style_key", "PUT", "127.0.0.1:9000", "/my-bucket", "dir/a b+c/\xc3\xa9.txt", {},
     {"content-md5", "1B2M2Y8AsgTpgAmY7PhCfg=="}, kEmpty, "20240101T120000Z", "",
     "content-md5;host;x-amz-content-sha256;x-amz-date", "/my-bucket/dir/a%20b%2Bc/%C3%A9.txt", "",
     "26a438980a1de8a2ad9bdfd3b7d03893e4cbbbeb8681d80799071f9689e2a0db"},
    /* aws4: a query value holding a slash, and a session token */
    {"aws4_query_token", "GET", "127.0.0.1:9000", "/bkt", nullptr,
     {"list-type", "2", "max-keys", "1000", "prefix", "p/q r", "start-after", "p/a"}, {},
     kEmpty, "20240101T120000Z", "FQoGZXIvYXdzEXAMPLETOKEN",
     "host;x-amz-content-sha256;x-amz-date;x-amz-security-token", "/bkt/",
     "list-type=2&max-keys=1000&prefix=p%2Fq%20r&start-after=p%2Fa",
     "db7717deff116720e79a175410280af187e64e87b964193d7e2a036edbe50d6a"},
    /* aws4: a server-side copy, whose source header is signed */
    {"aws4_copy", "PUT", "127.0.0.1:9000", "/bkt", "k/2", {"partNumber", "3", "uploadId", "u/x=="},
     {"x-amz-copy-source", "/bkt/k/1", "x-amz-copy-source-range", "bytes=0-5242879"}, kEmpty,
     "20240101T120000Z", "",
     "host;x-amz-content-sha256;x-amz-copy-source;x-amz-copy-source-range;x-amz-date",
     "/bkt/k/2", "partNumber=3&uploadId=u%2Fx%3D%3D", "fdf3cbbddeb36779e44b2a700625e95814a8ce4eb25e3cab0f09564078410247"},
};

class Sign : public ::testing::TestWithParam<SignCase>
{
};

TEST_P(Sign, MatchesReferenceSignature)
{
    const SignCase &c = GetParam();
    S3SignInput in;
    S3Signed out;

    memset(&in, 0, sizeof(in));
    in.method = c.method;
    in.host = c.host;
    in.base = c.base;
    in.key = c.key;
    for (size_t i = 0; i < c.query.size(); i++)
        in.query[i] = c.query[i];
    for (size_t i = 0; i < c.hdrs.size(); i++)
        in.hdrs[i] = c.hdrs[i];
    in.payload_hash = c.payload_hash;
    in.timestamp = c.timestamp;
    in.region = "us-east-1";
    in.akid = kAkid;
    in.secret = kSecret;
    in.token = c.token;

    ASSERT_TRUE(s3_sign(&in, &out));
    EXPECT_STREQ(out.path, c.path);
    EXPECT_STREQ(out.query, c.qs);
    EXPECT_STREQ(out.signed_headers, c.signed_headers);
    EXPECT_STREQ(out.signature, c.signature) << out.canonical_request;
    EXPECT_EQ(std::string(out.authorization),
              std::string("Authorization: AWS4-HMAC-SHA256 Credential=") + kAkid + "/" +
              std::string(c.timestamp, 8) + "/us-east-1/s3/aws4_request, SignedHeaders=" +
              c.signed_headers + ", Signature=" + c.signature);
    /* the header lines sent are the signed ones, in signed order */
    std::string names;
    for (int i = 0; i < out.nheaders; i++)
    {
        std::string line = out.header_lines[i];
        names += (i ? ";" : "") + line.substr(0, line.find(':'));
    }
    EXPECT_EQ(names, c.signed_headers);

    s3_sign_wipe(&out);
    EXPECT_EQ(out.signature[0], '\0');
    EXPECT_EQ(std::string(out.authorization).find("Signature"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Examples, Sign, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<SignCase> &i) { return i.param.id; });

TEST(S3Sign, EncodesOnlyUnreservedBytes)
{
    const struct
    {
        const char *in;
        bool        keep_slash;
        const char *out;
    }           enc[] = {
        {"a-b.c_d~e", false, "a-b.c_d~e"},
        {"a/b c+d", true, "a/b%20c%2Bd"},
        {"a/b", false, "a%2Fb"},
        {"\xe2\x82\xac=&?#%", true, "%E2%82%AC%3D%26%3F%23%25"},
    };

    for (const auto &e : enc)
    {
        StringInfoData b;

        initStringInfo(&b);
        s3_uri_encode(&b, e.in, e.keep_slash);
        EXPECT_STREQ(b.data, e.out) << e.in;
    }
}

TEST(S3Xml, ReadsElementsAndEntities)
{
    const struct
    {
        const char *doc;
        const char *tag;
        const char *want;       /* nullptr: no element */
    }           xs[] = {
        {"<R><Code>NoSuchKey</Code></R>", "Code", "NoSuchKey"},
        {"<ETag>&quot;abc&quot;</ETag>", "ETag", "\"abc\""},
        {"<K>a&lt;b&gt;&amp;&apos;</K>", "K", "a<b>&'"},
        {"<K>&#65;&#x42;&#200;&#0;x</K>", "K", "ABx"},
        {"<K>a&bogus;b&;c</K>", "K", "abc"},
        {"<K>fish & chips</K>", "K", "fish & chips"},
        {"<K attr=\"1\">x</K>", "K", nullptr},
        {"<K>unclosed", "K", nullptr},
        {"<Key></Key>", "Key", ""},
    };

    for (const auto &x : xs)
    {
        char       *got = s3_xml_tag(x.doc, nullptr, x.tag);

        if (x.want == nullptr)
            EXPECT_EQ(got, nullptr) << x.doc;
        else
        {
            ASSERT_NE(got, nullptr) << x.doc;
            EXPECT_STREQ(got, x.want) << x.doc;
        }
    }

    /* an element must close before the end given */
    const char *doc = "<C><Key>a</Key></C><C><Key>b</Key></C>";
    EXPECT_STREQ(s3_xml_tag(doc, doc + 18, "Key"), "a");
    EXPECT_EQ(s3_xml_tag(doc, doc + 12, "Key"), nullptr);
    EXPECT_EQ(s3_xml_tag(doc + 5, doc + 18, "Key"), nullptr);

    EXPECT_STREQ(s3_xml_escape("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d'");
}

} // namespace
