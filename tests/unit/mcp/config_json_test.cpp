// The configuration file form: parse, then write back.
#include "mcp/config_json.h"

#include <gtest/gtest.h>

#include <limits>

using namespace qv::mcp;

namespace {

// Parses then formats, recording a non-fatal failure with its error text at either step. It
// returns "" in that case, so the caller's comparison fails as well.
std::string roundtrip(const std::string& text) {
    auto doc = qv::mcp::parse_config_json(text);
    EXPECT_TRUE(doc.ok()) << doc.error();
    if (!doc) return {};
    auto out = qv::mcp::format_config_json(*doc);
    EXPECT_TRUE(out.ok()) << out.error();
    return out ? *out : std::string();
}

struct FormatCase {
    const char* name;
    std::string in;
    std::string out;
};

TEST(ConfigJsonFormat, WritesTheFileForm) {
    // The expected outputs use two-space indentation, ": " after keys, one element per line, and
    // inline [] and {} for empty containers. Keys sort by bytes, so "B" comes before "b", then
    // "~", then "é". An integer -0 is written as 0, while -0.0 stays -0.0.
    const FormatCase cases[] = {
        {"empty object", "{}", "{}"},
        {"empty array and object inside", R"({"a":[],"b":{}})", "{\n  \"a\": [],\n  \"b\": {}\n}"},
        {"keys sorted by bytes at every level", R"({"b":{"z":1,"A":2,"a":3},"B":0,"é":1,"~":2})",
         "{\n  \"B\": 0,\n  \"b\": {\n    \"A\": 2,\n    \"a\": 3,\n    \"z\": 1\n  },\n  \"~\": 2,\n  \"é\": 1\n}"},
        {"array elements one per line", "[1,[2,3],{\"k\":null}]",
         "[\n  1,\n  [\n    2,\n    3\n  ],\n  {\n    \"k\": null\n  }\n]"},
        {"literals", "[true,false,null]", "[\n  true,\n  false,\n  null\n]"},
        // Integers within 64 bits stay integers, signed and unsigned.
        {"64-bit integers", "[9223372036854775807,-9223372036854775808,18446744073709551615,-0,0]",
         "[\n  9223372036854775807,\n  -9223372036854775808,\n  18446744073709551615,\n  0,\n  0\n]"},
        // Beyond 64 bits the value is a double, written in its shortest form.
        {"integers beyond 64 bits", "[18446744073709551616,-9223372036854775809,100000000000000000000000]",
         "[\n  1.8446744073709552e19,\n  -9.223372036854776e18,\n  1e23\n]"},
        {"floats in shortest round-trip form",
         "[1.0,0.1,1.5e-7,1E2,2.50,0.00012,1e-5,1e-4,1e15,1e16,123456789012345678.0,-0.0,5e-324,1.7976931348623157e308]",
         "[\n  1.0,\n  0.1,\n  1.5e-7,\n  100.0,\n  2.5,\n  0.00012,\n  0.00001,\n  0.0001,\n  1000000000000000.0,\n"
         "  1e16,\n  1.2345678901234568e17,\n  -0.0,\n  5e-324,\n  1.7976931348623157e308\n]"},
        // Only the quotation mark, the backslash and control characters are escaped.
        {"string escapes", R"(["\u0073\/é\u00e9\u2028","a\"b\\c","\b\f\n\r\t\u0001\u001f\u007f","😀\ud83d\ude00"])",
         "[\n  \"s/éé\xE2\x80\xA8\",\n  \"a\\\"b\\\\c\",\n  \"\\b\\f\\n\\r\\t\\u0001\\u001f\x7F\",\n  \"😀😀\"\n]"},
        {"keys are escaped like strings", R"({"a\nb":1})", "{\n  \"a\\nb\": 1\n}"},
        {"duplicate keys: the last wins", R"({"a":1,"a":2})", "{\n  \"a\": 2\n}"},
    };
    // Each failing comparison is labelled with the case's name.
    for (const auto& c : cases) EXPECT_EQ(roundtrip(c.in), c.out) << c.name;
}

TEST(ConfigJsonFormat, NumberOutOfRange) {
    auto doc = qv::mcp::parse_config_json("{\n  \"big\": -1e400}");
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error(), "number out of range at line 2 column 10");
    // A value that no reader gives, but the writer must refuse, not write "null".
    auto out = qv::mcp::format_config_json(shell::Json::array({1.0, std::numeric_limits<double>::infinity()}));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "number out of range");
}

struct FaultCase {
    const char* name;
    std::string text;
    std::string where;  // the description's ending
};

TEST(ConfigJsonParse, FaultsCarryLineAndColumn) {
    const FaultCase cases[] = {
        {"trailing comma", "{\n  \"a\": 1,\n}", " at line 3 column 1"},
        {"comment", "{\n  // servers\n  \"a\": 1\n}", " at line 2 column 3"},
        {"unterminated object", "{\"a\": 1", " at line 1 column 8"},
        {"columns count characters, not bytes", "{\"é€😀\": tru}", " at line 1 column 12"},
        {"a second value", "{} {}", " at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto r = qv::mcp::parse_config_json(c.text);
        ASSERT_FALSE(r.ok()) << c.name;
        const auto& e = r.error();
        EXPECT_TRUE(e.size() >= c.where.size() && e.compare(e.size() - c.where.size(), c.where.size(), c.where) == 0)
            << c.name << ": " << e;
        // The error text must not carry the parsing library's own exception marker.
        EXPECT_EQ(e.find("json.exception"), std::string::npos) << e;
    }
}

TEST(ConfigJsonParse, FaultTextNeverQuotesTheFile) {
    // An unescaped line break inside a string: the reader's own message would
    // repeat the string, here a token.
    auto r = qv::mcp::parse_config_json("{\"env\": {\"KEY\": \"sk-live-abc123\n\"}}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().find("sk-live"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("line 1 column"), std::string::npos) << r.error();
}

TEST(ConfigJsonParse, DeepNestingIsRefusedNotACrash) {
    // 100000 opening brackets. The error at column 129, the 129th bracket, means nesting is
    // refused once it goes past 128.
    std::string deep(100000, '[');
    auto r = qv::mcp::parse_config_json(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 129");
    // Brackets inside strings do not count.
    EXPECT_TRUE(qv::mcp::parse_config_json("[\"" + std::string(1000, '[') + "\"]").ok());
}

TEST(ConfigJsonBlank, UnicodeWhiteSpaceOnly) {
    // Empty text counts as blank. The second string mixes ASCII white space with non-ASCII white
    // space written as UTF-8 bytes.
    EXPECT_TRUE(qv::mcp::is_blank_text(""));
    EXPECT_TRUE(qv::mcp::is_blank_text(" \t\r\n\v\f\xC2\xA0\xE3\x80\x80\xE2\x80\xA8\xC2\x85"));
    EXPECT_FALSE(qv::mcp::is_blank_text(" \xEF\xBB\xBF "));  // a byte-order mark is not white space
    EXPECT_FALSE(qv::mcp::is_blank_text("  {}"));
}

}  // namespace
