/*
 * Checks the deep-link helpers against tables of input links: which credential a callback link
 * yields, and how a link is cut down to a form fit for logs. Each table row goes to one function
 * and is compared with an expected text. The link is streamed into the failure message, so a
 * failing row names itself. The last test ties login_url to parse_deep_link_code_or_token: it
 * decodes the return parameter with the shell's URL parser, then appends a code and parses the
 * result.
 */
#include "cloud/cloud_api.h"
#include "cloud/deep_link.h"

#include "shell/url/url.h"

#include <gtest/gtest.h>

namespace {

using qv::cloud::DeepLinkCredential;

// "code:x", "token:x" or "none".
std::string shown(const DeepLinkCredential& c) {
    // Flattens the credential variant into one comparable text so each case can state its
    // expectation as a string; the code alternative is tried first, then the token, and any other
    // state of the variant becomes none.
    if (auto* code = std::get_if<DeepLinkCredential::Code>(&c.value)) return "code:" + code->value;
    if (auto* token = std::get_if<DeepLinkCredential::Token>(&c.value)) return "token:" + token->value;
    return "none";
}

// Rows cover precedence (a code wins over a token whatever the order), empty and valueless
// parameters, exact name matching, the path-or-host test, scheme lowercasing, form decoding and
// inputs the URL parser refuses. For example, elsewhere/auth/callback shows the host need not
// match when the path does, while AUTH/other shows the host is compared without lowercasing.
TEST(DeepLink, WhatALinkCarries) {
    struct Case {
        const char* link;
        const char* want;
    } cases[] = {
        {"quorvale://auth/callback?code=abc", "code:abc"},
        {"quorvale://auth/callback?token=t1", "token:t1"},
        {"quorvale://auth/callback?code=abc&token=t1", "code:abc"},
        {"quorvale://auth/callback?token=t1&code=abc", "code:abc"},
        // An empty first code ends the search for codes; the token is taken.
        {"quorvale://auth/callback?code=&code=later&token=t2", "token:t2"},
        {"quorvale://auth/callback?code=&code=later", "none"},
        {"quorvale://auth/callback?code&token=t3", "token:t3"},
        {"quorvale://auth/callback?token=&token=later", "none"},
        {"quorvale://auth/callback", "none"},
        {"quorvale://auth/callback?", "none"},
        {"quorvale://auth/callback?other=1", "none"},
        // Names are compared exactly.
        {"quorvale://auth/callback?Code=abc", "none"},
        {"quorvale://auth/callback?Code=abc&token=t4", "token:t4"},
        {"quorvale://auth/callback?TOKEN=t", "none"},
        // The path test, then the host test (exact, not lowercased).
        {"quorvale://elsewhere/auth/callback?code=abc", "code:abc"},
        {"quorvale://elsewhere/x/auth/callbacks?code=abc", "code:abc"},
        {"quorvale://auth?code=abc", "code:abc"},
        {"quorvale://auth/other?code=abc", "code:abc"},
        {"quorvale://AUTH/other?code=abc", "none"},
        {"quorvale://authx/other?code=abc", "none"},
        {"quorvale://Auth/callback?code=abc", "none"},
        {"quorvale://AUTH/auth/callback?code=abc", "code:abc"},
        {"quorvale:auth/callback?code=abc", "code:abc"},
        {"quorvale://elsewhere/auth/call?code=abc", "none"},
        // The scheme after lowercasing; other schemes never.
        {"QUORVALE://auth/callback?code=abc", "code:abc"},
        {"QuorVale://auth/callback?token=t5", "token:t5"},
        {"https://auth/callback?code=abc", "none"},
        {"quorvale2://auth/callback?code=abc", "none"},
        {"other://auth/callback?token=t1", "none"},
        // Form decoding of the query.
        {"quorvale://auth/callback?token=a+b", "token:a b"},
        {"quorvale://auth/callback?token=a%2Bb", "token:a+b"},
        {"quorvale://auth/callback?code=a%26b%3Dc", "code:a&b=c"},
        {"quorvale://auth/callback?c%6Fde=abc", "code:abc"},
        {"quorvale://auth/callback?token=%20padded%20", "token: padded "},
        // A fragment is no query.
        {"quorvale://auth/callback#code=abc", "none"},
        {"quorvale://auth/callback?code=abc#token=t", "code:abc"},
        // Texts that are no URL.
        {"", "none"},
        {"not a url", "none"},
        {"quorvale://auth:99999/callback?code=abc", "none"},
        {"quorvale://au th/callback?code=abc", "none"},
    };
    // Each row's link is streamed after the assertion so a failure report shows which input broke.
    for (const auto& c : cases) EXPECT_EQ(shown(qv::cloud::parse_deep_link_code_or_token(c.link)), c.want) << c.link;
}

// Redaction keeps scheme, host and path and drops query and fragment; the https row also shows
// normalisation, with the host lowercased and a/../b collapsed to /b. When parsing fails, only the
// text before :// survives, followed by the <unparseable> marker, or just the marker when there is
// no :// at all, so a code in such a link never reaches the output.
TEST(DeepLink, RedactedForms) {
    struct Case {
        const char* link;
        const char* want;
    } cases[] = {
        {"quorvale://auth/callback?code=abc", "quorvale://auth/callback"},
        {"quorvale://auth/callback?code=abc#frag", "quorvale://auth/callback"},
        {"quorvale://auth/callback#token=t", "quorvale://auth/callback"},
        {"quorvale://auth/callback", "quorvale://auth/callback"},
        {"QUORVALE://Auth/callback?code=1", "quorvale://Auth/callback"},
        {"quorvale://auth?token=t", "quorvale://auth"},
        {"https://Example.COM/a/../b?q=1#f", "https://example.com/b"},
        {"quorvale://auth:99999/x?code=secret", "quorvale://<unparseable>"},
        {"ht tp://x?code=secret", "ht tp://<unparseable>"},
        {"https://[::1/x?code=secret", "https://<unparseable>"},
        {"no scheme at all code=secret", "<unparseable>"},
        {"://x?code=secret", "://<unparseable>"},
        {"", "<unparseable>"},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::cloud::redact_deep_link(c.link), c.want) << c.link;
}

TEST(CloudUrls, TheLoginUrlAndTheApiOrigin) {
    // Inside the login URL the return link is percent-encoded, so its colon and slashes appear as
    // %3A and %2F.
    EXPECT_EQ(qv::cloud::login_url(), "https://quorvale.example/en/login?return=quorvale%3A%2F%2Fauth%2Fcallback");
    EXPECT_EQ(qv::cloud::api_origin(), "https://quorvale.example");
    // The login page's return link, decoded from the login URL itself, is a
    // link that the sign-in accepts.
    auto login = shell::url::Url::parse(qv::cloud::login_url());
    ASSERT_TRUE(login);
    std::string ret;
    // Scans every decoded pair and keeps the value of the last one named return; the query parser
    // has already undone the percent encoding.
    for (const auto& [name, value] : login->query_pairs())
        if (name == "return") ret = value;
    EXPECT_EQ(ret, "quorvale://auth/callback");
    // Appending a code query to the decoded return link must yield that code, so the login page's
    // redirect target passes both the scheme and the path tests of the parser.
    EXPECT_EQ(shown(qv::cloud::parse_deep_link_code_or_token(ret + "?code=c")), "code:c");
}

}  // namespace
