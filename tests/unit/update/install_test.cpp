// Unpacking and replacing the bundle, with archives made to attack the
// unpacking folder, a rename that fails, and a bundle folder that refuses the
// user (the elevation program replaced by stand-in scripts).
#include "fixtures.h"
#include "shell/update/install.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using namespace shell::update;
using namespace qv_update_test;

namespace {

// Takes the file-permission overrides out of this thread's effective set
// while it lives, so that mode bits bind even though the tests run as root.
// Programs this thread starts get them back at exec, as an elevated program
// would.
class WithoutOverrides {
public:
    WithoutOverrides() {
        hdr_.version = _LINUX_CAPABILITY_VERSION_3;
        hdr_.pid = 0;
        ok_ = ::syscall(SYS_capget, &hdr_, saved_) == 0;
        __user_cap_data_struct d[2] = {saved_[0], saved_[1]};
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) d[0].effective &= ~(1u << cap);
        ok_ = ok_ && ::syscall(SYS_capset, &hdr_, d) == 0;
    }
    ~WithoutOverrides() { ::syscall(SYS_capset, &hdr_, saved_); }
    bool ok() const { return ok_; }

private:
    __user_cap_header_struct hdr_{};
    __user_cap_data_struct saved_[2]{};
    bool ok_ = false;
};

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv-install-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        root_ = tmpl;
        apps_ = root_ + "/apps";
        outside_ = root_ + "/outside";
        fs::create_directories(apps_);
        fs::create_directories(outside_);
        bundle_ = apps_ + "/Quorvale.app";
        ASSERT_TRUE(extract_archive(make_tar_gz(bundle_entries("Quorvale.app", "old")), make_dir(bundle_)));
    }
    void TearDown() override {
        ::chmod(apps_.c_str(), 0755);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    static fs::path make_dir(const std::string& p) {
        fs::create_directories(p);
        return p;
    }
    InstallOptions options() const {
        InstallOptions o;
        o.bundle = bundle_;
        o.elevation_program = root_ + "/no-elevation-expected";
        return o;
    }
    std::string marker() const { return read_file(bundle_ + "/Contents/Resources/version.txt"); }
    // Nothing but the bundle in its folder: no temporary folder left over.
    std::vector<std::string> apps_folder() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(apps_)) names.push_back(e.path().filename().string());
        return names;
    }

    std::string root_, apps_, outside_, bundle_;
};

