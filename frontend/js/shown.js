// The start as the player sees it: the boot overlay is in the markup, so the
// page's very first frame shows it. Once that frame is out, the shell hears
// of it (its log's "page shown" what=overlay). A classic script that runs as
// soon as the markup is read, before the modules have loaded.
(() => {
  const w = window.velmoWindow;
  const boot = document.getElementById('boot');
  if (!w || typeof w.shown !== 'function' || !boot || boot.hidden) return;
  requestAnimationFrame(() => setTimeout(() => {
    try {
      Promise.resolve(w.shown('overlay')).catch(() => {});
    } catch {
      // nothing to tell
    }
  }, 0));
})();
