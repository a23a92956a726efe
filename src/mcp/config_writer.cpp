/*
 * Merges this application's server entry into the MCP configuration file of another AI application
 * and writes the result back in place. write_mcp_server_entry reads the file through read_file,
 * parses it with parse_config_json, and sets the entry under "mcpServers" while leaving every
 * other member alone. It then writes the formatted document to a temporary file beside the target
 * and renames that file over it. build_targets lists the paths under the home folder where each
 * application keeps that file.
 */
#include "mcp/config_writer.h"

#include "mcp/config_json.h"
#include "shell/base/file_io.h"
#include "shell/base/utf8.h"
#include "shell/process/child.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::mcp {

namespace {

namespace fs = std::filesystem;

// Paths are turned into UTF-8 text only where they go into error messages. Every file operation
// uses the bytes as they are.
std::string text_of(const std::string& path) { return shell::utf8_lossy(path); }

struct FileText {
    bool missing = false;
    std::string bytes;
    // Holds only the permission bits and stays 0 when fstat fails.
    mode_t mode = 0;
};

// The whole file; `missing` when nothing is there (a dangling link included).
shell::Result<FileText> read_file(const std::string& path) {
    FileText f;
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
    // keeps a terminal device from becoming the controlling terminal.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT) {
            f.missing = true;
            return f;
        }
        return shell::err("read " + text_of(path) + ": " + shell::os_error_text(e));
    }
    shell::Fd owned(fd);
    // A FIFO or a device at an application's configuration path must not
    // hold this command: it is refused unread, and the file left as it is.
    if (auto r = shell::ensure_file_or_folder(fd); !r) return shell::err("read " + text_of(path) + ": " + r.error());
    struct stat st;
    if (::fstat(fd, &st) == 0) f.mode = st.st_mode & 0777;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read cut short by a signal is retried, and any other read error ends the command.
            if (errno == EINTR) continue;
            return shell::err("read " + text_of(path) + ": " + shell::os_error_text(errno));
        }
        if (n == 0) break;
        f.bytes.append(buf, static_cast<size_t>(n));
    }
    // Invalid UTF-8 is refused before parsing, because is_blank_text and position_text decode the
    // text on the assumption that it is valid.
    if (!shell::is_valid_utf8(f.bytes)) return shell::err("read " + text_of(path) + ": stream did not contain valid UTF-8");
    return f;
}

// A rewritten file keeps its old permissions: configuration files can hold
// API keys, and the user may have restricted who reads them.
shell::Result<void> write_tmp(const std::string& path, const std::string& bytes, std::optional<mode_t> mode) {
    return shell::write_new_file(path, bytes, mode.value_or(0666), true, mode.has_value());
}

}  // namespace

// Each entry pairs a folder with the path of the configuration file. Claude Code's file sits in
// the home folder next to its folder, while the other two sit inside theirs.
std::vector<Target> build_targets(const std::string& home) {
    fs::path h(home);
    return {
        {"Claude Desktop", (h / "Library/Application Support/Claude").string(),
         (h / "Library/Application Support/Claude/claude_desktop_config.json").string(), false},
        {"Claude Code", (h / ".claude").string(), (h / ".claude.json").string(), true},
        {"Cursor", (h / ".cursor").string(), (h / ".cursor/mcp.json").string(), false},
    };
}

std::string temporary_path_for(const std::string& config_path) {
    // For example, ".cursor/mcp.json" becomes ".cursor/mcp.json.qvtmp". The temporary file stays
    // in the same folder, so the rename below never crosses filesystems.
    return fs::path(config_path).replace_extension("json.qvtmp").string();
}

shell::Result<void> write_mcp_server_entry(const std::string& config_path, const shell::Json& entry) {
    const std::string path_text = text_of(config_path);

    auto file = read_file(config_path);
    if (!file) return shell::err(file.error());

    shell::Json doc = shell::Json::object();
    // A missing file and a file holding only white space both start from an empty object. Any
    // other content has to parse and has to be an object, otherwise the file is left untouched.
    if (!file->missing && !mcp::is_blank_text(file->bytes)) {
        auto parsed = mcp::parse_config_json(file->bytes);
        if (!parsed) return shell::err(path_text + " is not valid JSON: " + parsed.error());
        if (!parsed->is_object()) return shell::err(path_text + " top-level isn't a JSON object");
        doc = std::move(*parsed);
    }

    // A "mcpServers" key that exists with a null or any other non-object value is not replaced.
    // The command fails instead.
    if (!doc.contains("mcpServers")) doc["mcpServers"] = shell::Json::object();
    shell::Json& servers = doc["mcpServers"];
    if (!servers.is_object()) return shell::err(path_text + ": `mcpServers` isn't an object");
    servers["quorvale"] = entry;
    // Any "quorvale-local" entry is removed in the same write that sets "quorvale".
    servers.erase("quorvale-local");

    fs::path folder = fs::path(config_path).parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return shell::err("create folder " + text_of(folder.string()) + ": " + shell::os_error_text(ec.value()));
    }

    const std::string tmp = temporary_path_for(config_path);
    auto bytes = mcp::format_config_json(doc);
    if (!bytes) return shell::err("serialize " + path_text + ": " + bytes.error());

    std::optional<mode_t> mode;
    // A file that did not exist gets no mode, so write_tmp falls back to 0666.
    if (!file->missing) mode = file->mode;
    if (auto w = write_tmp(tmp, *bytes, mode); !w) return shell::err("write " + text_of(tmp) + ": " + w.error());

    // rename replaces the target in one step, so a reader sees either the whole old file or the
    // whole new one. If the rename fails, the temporary file is left behind and the original stays
    // as it was.
    if (::rename(tmp.c_str(), config_path.c_str()) != 0)
        return shell::err("rename " + text_of(tmp) + " \xE2\x86\x92 " + path_text + ": " + shell::os_error_text(errno));
    // Syncing the folder makes the rename itself durable, not only the contents of the file.
    shell::sync_dir(folder.empty() ? "." : folder.string());
    return {};
}

}  // namespace qv::mcp
