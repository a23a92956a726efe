// Reading and writing the AI applications' configuration files as JSON.
// Pure functions; safe from any thread.
#pragma once

#include "shell/base/json.h"
#include "shell/base/result.h"

#include <string>
#include <string_view>

namespace qv::mcp {

// Parses `text` as one JSON value. The error is a description of the fault
// with its line and column, e.g. "syntax error while parsing value - invalid
// literal at line 3 column 5". It never quotes the offending text, which may
// be a secret from the user's file.
shell::Result<shell::Json> parse_config_json(std::string_view text);

// True when `text` (valid UTF-8) is empty or only Unicode white space.
bool is_blank_text(std::string_view text);

// The configuration file form: two-space indent, keys in byte order, one
// member or element per line, "{}" and "[]" for empty containers, no final
// line break. Integers that fit 64 bits are written as integers, every other
// number in the shortest form that reads back as the same double (with ".0"
// when it has no fraction, so it stays a floating-point number). Strings
// escape only the quotation mark, the backslash and control characters.
// Fails on a number that is not finite.
shell::Result<std::string> format_config_json(const shell::Json& doc);

}  // namespace qv::mcp
