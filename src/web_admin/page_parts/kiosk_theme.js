  // The dark or light theme, kept in the browser across visits.
  // ---- theme ----
  function applyTheme(theme) {
    document.documentElement.classList.toggle('light', theme === 'light');
    $('themeBtn').textContent = theme === 'light' ? '🌕' : '🌙';
  }
  function restoreTheme() { applyTheme(readStore('kiosk_theme') === 'light' ? 'light' : 'dark'); }
  $('themeBtn').addEventListener('click', () => {
    const next = document.documentElement.classList.contains('light') ? 'dark' : 'light';
    applyTheme(next);
    writeStore('kiosk_theme', next);
  });
