  // Which overlay is on display, and the timer that moves it on.
  // ---- step timer of the overlay on display ----
  function clearStep() {
    clearTimeout(State.stepTimer);
    clearInterval(State.stepTicker);
    State.stepTimer = null;
    State.stepTicker = null;
  }
  // Runs `done` after `ms`, writing the seconds left through `show` once a second.
  function startStep(ms, done, show) {
    let secs = Math.round(ms / 1000);
    if (show) {
      show(secs);
      State.stepTicker = setInterval(() => { secs = Math.max(0, secs - 1); show(secs); }, 1000);
    }
    State.stepTimer = setTimeout(() => { clearStep(); done(); }, ms);
  }
  const OVERLAYS = ['confirmOverlay', 'styleOverlay', 'ticketOverlay', 'resultOverlay'];
  function showOverlay(id) {
    clearStep();
    for (const o of OVERLAYS) $(o).classList.toggle('show', o === id);
  }
  function closeAll() {
    clearStep();
    for (const o of OVERLAYS) $(o).classList.remove('show');
  }
