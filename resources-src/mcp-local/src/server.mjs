// The local MCP server that AI applications start over stdio. It gives
// read-only access to the user's Quorvale projects: the active project and the
// recent ones from ~/.quorvale/state.json, and the files of the active project.
// It never writes anything and never reads outside the active project's folder.
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import * as z from "zod";

import { constants as fsc } from "node:fs";
import fs from "node:fs/promises";
import os from "node:os";
import path from "node:path";

const VERSION = "1.0.0";
const MAX_READ_BYTES = 256 * 1024;
const MAX_STATE_BYTES = 4 * 1024 * 1024;
// Files are opened only after a status check found a regular file, and then
// so that the open itself cannot wait: a FIFO or a device swapped in between
// opens at once (or fails) and is refused by the descriptor's own status. An
// open that waited would hold one of libuv's few threads, and with them every
// later call.
const OPEN_FLAGS = fsc.O_RDONLY | fsc.O_NONBLOCK | fsc.O_NOFOLLOW | fsc.O_NOCTTY;
const MAX_LIST_ENTRIES = 2000;
const MAX_LIST_DEPTH = 8;
// Folders that are large and of no use to read through.
const SKIPPED_DIRS = new Set([".git", "node_modules", ".next", "dist", "build", ".cache"]);

function statePath() {
  return path.join(os.homedir(), ".quorvale", "state.json");
}

// The state file, or an empty state when it is missing or unreadable: the
// desktop application may not have written it yet.
async function readState() {
  let text;
  try {
    const data = await readRegularFile(statePath(), MAX_STATE_BYTES);
    if (!data || data.size > MAX_STATE_BYTES) return { currentProjectPath: null, recents: [] };
    text = data.bytes.toString("utf8");
  } catch {
    return { currentProjectPath: null, recents: [] };
  }
  try {
    const s = JSON.parse(text);
    const recents = Array.isArray(s?.recents)
      ? s.recents
          .filter((r) => r && typeof r.path === "string")
          .map((r) => ({
            name: typeof r.name === "string" ? r.name : path.basename(r.path),
            openedAt: typeof r.openedAt === "string" ? r.openedAt : null,
            path: r.path,
          }))
      : [];
    const current = typeof s?.currentProjectPath === "string" && s.currentProjectPath !== "" ? s.currentProjectPath : null;
    return { currentProjectPath: current, recents };
  } catch {
    return { currentProjectPath: null, recents: [] };
  }
}

// Up to `limit` bytes of the regular file at `file` with its size, or null
// when the entry is anything else (a FIFO, a device, a socket, a folder). The
// status is checked before the open and again on the open descriptor.
async function readRegularFile(file, limit) {
  const before = await fs.stat(file);
  if (!before.isFile()) return null;
  const handle = await fs.open(file, OPEN_FLAGS);
  try {
    const st = await handle.stat();
    if (!st.isFile() || st.ino !== before.ino || st.dev !== before.dev) return null;
    const size = Math.min(st.size, limit);
    const buf = Buffer.alloc(size);
    const { bytesRead } = await handle.read(buf, 0, size, 0);
    return { bytes: buf.subarray(0, bytesRead), size: st.size };
  } finally {
    await handle.close();
  }
}

function text(value) {
  return { content: [{ type: "text", text: typeof value === "string" ? value : JSON.stringify(value, null, 2) }] };
}

function failure(message) {
  return { content: [{ type: "text", text: message }], isError: true };
}

// The active project's folder with every symbolic link resolved, or an error text.
async function projectRoot() {
  const { currentProjectPath } = await readState();
  if (!currentProjectPath) return { error: "No active project. Open a project in Quorvale first." };
  try {
    const root = await fs.realpath(currentProjectPath);
    const st = await fs.stat(root);
    if (!st.isDirectory()) return { error: `The active project is not a folder: ${currentProjectPath}` };
    return { root };
  } catch (e) {
    return { error: `The active project's folder cannot be opened: ${currentProjectPath} (${e.code ?? e.message})` };
  }
}

function inside(root, p) {
  return p === root || p.startsWith(root.endsWith(path.sep) ? root : root + path.sep);
}

// Resolves a path relative to the project root. The real path (links resolved)
// must stay inside the root, so neither "../" nor a symbolic link leads out.
async function resolveInside(root, relative) {
  if (typeof relative !== "string" || relative.includes("\0")) return { error: "Invalid path." };
  if (path.isAbsolute(relative)) return { error: "Give the path relative to the project folder." };
  const joined = path.resolve(root, relative);
  if (!inside(root, joined)) return { error: `Path is outside the project: ${relative}` };
  let real;
  try {
    real = await fs.realpath(joined);
  } catch (e) {
    return { error: e.code === "ENOENT" ? `No such file in the project: ${relative}` : `Cannot open ${relative} (${e.code ?? e.message})` };
  }
  if (!inside(root, real)) return { error: `Path leads outside the project: ${relative}` };
  return { real };
}

