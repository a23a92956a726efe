// Project creation: a new folder inside an existing one, filled with the
// template files the page supplies. Every check runs before the disk is
// touched; once the folder exists, files are written in order and the first
// failure stops the work (nothing is cleaned up).
// Stateless: calls may run on any thread at the same time.
#pragma once

#include "shell/bridge/command.h"
#include "shell/async/task_pool.h"
#include "shell/base/json.h"
#include "shell/base/result.h"

#include <string>
#include <vector>

namespace qv::projects {

// One template file: its path relative to the new project folder ("/"
// between components) and its complete text.
struct TemplateFileInput {
    std::string relative_path;
    std::string content;
    bool operator==(const TemplateFileInput&) const = default;
};

// Decodes a TemplateFileInput from an object with the string members
// "relativePath" and "content" (others ignored) or from an array of exactly
// two strings. Refusals read like the JSON reader's own texts, e.g.
// "invalid type: integer `5`, expected struct TemplateFileInput" or
// "missing field `relativePath`".
shell::Result<TemplateFileInput> decode_template_file_input(const shell::Json& v);

// Page command: the new folder's path ("{parent}/{trimmed name}").
shell::Task<shell::CommandResult> create_project_dir(std::string parent, std::string name,
                                              std::vector<TemplateFileInput> template_files);

// The blocking body of create_project_dir.
shell::Result<std::string> create_project(const std::string& parent, const std::string& name,
                                          const std::vector<TemplateFileInput>& templates);

}  // namespace qv::projects
