// Token building and the HS, RS and ES signers and verifiers: the algorithm table, strict
// URL-safe Base64, the JSON texts of header and claims, every family signing and verifying,
// altered tokens, key and signature faults, and the examples of RFC 7515's appendix.
#include "auth/kbzHTTP_JWT_Classes.h"
#include "auth/kbzHTTP_JWT_ES.h"
#include "auth/kbzHTTP_JWT_HMAC.h"
#include "auth/kbzHTTP_JWT_RSA.h"
#include "tests/auth/kbzJWTTestKeys.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace kbz;
using namespace kbz::test::jwt;
using enum kbz::TkbzHTTP_JWT_Algorithm;

namespace
{

std::string Decode(std::string_view segment)
{
    const auto bytes = kbzDecodeBase64URL(segment);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<not base64url>";
}

std::vector<std::string> Segments(const std::string& token)
{
    std::vector<std::string> out(1);
    for (char c : token)
    {
        if (c == '.')
        {
            out.emplace_back();
        }
        else
        {
            out.back() += c;
        }
    }
    return out;
}

template <class F> std::string ErrorOf(F&& f)
{
    try
    {
        f();
    }
    catch (const TkbzJWTException& e)
    {
        return e.Message();
    }
    return "<no error>";
}

} // namespace

TEST(kbzHTTP_JWT_Types, AlgorithmNamesAreCaseSensitiveAndNoneHasNoText)
{
    const std::pair<TkbzHTTP_JWT_Algorithm, std::string_view> names[] = {
        {jwtHS256, "HS256"}, {jwtHS384, "HS384"}, {jwtHS512, "HS512"},
        {jwtRS256, "RS256"}, {jwtRS384, "RS384"}, {jwtRS512, "RS512"},
        {jwtES256, "ES256"}, {jwtES384, "ES384"}, {jwtES512, "ES512"}};
    for (const auto& [alg, text] : names)
    {
        EXPECT_EQ(kbzJWTAlgorithmText(alg), text);
        EXPECT_EQ(kbzJWTAlgorithmFromText(text), alg);
    }
    EXPECT_EQ(kbzJWTAlgorithmText(jwtNone), "");
    for (std::string_view other :
         {"hs256", "Hs256", "none", "None", "", "HS256 ", "PS256", "EdDSA"})
    {
        EXPECT_EQ(kbzJWTAlgorithmFromText(other), jwtNone) << other;
    }
}

TEST(kbzHTTP_JWT_Types, Base64URLIsStrict)
{
    for (std::string_view bytes : {"", "f", "fo", "foo", "foob", "fooba", "\xfb\xff\xbf"})
    {
        const std::string text = kbzEncodeBase64URL(bytes);
        EXPECT_EQ(text.find_first_of("+/="), std::string::npos) << text;
        EXPECT_EQ(Decode(text), bytes);
    }
    EXPECT_EQ(kbzEncodeBase64URL(std::string_view("\xfb\xff\xbf")), "-_-_");
    // A lone character, padding, the other alphabet, blanks, and unused bits that are not
    // zero ("AB" and "AA" would otherwise both be one zero byte).
    for (std::string_view bad : {"A", "AAAAA", "AA==", "AA=", "+/+/", "AA AA", "AB", "AAB"})
    {
        EXPECT_FALSE(kbzDecodeBase64URL(bad).has_value()) << bad;
    }
}

TEST(kbzHTTP_JWT_Classes, HeaderAndPayloadTexts)
{
    TkbzHTTP_JWTHeader header;
    header.alg = jwtHS256;
    EXPECT_EQ(header.GetJSON(), R"({"alg":"HS256","typ":"JWT"})");
    header.kid = "key-1";
    EXPECT_EQ(header.GetJSON(), R"({"alg":"HS256","typ":"JWT","kid":"key-1"})");

    TkbzHTTP_JWTPayload payload;
    EXPECT_EQ(payload.GetJSON(), "{}");
    payload.exp = 0;
    payload.sub = "joe";
    payload.iat = 10;
    payload.nbf = 5;
    EXPECT_EQ(payload.GetJSON(), R"({"sub":"joe","iat":10,"nbf":5})");
    payload.iss = "me";
    payload.aud = "you";
    payload.jti = "1";
    payload.exp = 20;
    EXPECT_EQ(payload.GetJSON(),
              R"({"iss":"me","sub":"joe","aud":"you","jti":"1","iat":10,"exp":20,"nbf":5})");
    // Built anew each time, and Assign copies the seven claims.
    TkbzHTTP_JWTPayload copy;
    copy.Assign(payload);
    EXPECT_EQ(copy.GetJSON(), payload.GetJSON());
}

