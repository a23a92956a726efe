// Shows the application's name and version beside the title, when the page
// runs inside the desktop application.
(function () {
  'use strict';
  const shell = window.qvShell;
  const el = document.getElementById('app-version');
  if (!shell || typeof shell.invoke !== 'function' || !el) return;
  Promise.all([shell.invoke('plugin:app|name'), shell.invoke('plugin:app|version')])
    .then(([name, version]) => { el.textContent = `${name} ${version}`; })
    .catch(() => {});
})();
