// "Connect AI apps": writes the local MCP server into the configuration of
// each installed AI application and shows what happened. Every text from the
// command is shown with textContent, never as markup.
(function () {
  'use strict';
  const main = document.getElementById('features');
  if (!main) return;
  const shell = window.qvShell;

  const el = (tag, props, ...children) => {
    const node = document.createElement(tag);
    Object.assign(node, props || {});
    for (const c of children) node.append(c);
    return node;
  };

  const button = el('button', { type: 'button', textContent: 'Connect AI apps' });
  const status = el('p', { className: 'mcp-status' });
  const list = el('ul', { className: 'mcp-clients' });
  const check = el('p', { className: 'mcp-verification' });
  const note = el('p', { className: 'mcp-note' });
  note.style.color = 'var(--muted)';
  const section = el('section', { id: 'mcp' },
    el('h2', { textContent: 'Connect AI apps' }),
    el('p', { textContent: 'Adds the Quorvale MCP server to Claude Desktop, Claude Code and Cursor, where they are installed.' }),
    button, status, list, check, note);
  main.append(section);

  if (!shell || typeof shell.invoke !== 'function') {
    button.disabled = true;
    status.textContent = 'Available in the desktop application.';
    return;
  }

  function clientLine(r) {
    const name = String(r.client);
    if (!r.installed) return `${name}: not installed`;
    if (r.written) return `${name}: connected (${r.path})`;
    return `${name}: failed: ${r.error}`;
  }

  function show(result) {
    list.replaceChildren(...(result.servers || []).map((r) => el('li', { textContent: clientLine(r) })));
    status.textContent = result.anyWritten
      ? `Connection "${result.serverName}" written.`
      : 'No AI application was updated.';
    const v = result.verification || {};
    check.textContent = v.ok
      ? `Server check passed: ${v.toolCount} tools.`
      : `Server check failed: ${v.error}`;
    note.textContent = result.note || '';
  }

  button.addEventListener('click', async () => {
    button.disabled = true;
    status.textContent = 'Connecting…';
    list.replaceChildren();
    check.textContent = '';
    note.textContent = '';
    try {
      show(await shell.invoke('configure_mcp'));
    } catch (e) {
      status.textContent = typeof e === 'string' ? e : String(e && e.message ? e.message : e);
    } finally {
      button.disabled = false;
    }
  });
})();
