// The cloud window "sync-view": the cloud site or the cloud web application
// beside the main window. At most one exists; later calls send it to the new
// URL, retitle it and focus it.
// Runs on the task pool; the shell carries window work out on the main thread.
#pragma once

#include "shell/bridge/command.h"
#include "shell/core/app_handle.h"
#include "shell/async/task_pool.h"
#include "shell/base/result.h"
#include "shell/url/url.h"

#include <string>
#include <string_view>

namespace qv::projects {

inline constexpr std::string_view kCloudWindowLabel = "sync-view";

// Page command: null on success.
shell::Task<shell::CommandResult> open_cloud_window(shell::AppHandle app, std::string url, std::string title);

// The parsed URL when it is https on one of the two cloud hosts, else the
// refusal text ("invalid url: {}", "only https URLs are allowed",
// "only {cloud site host} URLs are allowed").
shell::Result<shell::url::Url> check_cloud_url(std::string_view url);

}  // namespace qv::projects