TEST(kbzHTTP_JWT_Classes, ClaimValues)
{
    struct Case
    {
        std::string name;
        std::string value;
        std::string json; // the member as written
    };
    const Case cases[] = {
        {"admin", "true", R"("admin":true)"},
        {"admin", "false", R"("admin":false)"},
        {"count", "42", R"("count":42)"},
        {"count", "-7", R"("count":-7)"},
        {"count", "+5", R"("count":5)"},
        {"count", "007", R"("count":7)"},
        {"count", "9223372036854775807", R"("count":9223372036854775807)"},
        {"big", "9223372036854775808", R"("big":"9223372036854775808")"},
        {"ratio", "1.5", R"("ratio":"1.5")"},
        {"name", "Bob", R"("name":"Bob")"},
        {"name", "", R"("name":"")"},
        {"True", "TRUE", R"("True":"TRUE")"},
        {"path", "a/b\\c\"d", R"("path":"a\/b\\c\"d")"},
        {"ctl", "\b\t\n\f\r\x01\x7f", R"("ctl":"\b\t\n\f\r\u0001\u007F")"},
        {"intl", "\xc3\xa9\xf0\x9f\x98\x80", R"("intl":"\u00E9\uD83D\uDE00")"},
        {"roles", R"(["a","b"])", R"("roles":["a","b"])"},
        {"obj", R"({"k": [1, 2]})", R"("obj":{"k": [1, 2]})"},
        {"sub", "[x", R"("sub":"[x")"},
        {"sub", "{\"a\":}", R"("sub":"{\"a\":}")"},
        {"sub", "[1] x", R"("sub":"[1] x")"},
        {"we\"ird", "x", R"("we\"ird":"x")"},
        {"eq", "a=b", R"("eq":"a=b")"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name + "=" + c.value);
        TkbzHTTP_JWTPayload payload;
        payload.AddKeyValue(c.name, c.value);
        const std::string json = payload.GetJSON();
        EXPECT_EQ(json, "{" + c.json + "}");
        EXPECT_TRUE(detail::IsStrictJSON(json, true)) << json;
    }
    TkbzHTTP_JWTPayload payload;
    payload.AddKeyValue("flag", true);
    payload.AddKeyValue("off", false);
    payload.AddKeyValue("n", "1");
    EXPECT_EQ(payload.GetJSON(), R"({"flag":true,"off":false,"n":1})");
    payload.ClearKeyValues();
    EXPECT_EQ(payload.GetJSON(), "{}");
}

TEST(kbzHTTP_JWT_Classes, TextMembersFollowTheSameRule)
{
    TkbzHTTP_JWTPayload payload;
    payload.sub = "[x";
    payload.aud = R"(["a","b"])";
    payload.iss = "line\nbreak";
    const std::string json = payload.GetJSON();
    EXPECT_EQ(json, R"({"iss":"line\nbreak","sub":"[x","aud":["a","b"]})");
    EXPECT_TRUE(detail::IsStrictJSON(json, true));
    TkbzHTTP_JWTHeader header;
    header.alg = jwtES256;
    header.typ = "at+jwt";
    header.kid = "k\"1";
    EXPECT_EQ(header.GetJSON(), R"({"alg":"ES256","typ":"at+jwt","kid":"k\"1"})");
}

TEST(kbzHTTP_JWT_Classes, StrictJSON)
{
    for (std::string_view good :
         {R"({})", R"( {"a":1} )", R"({"a":[1,-2.5e3,true,false,null,"\u00e9\n"],"b":{}})",
          R"({"a":"#"})", R"({"a":0})"})
    {
        EXPECT_TRUE(detail::IsStrictJSON(good, true)) << good;
    }
    for (std::string_view bad :
         {"", "[]", R"({"a":1,})", R"({"a":01})", R"({"a":1} x)", R"({a:1})", R"({"a":'x'})",
          R"({"a":"\x"})", "{\"a\":\"\x01\"}", R"({"a":1 # c
})",
          R"({"a":tru})", R"({"a":1,"a":2})", R"({"a":1,"\u0061":2})", "{\"a\":\"\xff\"}"})
    {
        EXPECT_FALSE(detail::IsStrictJSON(bad, true)) << bad;
    }
    EXPECT_TRUE(detail::IsStrictJSON("[1]"));
    EXPECT_TRUE(detail::IsStrictJSON(R"({"o":{"a":1,"a":2}})", true)); // only the top is claims
    EXPECT_FALSE(detail::IsStrictJSON(std::string(300, '[') + std::string(300, ']')));
}

TEST(kbzHTTP_JWT_Classes, EveryAlgorithmSignsAndVerifiesAndRefusesAlteredTokens)
{
    detail::TJWTSigners signers;
    for (const AlgorithmKeys& a : kAllAlgorithms)
    {
        const std::string name(kbzJWTAlgorithmText(a.alg));
        SCOPED_TRACE(name);
        TkbzHTTP_JWTHeader header;
        header.alg = a.alg;
        TkbzHTTP_JWTPayload payload;
        payload.sub = "joe";
        payload.exp = 2000000000;
        const std::string token =
            detail::SignJWT(signers, a.alg, header.GetJSON(), payload.GetJSON(), SigningKey(a));
        const std::vector<std::string> segments = Segments(token);
        ASSERT_EQ(segments.size(), 3u);
        EXPECT_EQ(Decode(segments[0]), "{\"alg\":\"" + name + "\",\"typ\":\"JWT\"}");
        EXPECT_EQ(Decode(segments[1]), R"({"sub":"joe","exp":2000000000})");
        if (kbzJWTFamily(a.alg) == TkbzHTTP_JWT_Family::jwfES)
        {
            EXPECT_EQ(Decode(segments[2]).size(), TkbzHTTP_JWT_ES::SignatureSize(a.alg));
        }
        EXPECT_TRUE(SignatureHolds(signers, token, VerifyingKey(a)));

        // One character changed in each segment, at its start, middle and end.
        std::size_t start = 0;
        for (const std::string& segment : segments)
        {
            for (std::size_t at : {start, start + segment.size() / 2, start + segment.size() - 1})
            {
                std::string altered = token;
                altered[at] = altered[at] == 'A' ? 'B' : 'A';
                EXPECT_FALSE(SignatureHolds(signers, altered, VerifyingKey(a))) << at;
            }
            start += segment.size() + 1;
        }
        // The signature of another family member, and another key of the same family.
        const std::string wrongKey = a.publicFile.empty() ? kSecret + "!"
                                     : a.publicFile.starts_with("rsa")
                                         ? ReadKey("rfc7515_a2_public.pem")
                                         : VerifyingKey(a);
        if (wrongKey != VerifyingKey(a))
        {
            EXPECT_FALSE(SignatureHolds(signers, token, wrongKey));
        }
    }
}

TEST(kbzHTTP_JWT_Classes, HMACTable)
{
    // RFC 4231 test case 2: key "Jefe".
    TkbzHTTP_JWT_HMAC hmac;
    EXPECT_EQ(kbzBytesToHex(hmac.SignHMAC256("what do ya want for nothing?", "Jefe")),
              "5BDCC146BF60754E6A042426089575C75A003F089D2739839DEC58B964EC3843");
    EXPECT_EQ(hmac.SignHMAC384("x", "k").size(), 48u);
    EXPECT_EQ(hmac.SignHMAC512("x", "k").size(), 64u);
    EXPECT_EQ(hmac.SignHMAC256("x", "").size(), 32u);
    EXPECT_EQ(ErrorOf([&] { hmac.Sign(jwtRS256, "x", "k"); }), "Invalid JWT [HMAC] Algorithm");
}

TEST(kbzHTTP_JWT_Classes, AnEmptySecretAcceptsNothing)
{
    detail::TJWTSigners signers;
    const std::string token = detail::SignJWT(signers, jwtHS256, R"({"alg":"HS256"})", "{}", "");
    EXPECT_FALSE(SignatureHolds(signers, token, ""));
    const std::vector<std::string> s = Segments(token);
    EXPECT_FALSE(signers.HMAC().ValidateHMAC256(s[0], s[1], s[2], ""));
}

TEST(kbzHTTP_JWT_Classes, KeyFaults)
{
    TkbzHTTP_JWT_RSA rsa;
    TkbzHTTP_JWT_ES es;
    const std::string rsaPrivate = ReadKey("rsa_private.pem");
    const std::string ecPrivate = ReadKey("ec_p256_private.pem");
    struct Case
    {
        std::string name;
        std::function<void()> call;
        std::string error;
    };
    const Case cases[] = {
        {"rs sign, no key", [&] { rsa.SignRSA256("x", ""); }, "Unable to load private key"},
        {"rs sign, garbage", [&] { rsa.SignRSA256("x", "-----BEGIN PRIVATE KEY-----\nAAAA\n"); },
         "Unable to load private key"},
        {"rs sign, EC key", [&] { rsa.SignRSA256("x", ecPrivate); },
         "Unable to extract private key"},
        {"rs verify, no key", [&] { rsa.ValidateRSA256("a", "b", "c", ""); },
         "Cannot Load Public Key."},
        {"rs verify, EC key",
         [&] { rsa.ValidateRSA256("a", "b", "c", ReadKey("ec_p256_public.pem")); },
         "Cannot Load Public Key."},
        {"rs verify, private key given", [&] { rsa.ValidateRSA256("a", "b", "c", rsaPrivate); },
         "Cannot Load Public Key."},
        {"es sign, no key", [&] { es.SignES256("x", ""); }, "Unable to load private key"},
        {"es sign, RSA key", [&] { es.SignES256("x", rsaPrivate); }, "Unable to get EC Key"},
        {"es sign, other curve", [&] { es.SignES384("x", ecPrivate); }, "Unable to get EC Key"},
        {"es verify, no key", [&] { es.ValidateES256("a", "b", "c", ""); },
         "Cannot Load Public Key."},
        {"es verify, RSA key", [&] { es.ValidateES256("a", "b", "c", ReadKey("rsa_public.pem")); },
         "Cannot get EC_KEY."},
        {"wrong family", [&] { es.Sign(jwtRS256, "x", ecPrivate); }, "Invalid JWT [ES] Algorithm"},
        {"wrong family", [&] { rsa.Validate(jwtHS256, "a", "b", "c", ""); },
         "Invalid JWT [RSA] Algorithm"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(ErrorOf(c.call), c.error) << c.name;
    }
}

TEST(kbzHTTP_JWT_Classes, PKCS1PublicKeysVerifyRS)
{
    TkbzHTTP_JWT_RSA rsa;
    const std::string input = "aGVhZGVy.cGF5bG9hZA";
    const std::string signature =
        kbzEncodeBase64URL(rsa.SignRSA384(input, ReadKey("rsa_private.pem")));
    EXPECT_TRUE(
        rsa.ValidateRSA384("aGVhZGVy", "cGF5bG9hZA", signature, ReadKey("rsa_public_pkcs1.pem")));
    EXPECT_TRUE(rsa.ValidateRSA384("aGVhZGVy", "cGF5bG9hZA", signature,
                                   "\n" + ReadKey("rsa_public_pkcs1.pem")));
    EXPECT_FALSE(
        rsa.ValidateRSA256("aGVhZGVy", "cGF5bG9hZA", signature, ReadKey("rsa_public.pem")));
}

TEST(kbzHTTP_JWT_Classes, ECDSASignatureLengthsAndCurves)
{
    TkbzHTTP_JWT_ES es;
    const std::string key = ReadKey("ec_p256_private.pem");
    const std::string pub = ReadKey("ec_p256_public.pem");
    const std::string header = "e30";
    // Signatures whose r or s has a leading zero byte keep their 64 bytes; one in 128 has.
    bool sawLeadingZero = false;
    for (int i = 0; i < 3000 && !sawLeadingZero; ++i)
    {
        const std::string payload = kbzEncodeBase64URL(std::to_string(i));
        const TBytes sig = es.SignES256(header + "." + payload, key);
        ASSERT_EQ(sig.size(), 64u);
        if (sig[0] == 0 || sig[32] == 0)
        {
            sawLeadingZero = true;
            EXPECT_TRUE(es.ValidateES256(header, payload, kbzEncodeBase64URL(sig), pub));
        }
    }
    EXPECT_TRUE(sawLeadingZero);

    const std::string payload = "e30";
    TBytes sig = es.SignES256(header + "." + payload, key);
    ASSERT_TRUE(es.ValidateES256(header, payload, kbzEncodeBase64URL(sig), pub));
    TBytes longer = sig;
    longer.push_back(0);
    TBytes shorter(sig.begin(), sig.end() - 1);
    TBytes leftPadded(1, 0);
    leftPadded.insert(leftPadded.end(), sig.begin(), sig.end());
    for (const TBytes& bad : {longer, shorter, leftPadded, TBytes{}, TBytes(64, 0)})
    {
        EXPECT_FALSE(es.ValidateES256(header, payload, kbzEncodeBase64URL(bad), pub)) << bad.size();
    }
    // The DER form that ECDSA produces natively is not the token form.
    EXPECT_FALSE(es.ValidateES256(header, payload, "MEUCIQ" + kbzEncodeBase64URL(sig), pub));
    // A key on another curve, with a signature of that curve's length, is still refused.
    const std::string p384 = ReadKey("ec_p384_private.pem");
    const TBytes sig384 = es.SignES384(header + "." + payload, p384);
    EXPECT_TRUE(es.ValidateES384(header, payload, kbzEncodeBase64URL(sig384),
                                 ReadKey("ec_p384_public.pem")));
    EXPECT_FALSE(es.ValidateES256(header, payload, kbzEncodeBase64URL(sig384),
                                  ReadKey("ec_p384_public.pem")));
    EXPECT_FALSE(es.ValidateES384(header, payload, kbzEncodeBase64URL(sig384), pub));
}

TEST(kbzHTTP_JWT_Classes, SplitRefusesOtherShapes)
{
    const std::string header = kbzEncodeBase64URL(std::string_view(R"({"alg":"HS256"})"));
    const std::string payload = kbzEncodeBase64URL(std::string_view("{}"));
    for (const std::string& token : {std::string(), std::string("abc"), header + "." + payload,
                                     header + "." + payload + ".sig.more",
                                     header + "." + payload + ".sig.", std::string("...")})
    {
        EXPECT_EQ(ErrorOf([&] { detail::SplitJWT(token); }), "JWT is invalid, cannot be splitted.")
            << token;
    }
    for (const std::string& token :
         {header + "." + payload + "=.sig", header + ".e30K!.sig",
          kbzEncodeBase64URL(std::string_view("[1]")) + "." + payload + ".sig",
          header + "." + kbzEncodeBase64URL(std::string_view("{\"a\":1,\"a\":2}")) + ".sig"})
    {
        EXPECT_EQ(ErrorOf([&] { detail::SplitJWT(token); }), "JWT is invalid, cannot be decoded.")
            << token;
    }
    struct AlgCase
    {
        std::string header;
        TkbzHTTP_JWT_Algorithm alg;
    };
    for (const AlgCase& c :
         {AlgCase{R"({"alg":"HS256"})", jwtHS256}, AlgCase{R"({"alg":"hs256"})", jwtNone},
          AlgCase{R"({"alg":"none"})", jwtNone}, AlgCase{R"({})", jwtNone},
          AlgCase{R"({"alg":256})", jwtNone},
          AlgCase{R"({"typ":"JWT", "alg" : "E\u0053384"})", jwtES384}})
    {
        const std::string token =
            kbzEncodeBase64URL(std::string_view(c.header)) + "." + payload + ".";
        EXPECT_EQ(detail::SplitJWT(token).alg, c.alg) << c.header;
    }
}

// The examples of RFC 7515, appendix A.1 to A.3, verify as published.
TEST(kbzHTTP_JWT_Classes, RFC7515Examples)
{
    const std::string payload = "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFt"
                                "cGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
    const auto secret = kbzDecodeBase64URL(
        "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
    ASSERT_TRUE(secret.has_value());
    const std::string hsToken = "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9." + payload +
                                ".dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    const std::string rsToken =
        "eyJhbGciOiJSUzI1NiJ9." + payload +
        ".cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_O8W2"
        "Fp5jujGbds9uJdbF9CUAr7t1dnZcAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQ"
        "BMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--xi12jzDwusC-eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6Ie"
        "YI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_IoypGlUPQGe77Rw";
    const std::string esToken =
        "eyJhbGciOiJFUzI1NiJ9." + payload +
        ".DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";
    detail::TJWTSigners signers;
    const std::string hsKey(secret->begin(), secret->end());
    EXPECT_TRUE(SignatureHolds(signers, hsToken, hsKey));
    EXPECT_TRUE(SignatureHolds(signers, rsToken, ReadKey("rfc7515_a2_public.pem")));
    EXPECT_TRUE(SignatureHolds(signers, esToken, ReadKey("rfc7515_a3_public.pem")));
    EXPECT_EQ(detail::SplitJWT(hsToken).payload,
              "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}");
    // HMAC and RSA signatures are deterministic: signing the same segments gives the same token.
    EXPECT_EQ(kbzEncodeBase64URL(signers.HMAC().SignHMAC256(
                  "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9." + payload, hsKey)),
              "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_FALSE(SignatureHolds(signers, esToken, ReadKey("ec_p256_public.pem")));
}
