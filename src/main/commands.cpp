#include "main/commands.h"

#include "shell/async/task_pool.h"
#include "shell/bridge/args.h"
#include "shell/bridge/command.h"
#include "shell/plugins/deep_link.h"
#include "shell/plugins/updater.h"
#include "shell/update/updater.h"

#include <memory>
#include <string>
#include <vector>

#include "cloud/signin_commands.h"
#include "mcp/configure.h"
#include "projects/active_project.h"
#include "projects/cloud_window.h"
#include "projects/create_project.h"
#include "projects/open_folder.h"

namespace qv::app {

std::optional<Command> match_command(std::string_view name) {
    switch (name.size()) {
        case 11:
            if (name == "open_folder") return Command::OpenFolder;
            break;
        case 13:
            if (name == "configure_mcp") return Command::ConfigureMcp;
            break;
        case 16:
            if (name == "get_signin_token") return Command::GetSigninToken;
            break;
        case 17:
            if (name == "open_cloud_window") return Command::OpenCloudWindow;
            break;
        case 18:
            if (name == "create_project_dir") return Command::CreateProjectDir;
            if (name == "set_active_project") return Command::SetActiveProject;
            if (name == "clear_signin_token") return Command::ClearSigninToken;
            break;
        case 20:
            if (name == "sign_in_open_browser") return Command::SignInOpenBrowser;
            break;
        case 22:
            if (name == "check_and_apply_update") return Command::CheckAndApplyUpdate;
            break;
        default:
            break;
    }
    return std::nullopt;
}

namespace {

using shell::CommandResult;
using shell::reply;
namespace args = shell::args;

// Runs on the pool: decodes the arguments (in the order of the table), runs
// the command and answers the page. The first argument that fails answers
// with its text and nothing else runs.
shell::Task<void> run_task_command(Command which, shell::Invoke call) {
    CommandResult result = shell::Json(nullptr);
    switch (which) {
        case Command::OpenFolder:
            result = co_await projects::open_folder(call.app);
            break;
        case Command::SetActiveProject: {
            auto path = args::string(call, "path");
            if (!path) {
                result = shell::err(path.error());
                break;
            }
            result = co_await projects::set_active_project(std::move(*path));
            break;
        }
        case Command::CreateProjectDir: {
            auto parent = args::string(call, "parent");
            if (!parent) {
                result = shell::err(parent.error());
                break;
            }
            auto folder = args::string(call, "name");
            if (!folder) {
                result = shell::err(folder.error());
                break;
            }
            auto templates = args::optional_list<projects::TemplateFileInput>(call, "templateFiles",
                                                                    projects::decode_template_file_input);
            if (!templates) {
                result = shell::err(templates.error());
                break;
            }
            result = co_await projects::create_project_dir(std::move(*parent), std::move(*folder), std::move(*templates));
            break;
        }
        case Command::OpenCloudWindow: {
            auto url = args::string(call, "url");
            if (!url) {
                result = shell::err(url.error());
                break;
            }
            auto title = args::string(call, "title");
            if (!title) {
                result = shell::err(title.error());
                break;
            }
            result = co_await projects::open_cloud_window(call.app, std::move(*url), std::move(*title));
            break;
        }
        // Blocks on the desktop's URL opener, on this pool thread.
        case Command::SignInOpenBrowser:
            result = cloud::sign_in_open_browser(call.app);
            break;
        // Never spawned on the pool (see dispatch_command).
        case Command::ConfigureMcp:
        case Command::GetSigninToken:
        case Command::ClearSigninToken:
        case Command::CheckAndApplyUpdate:
            break;
    }
    reply(call, std::move(result));
}

// The update command: the updater's check, download and install in one call.
shell::Task<void> check_and_apply_update(shell::Invoke call) {
    auto inputs = shell::updater_inputs(call.app);
    auto done = co_await shell::update::check_and_install_async(std::move(inputs));
    reply(call, done ? shell::CommandResult(done->to_json()) : shell::CommandResult(shell::err(done.error())));
}

}  // namespace

bool dispatch_command(shell::Invoke& call) {
    auto which = match_command(call.name);
    if (!which) return false;
    switch (*which) {
        // Runs to its end on the main thread: the page waits for it, by design.
        case Command::ConfigureMcp:
            reply(call, mcp::configure_mcp(call.app));
            return true;
        // The keyring may show the desktop's unlock prompt and wait for the
        // user: the call is answered when the keyring's own thread has its
        // outcome, which calls that overlap share; no thread waits for it.
        case Command::GetSigninToken: {
            auto held = std::make_shared<shell::Invoke>(std::move(call));
            cloud::get_signin_token([held](shell::CommandResult r) { reply(*held, std::move(r)); });
            return true;
        }
        case Command::ClearSigninToken: {
            auto held = std::make_shared<shell::Invoke>(std::move(call));
            cloud::clear_signin_token([held](shell::CommandResult r) {
                // The last link carried the code or token of the session just ended.
                shell::deep_link::forget_current(held->app);
                reply(*held, std::move(r));
            });
            return true;
        }
        // The check, the download and the install are awaited without holding
        // a thread (identical transfers in flight shared, installs in turn);
        // the elevated step alone goes to the main thread.
        case Command::CheckAndApplyUpdate:
            shell::spawn_task(check_and_apply_update(std::move(call)));
            return true;
        default:
            break;
    }
    shell::spawn_task(run_task_command(*which, std::move(call)));
    return true;
}

}  // namespace qv::app
