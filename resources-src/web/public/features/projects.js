// "Projects": open a folder, create a project folder with a README, reopen a
// recent project, and open the cloud web application in its own window.
// The recent list is the page's own record of the projects it activated in
// this session. Texts from the commands are shown with textContent only.
(function () {
  'use strict';
  const main = document.getElementById('features');
  if (!main) return;
  const shell = window.qvShell;

  const CLOUD_URL = 'https://app.quorvale.example/';
  const CLOUD_TITLE = 'Quorvale Cloud';
  const MAX_RECENTS = 20;

  const el = (tag, props, ...children) => {
    const node = document.createElement(tag);
    Object.assign(node, props || {});
    for (const c of children) node.append(c);
    return node;
  };
  const errorText = (e) => (typeof e === 'string' ? e : String(e && e.message ? e.message : e));

  const openButton = el('button', { type: 'button', id: 'projects-open', textContent: 'Open folder…' });
  const newButton = el('button', { type: 'button', id: 'projects-new', textContent: 'New project…' });
  const cloudButton = el('button', { type: 'button', id: 'projects-cloud', textContent: 'Open cloud window' });
  const parentInput = el('input', { type: 'text', id: 'projects-parent', placeholder: 'Parent folder, e.g. /home/me/Projects' });
  const nameInput = el('input', { type: 'text', id: 'projects-name', placeholder: 'Project name' });
  const createButton = el('button', { type: 'submit', id: 'projects-create', textContent: 'Create' });
  const form = el('form', { id: 'projects-new-form', hidden: true }, parentInput, ' ', nameInput, ' ', createButton);
  const current = el('p', { id: 'projects-current' });
  const status = el('p', { id: 'projects-status', role: 'status' });
  const recentList = el('ul', { id: 'projects-recents' });
  current.style.color = 'var(--muted)';

  const section = el('section', { id: 'projects' },
    el('h2', { textContent: 'Projects' }),
    el('p', {}, openButton, ' ', newButton, ' ', cloudButton),
    form, current, status,
    el('h3', { textContent: 'Recent projects' }), recentList);
  main.append(section);

  if (!shell || typeof shell.invoke !== 'function') {
    for (const b of [openButton, newButton, cloudButton, createButton]) b.disabled = true;
    status.textContent = 'Available in the desktop application.';
    return;
  }

  const recents = [];

  function renderRecents() {
    recentList.replaceChildren(...recents.map((path) => {
      const link = el('button', { type: 'button', className: 'projects-recent', textContent: path });
      link.addEventListener('click', () => run(() => activate(path)));
      return el('li', {}, link);
    }));
  }

  async function activate(path) {
    await shell.invoke('set_active_project', { path });
    const at = recents.indexOf(path);
    if (at >= 0) recents.splice(at, 1);
    recents.unshift(path);
    recents.length = Math.min(recents.length, MAX_RECENTS);
    renderRecents();
    current.textContent = `Active project: ${path}`;
  }

  // One command flow at a time per button press; failures show as text.
  async function run(flow) {
    status.textContent = '';
    try {
      await flow();
    } catch (e) {
      status.textContent = errorText(e);
    }
  }

  openButton.addEventListener('click', () => run(async () => {
    const path = await shell.invoke('open_folder');
    if (path === null || path === undefined) {
      status.textContent = 'No folder chosen.';
      return;
    }
    await activate(path);
  }));

  newButton.addEventListener('click', () => {
    form.hidden = !form.hidden;
    if (!form.hidden) (parentInput.value ? nameInput : parentInput).focus();
  });

  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    run(async () => {
      const name = nameInput.value;
      const path = await shell.invoke('create_project_dir', {
        parent: parentInput.value,
        name,
        templateFiles: [{ relativePath: 'README.md', content: `# ${name.trim()}\n` }],
      });
      status.textContent = `Created ${path}`;
      nameInput.value = '';
      await activate(path);
    });
  });

  cloudButton.addEventListener('click', () => run(async () => {
    await shell.invoke('open_cloud_window', { url: CLOUD_URL, title: CLOUD_TITLE });
  }));
})();
