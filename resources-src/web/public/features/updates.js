// "Updates": checks the update feed and installs a newer release; the new
// version runs from the next start. Shows the command's answer as it is.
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

  const button = el('button', { type: 'button', textContent: 'Check for updates' });
  const status = el('p', { className: 'update-status' });
  const result = el('p', { className: 'update-result' });
  result.style.color = 'var(--muted)';
  main.append(el('section', { id: 'updates' },
    el('h2', { textContent: 'Updates' }), button, status, result));

  if (!shell || typeof shell.invoke !== 'function') {
    button.disabled = true;
    status.textContent = 'Available in the desktop application.';
    return;
  }

  button.addEventListener('click', async () => {
    button.disabled = true;
    status.textContent = 'Checking for updates…';
    result.textContent = '';
    try {
      const r = await shell.invoke('check_and_apply_update');
      if (r && r.status === 'installed') {
        status.textContent = `Version ${r.version} installed. It runs from the next start.`;
      } else {
        status.textContent = 'Quorvale is up to date.';
      }
      result.textContent = JSON.stringify(r);
    } catch (e) {
      status.textContent = typeof e === 'string' ? e : String(e && e.message ? e.message : e);
    } finally {
      button.disabled = false;
    }
  });
})();