async function listFiles(root, start) {
  const entries = [];
  let truncated = false;
  async function walk(dir, depth) {
    let items;
    try {
      items = await fs.readdir(dir, { withFileTypes: true });
    } catch {
      return;
    }
    items.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    for (const item of items) {
      if (entries.length >= MAX_LIST_ENTRIES) {
        truncated = true;
        return;
      }
      const full = path.join(dir, item.name);
      const rel = path.relative(root, full);
      if (item.isDirectory()) {
        if (SKIPPED_DIRS.has(item.name)) {
          entries.push({ path: rel, type: "folder", skipped: true });
          continue;
        }
        entries.push({ path: rel, type: "folder" });
        if (depth < MAX_LIST_DEPTH) await walk(full, depth + 1);
        else truncated = true;
      } else if (item.isSymbolicLink()) {
        // Links are listed but never followed while walking.
        entries.push({ path: rel, type: "link" });
      } else if (item.isFile()) {
        let size = null;
        try {
          size = (await fs.lstat(full)).size;
        } catch {}
        entries.push({ path: rel, type: "file", size });
      }
    }
  }
  await walk(start, 0);
  return { entries, truncated };
}

const server = new McpServer({ name: "quorvale", version: VERSION });

server.registerTool(
  "get_active_project",
  {
    title: "Active Quorvale project",
    description: "The project that is open in Quorvale Desktop: its name and folder.",
    annotations: { readOnlyHint: true, openWorldHint: false },
  },
  async () => {
    const { currentProjectPath, recents } = await readState();
    if (!currentProjectPath) return text({ activeProject: null });
    const known = recents.find((r) => r.path === currentProjectPath);
    return text({ activeProject: { name: known?.name ?? path.basename(currentProjectPath), path: currentProjectPath } });
  },
);

server.registerTool(
  "list_recent_projects",
  {
    title: "Recent Quorvale projects",
    description: "The projects opened recently in Quorvale Desktop, newest first.",
    annotations: { readOnlyHint: true, openWorldHint: false },
  },
  async () => {
    const { currentProjectPath, recents } = await readState();
    return text({ currentProjectPath, recents });
  },
);

server.registerTool(
  "list_project_files",
  {
    title: "List project files",
    description:
      "Lists the files and folders of the active project (or of one of its sub-folders), recursively. " +
      `At most ${MAX_LIST_ENTRIES} entries; .git, node_modules and build output folders are not entered.`,
    inputSchema: { folder: z.string().optional().describe("Sub-folder, relative to the project folder; the whole project when absent") },
    annotations: { readOnlyHint: true, openWorldHint: false },
  },
  async ({ folder }) => {
    const p = await projectRoot();
    if (p.error) return failure(p.error);
    let start = p.root;
    if (folder && folder !== "" && folder !== ".") {
      const r = await resolveInside(p.root, folder);
      if (r.error) return failure(r.error);
      start = r.real;
    }
    const st = await fs.stat(start).catch(() => null);
    if (!st?.isDirectory()) return failure(`Not a folder: ${folder}`);
    const { entries, truncated } = await listFiles(p.root, start);
    return text({ project: p.root, entries, truncated });
  },
);

server.registerTool(
  "read_project_file",
  {
    title: "Read a project file",
    description: `Reads one text file of the active project, given by its path relative to the project folder (at most ${MAX_READ_BYTES} bytes).`,
    inputSchema: { path: z.string().describe("File path relative to the project folder") },
    annotations: { readOnlyHint: true, openWorldHint: false },
  },
  async ({ path: relative }) => {
    const p = await projectRoot();
    if (p.error) return failure(p.error);
    const r = await resolveInside(p.root, relative);
    if (r.error) return failure(r.error);
    try {
      const file = await readRegularFile(r.real, MAX_READ_BYTES);
      if (!file) return failure(`Not a file: ${relative}`);
      const data = file.bytes;
      if (data.includes(0)) return failure(`Not a text file: ${relative}`);
      const note = file.size > MAX_READ_BYTES ? `\n\n[truncated: the file has ${file.size} bytes, ${MAX_READ_BYTES} shown]` : "";
      return text(data.toString("utf8") + note);
    } catch (e) {
      return failure(`Cannot read ${relative} (${e.code ?? e.message})`);
    }
  },
);

server.connect(new StdioServerTransport()).catch((e) => {
  process.stderr.write(`quorvale mcp server: ${e?.message ?? e}\n`);
  process.exit(1);
});
