#include "projects/open_folder.h"

#include "shell/async/oneshot.h"
#include "shell/base/utf8.h"
#include "shell/plugins/dialog.h"

#include <memory>

namespace qv::projects {

shell::Task<shell::CommandResult> open_folder(shell::AppHandle app) {
    using Channel = shell::OneShot<std::optional<std::string>>;
    auto [tx, rx] = Channel::make();
    // std::function needs a copyable callable; the shared sender closes the
    // channel when the last copy of the callback goes away uncalled.
    auto sender = std::make_shared<Channel::Sender>(std::move(tx));
    shell::dialog::FolderPicker(std::move(app))
        .set_title("Open project folder")
        .pick_folder([sender](std::optional<std::string> path) {
            // Nobody may be waiting any more; a failed send is fine.
            (void)sender->send(std::move(path));
        });
    sender.reset();

    auto got = co_await rx.recv();
    if (auto* e = std::get_if<shell::RecvError>(&got))
        co_return shell::err(std::string("dialog channel dropped: ") + shell::recv_error_text(*e));
    auto& path = std::get<0>(got);
    if (!path) co_return shell::Json(nullptr);
    co_return shell::Json(shell::utf8_lossy(*path));
}

}  // namespace qv::projects