TEST_F(Install, ReplacesTheBundleWhateverTheTopFolderIsCalled) {
    auto entries = bundle_entries("Release-0.1.300", "new");
    entries.push_back({"Release-0.1.300/Contents/MacOS/helper", 'f', "x", "", 04755});
    entries.push_back({"Release-0.1.300/Contents/Resources/current", 'l', "", "version.txt"});
    entries.push_back({"Release-0.1.300/Contents/Resources/again.txt", 'h', "", "Release-0.1.300/Contents/Resources/version.txt"});
    entries.push_back({"Release-0.1.300/Contents/Frameworks/lib.so", 'l', "", "../MacOS/../Resources/version.txt"});
    entries.push_back({"Release-0.1.300/Contents/Locked/", 'd', "", "", 0555});
    auto r = install_archive(make_tar_gz(entries), options());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(marker(), "new");
    EXPECT_EQ(apps_folder(), std::vector<std::string>{"Quorvale.app"});
    struct stat st;
    ASSERT_EQ(::stat((bundle_ + "/Contents/MacOS/quorvale").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((bundle_ + "/Contents/MacOS/helper").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // no set-user-id bit
    EXPECT_EQ(fs::read_symlink(bundle_ + "/Contents/Resources/current"), "version.txt");
    ASSERT_EQ(::stat((bundle_ + "/Contents/Resources/again.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(read_file(bundle_ + "/Contents/Frameworks/lib.so"), "new");
    ASSERT_EQ(::stat((bundle_ + "/Contents/Locked").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u);
    // touch: the bundle's time is the install's.
    ASSERT_EQ(::stat(bundle_.c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, 1700000000 + 86400);
}

TEST_F(Install, HostileArchivesAreRefusedAndWriteNothingOutside) {
    const std::string out = outside_;
    struct Case {
        const char* name;
        std::vector<Entry> extra;
        std::string text;  // the start of the failure text
    } cases[] = {
        {"dot-dot", {{"top/Contents/../../../outside/a", 'f', "x"}}, "Path contains '..'"},
        {"dot-dot first", {{"../outside/a", 'f', "x"}}, "Path contains '..'"},
        {"absolute path", {{out + "/a", 'f', "x"}}, "Path is absolute"},
        {"write through a link",
         {{"top/Contents/out", 'l', "", "../../../outside"}, {"top/Contents/out/a", 'f', "x"}},
         "Cannot extract through symlink"},
        {"link leading out", {{"top/Contents/out", 'l', "", "../../outside"}}, "The archive's symbolic link Contents/out"},
        {"absolute link", {{"top/Contents/out", 'l', "", out}}, "The archive's symbolic link Contents/out"},
        {"chain of links leading out",
         {{"top/Contents/sub/", 'd'}, {"top/Contents/sub/up", 'l', "", "../.."}, {"top/Contents/sub/up2", 'l', "", "up/.."}},
         "The archive's symbolic link Contents/sub/up2"},
        {"hard link to an outside file", {{"top/Contents/h", 'h', "", out + "/secret"}}, "The archive's hard link Contents/h"},
        {"hard link with dot-dot", {{"top/Contents/h", 'h', "", "top/../../outside/secret"}}, "The archive's hard link Contents/h"},
        {"hard link to a link leading out",
         {{"top/Contents/l", 'l', "", out + "/secret"}, {"top/Contents/h", 'h', "", "top/Contents/l"}},
         "The archive's hard link Contents/h"},
        {"a FIFO", {{"top/Contents/pipe", 'p'}}, "The archive's entry top/Contents/pipe is neither"},
    };
    write_file(outside_ + "/secret", "secret");
    for (const Case& c : cases) {
        auto entries = bundle_entries("top", "new");
        entries.insert(entries.end(), c.extra.begin(), c.extra.end());
        auto r = install_archive(make_tar_gz(entries), options());
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().rfind(c.text, 0), 0u) << c.name << ": " << r.error();
        EXPECT_EQ(marker(), "old") << c.name;
        EXPECT_EQ(apps_folder(), std::vector<std::string>{"Quorvale.app"}) << c.name;
        std::vector<std::string> outside;
        for (const auto& e : fs::directory_iterator(outside_)) outside.push_back(e.path().filename().string());
        EXPECT_EQ(outside, std::vector<std::string>{"secret"}) << c.name;
        EXPECT_EQ(read_file(outside_ + "/secret"), "secret") << c.name;
    }
}

TEST_F(Install, ArchivesWithoutABundleAreRefused) {
    auto r = install_archive(make_tar_gz({{"top/", 'd'}, {"top/readme", 'f', "x"}}), options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The archive holds no application bundle: no Contents folder under its top folder");
    EXPECT_EQ(marker(), "old");
    EXPECT_EQ(apps_folder(), std::vector<std::string>{"Quorvale.app"});
    r = install_archive("not an archive at all", options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Unrecognized archive format");
    EXPECT_EQ(marker(), "old");
    EXPECT_EQ(apps_folder(), std::vector<std::string>{"Quorvale.app"});
}

// What an install killed midway leaves beside the bundle is removed by the
// next one; what another install holds, what is not of our naming, and what
// is reached only through a link stay.
TEST_F(Install, StaleTemporaryFoldersAreRemovedBeforeAnInstall) {
    auto folder = [&](const std::string& name) {
        make_dir(apps_ + "/" + name + "/Quorvale.app/Contents");
        write_file(apps_ + "/" + name + "/Quorvale.app/Contents/big", std::string(1 << 20, 'x'));
        return apps_ + "/" + name;
    };
    folder(".Quorvale.app.new-a1B2c3");
    folder(".Quorvale.app.old-Zz9yX8");
    // Unpacked without write permission, as an archive may make it.
    const std::string readonly = folder(".Quorvale.app.new-ro0000");
    ::chmod((readonly + "/Quorvale.app/Contents").c_str(), 0555);
    const std::string held = folder(".Quorvale.app.new-held00");
    const std::string other_name = folder(".Quorvale.app.new-toolong7");
    const std::string not_ours = folder(".Other.app.new-q1w2e3");
    make_dir(outside_ + "/target");
    write_file(outside_ + "/target/keep", "k");
    fs::create_directory_symlink(outside_ + "/target", apps_ + "/.Quorvale.app.new-link00");

    int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    auto r = install_archive(make_tar_gz(bundle_entries("top", "new")), options());
    ::close(lock);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(marker(), "new");
    std::vector<std::string> names = apps_folder();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".Other.app.new-q1w2e3", ".Quorvale.app.new-held00",
                                               ".Quorvale.app.new-link00", ".Quorvale.app.new-toolong7",
                                               "Quorvale.app"}));
    EXPECT_EQ(read_file(outside_ + "/target/keep"), "k");
    EXPECT_TRUE(fs::exists(other_name + "/Quorvale.app/Contents/big"));
    EXPECT_TRUE(fs::exists(not_ours + "/Quorvale.app/Contents/big"));

    // A parked previous bundle while no bundle is in place may be the only
    // copy: it stays.
    fs::remove_all(bundle_);
    const std::string only_copy = folder(".Quorvale.app.old-only00");
    r = install_archive(make_tar_gz(bundle_entries("top", "new")), options());
    EXPECT_TRUE(fs::exists(only_copy + "/Quorvale.app/Contents/big"));
}

TEST_F(Install, FailedSecondRenamePutsTheOldBundleBack) {
    InstallOptions o = options();
    int calls = 0;
    o.rename = [&](const char* from, const char* to) {
        if (++calls == 2) {
            errno = EIO;
            return -1;
        }
        return ::rename(from, to);
    };
    auto r = install_archive(make_tar_gz(bundle_entries("top", "new")), o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Input/output error (os error 5)");
    EXPECT_EQ(calls, 3);  // out, in (fails), back
    EXPECT_EQ(marker(), "old");
    EXPECT_EQ(apps_folder(), std::vector<std::string>{"Quorvale.app"});
}

// Two installs at once: each rename is slowed so that, unguarded, the second
// would move the bundle while the first had it parked.
TEST_F(Install, OverlappingInstallsRunOneAfterTheOther) {
    std::atomic<int> inside{0}, most{0};
    InstallOptions o = options();
    o.rename = [&](const char* from, const char* to) {
        int now = ++inside;
        most = std::max(most.load(), now);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int r = ::rename(from, to);
        int e = errno;
        --inside;
        errno = e;
        return r;
    };
    const std::string archive = make_tar_gz(bundle_entries("top", "new"));
    shell::Result<void> a, b;
    std::thread first([&] { a = install_archive(archive, o); });
    std::thread second([&] { b = install_archive(archive, o); });
    first.join();
    second.join();
    EXPECT_TRUE(a) << a.error();
    EXPECT_TRUE(b) << b.error();
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(marker(), "new");
    EXPECT_EQ(apps_folder(), std::vector<std::string>{"Quorvale.app"});
}

// The bundle's folder (or the bundle itself) belongs to another user; the
// elevation stand-in records its arguments, then refuses or runs them.
TEST_F(Install, UnwritableFolderGoesThroughElevationOnce) {
    const char* old_tmpdir = std::getenv("TMPDIR");
    std::string saved = old_tmpdir ? old_tmpdir : "";

    struct Case {
        const char* name;
        const char* program;
        bool folder_locked;  // else the bundle itself is locked
        bool replaced;
    } cases[] = {
        {"folder, refused", "refuse", true, false},
        {"folder, accepted", "accept", true, true},
        {"bundle, refused", "refuse", false, false},
        {"bundle, accepted", "accept", false, true},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        // The system's temporary folder, where the new content goes when
        // nothing may be made next to the bundle.
        const std::string tmp = root_ + "/tmp";
        make_dir(tmp);
        ::chmod(tmp.c_str(), 01777);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        const std::string locked = c.folder_locked ? apps_ : bundle_;
        ASSERT_EQ(::chown(locked.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
        const std::string log = root_ + "/elevation.log";
        const std::string record = "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" \"$2\" >> '" + log + "'\n";
        write_file(root_ + "/refuse", record + "exit 126\n", 0755);
        write_file(root_ + "/accept", record + "exec \"$@\"\n", 0755);

        InstallOptions o = options();
        o.elevation_program = root_ + "/" + c.program;
        int main_calls = 0;
        o.run_on_main = [&](const std::function<void()>& fn) {
            ++main_calls;
            fn();
        };
        shell::Result<void> r;
        {
            WithoutOverrides plain_user;
            ASSERT_TRUE(plain_user.ok());
            r = install_archive(make_tar_gz(bundle_entries("top", "new")), o);
        }
        EXPECT_EQ(main_calls, 1) << c.name;
        std::string calls = read_file(log);
        EXPECT_EQ(calls, "6\n/bin/sh\n-c\n") << c.name;
        if (c.replaced) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(marker(), "new") << c.name;
            struct stat st;
            ASSERT_EQ(::stat((bundle_ + "/Contents/MacOS/quorvale").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0755u) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), "Failed to move the new app into place") << c.name;
            EXPECT_EQ(marker(), "old") << c.name;
        }
        EXPECT_EQ(apps_folder(), std::vector<std::string>{"Quorvale.app"}) << c.name;
        EXPECT_TRUE(fs::is_empty(tmp)) << c.name;
    }
    if (old_tmpdir)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

// The elevated step when the move into place fails and the move back fails
// too: the previous bundle is the only copy, so it stays where it was parked
// and the text says where. The stand-in runs the step in a mount namespace of
// its own whose `mv` works once, then fails.
TEST_F(Install, ElevatedStepKeepsTheOnlyCopyWhenNeitherMoveWorks) {
    const std::string counter = root_ + "/mv-calls";
    const std::string real_mv = root_ + "/real-mv";
    ASSERT_EQ(run("cp /usr/bin/mv " + shell_quote(real_mv)).status, 0);
    write_file(counter, "");
    write_file(root_ + "/fake-mv",
               "#!/bin/sh\necho x >> '" + counter + "'\n"
               "[ \"$(wc -l < '" + counter + "')\" -eq 1 ] && exec '" + real_mv + "' \"$@\"\nexit 1\n",
               0755);
    write_file(root_ + "/elevate",
               "#!/bin/sh\nexec unshare -m sh -c 'mount --bind \"$0\" /usr/bin/mv && exec \"$@\"' '" + root_ +
                   "/fake-mv' \"$@\"\n",
               0755);
    ASSERT_EQ(::chown(apps_.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(apps_.c_str(), 0755), 0);
    InstallOptions o = options();
    o.elevation_program = root_ + "/elevate";
    shell::Result<void> r;
    {
        WithoutOverrides plain_user;
        ASSERT_TRUE(plain_user.ok());
        r = install_archive(make_tar_gz(bundle_entries("top", "new")), o);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(read_file(counter), "x\nx\nx\n");  // out, in (fails), back (fails)
    const std::string prefix =
        "Failed to move the new app into place; the previous bundle could not be put back and stays at ";
    ASSERT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
    const std::string kept = r.error().substr(prefix.size());
    EXPECT_EQ(fs::path(kept).parent_path().parent_path(), fs::path(apps_));
    EXPECT_EQ(fs::path(kept).parent_path().filename().string().rfind(".Quorvale.app.old-", 0), 0u) << kept;
    EXPECT_EQ(read_file(kept + "/Contents/Resources/version.txt"), "old");
    // Nothing else is left: the new content is gone, the bundle's place empty.
    std::vector<std::string> names = apps_folder();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], fs::path(kept).parent_path().filename().string());
}

}  // namespace
