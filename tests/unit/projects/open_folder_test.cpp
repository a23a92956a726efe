// open_folder against a stand-in for the dialog plugin's picker (the real
// GTK picker is driven in the end-to-end tests): what the picker hands back,
// from a thread of its own, and a picker that drops its callback uncalled.
#include "projects/open_folder.h"

#include "shell/plugins/dialog.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using namespace qv::projects;

using namespace projects_test;

namespace {

enum class PickerDoes { Choose, Cancel, DropCallback };
struct PickerScript {
    std::mutex m;
    PickerDoes does = PickerDoes::Cancel;
    std::string chosen;
    std::string title_seen;
} script;

}  // namespace

namespace shell::dialog {
void FolderPicker::pick_folder(Callback callback) {
    std::lock_guard lock(script.m);
    script.title_seen = title();
    if (script.does == PickerDoes::DropCallback) return;  // destroyed uncalled
    std::optional<std::string> answer;
    if (script.does == PickerDoes::Choose) answer = script.chosen;
    std::thread([cb = std::move(callback), answer] { cb(answer); }).detach();
}
}  // namespace shell::dialog

namespace {

shell::CommandResult pick(PickerDoes does, std::string chosen = "") {
    {
        std::lock_guard lock(script.m);
        script.does = does;
        script.chosen = std::move(chosen);
        script.title_seen.clear();
    }
    return run_task(open_folder(shell::AppHandle{}));
}

TEST(OpenFolder, AnswersWhatThePickerGave) {
    shell::CommandResult r = pick(PickerDoes::Choose, "/Users/a/Projects/Alpha");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, shell::Json("/Users/a/Projects/Alpha"));
    EXPECT_EQ(script.title_seen, "Open project folder");

    r = pick(PickerDoes::Choose, "/Users/a/caf\xe9/\xff\xfe!");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, shell::Json("/Users/a/caf\uFFFD/\uFFFD\uFFFD!"));

    r = pick(PickerDoes::Cancel);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->is_null());
}

TEST(OpenFolder, DroppedCallbackIsAnError) {
    shell::CommandResult r = pick(PickerDoes::DropCallback);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "dialog channel dropped: channel closed");
}

}  // namespace
