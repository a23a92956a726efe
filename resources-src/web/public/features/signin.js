// "Cloud sign-in": signs in through the browser and the deep link, shows
// whether this installation is signed in, and signs out. The token itself is
// never shown: the page only learns whether one is stored.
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
  const text = (e) => (typeof e === 'string' ? e : String(e && e.message ? e.message : e));

  const state = el('p', { className: 'signin-state', textContent: 'Checking sign-in…' });
  const signIn = el('button', { type: 'button', textContent: 'Sign in' });
  const signOut = el('button', { type: 'button', textContent: 'Sign out' });
  const status = el('p', { className: 'signin-status' });
  status.style.color = 'var(--muted)';
  const buttons = el('div', { className: 'signin-buttons' }, signIn, ' ', signOut);
  main.append(el('section', { id: 'signin' },
    el('h2', { textContent: 'Cloud sign-in' }), state, buttons, status));

  if (!shell || typeof shell.invoke !== 'function') {
    signIn.disabled = signOut.disabled = true;
    state.textContent = 'Available in the desktop application.';
    return;
  }

  async function refresh() {
    try {
      const token = await shell.invoke('get_signin_token');
      const signedIn = typeof token === 'string';
      state.textContent = signedIn ? 'Signed in.' : 'Not signed in.';
      signIn.hidden = signedIn;
      signOut.hidden = !signedIn;
    } catch (e) {
      state.textContent = `Sign-in state unknown: ${text(e)}`;
      signIn.hidden = signOut.hidden = false;
    }
  }

  signIn.addEventListener('click', async () => {
    signIn.disabled = true;
    try {
      await shell.invoke('sign_in_open_browser');
      status.textContent = 'Finish signing in in your browser.';
    } catch (e) {
      status.textContent = text(e);
    } finally {
      signIn.disabled = false;
    }
  });

  signOut.addEventListener('click', async () => {
    signOut.disabled = true;
    try {
      await shell.invoke('clear_signin_token');
      status.textContent = 'Signed out.';
    } catch (e) {
      status.textContent = text(e);
    } finally {
      signOut.disabled = false;
      refresh();
    }
  });

  if (typeof shell.listen === 'function') {
    shell.listen('qv:signin-token-stored', () => {
      status.textContent = '';
      refresh();
    }).catch(() => {});
  }
  refresh();
})();
