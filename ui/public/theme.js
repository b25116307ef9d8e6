// First-frame colour, decided before the first paint and before the stylesheet arrives.
// A classic script (not a module, not deferred) so it runs while the head is parsed.
(function () {
  try {
    var stored = window.localStorage.getItem('moxel.theme');
    var dark = stored ? stored === 'dark' : window.matchMedia('(prefers-color-scheme: dark)').matches;
    if (dark) document.documentElement.classList.add('dark');
  } catch (e) {
    // Without local storage the first frame stays white.
  }
})();
