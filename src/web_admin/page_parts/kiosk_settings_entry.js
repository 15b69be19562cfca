  // The gear's long press into the settings, and no double-tap zoom.
  // ---- settings entry ----
  let pressTimer = null;
  const gear = $('gear');
  function cancelPress() { clearTimeout(pressTimer); pressTimer = null; }
  gear.addEventListener('pointerdown', () => {
    cancelPress();
    pressTimer = setTimeout(() => { location.href = '/admin/kiosk'; }, SETTINGS_PRESS_MS);
  });
  for (const ev of ['pointerup', 'pointerleave', 'pointercancel']) gear.addEventListener(ev, cancelPress);
  gear.addEventListener('contextmenu', (e) => e.preventDefault());

  // Double-tap zoom stays off on touch screens that ignore the viewport.
  document.addEventListener('dblclick', (e) => e.preventDefault());
