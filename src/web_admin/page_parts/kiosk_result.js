  // A finished ticket's result screen and its reprint.
  // ---- result screen ----
  function openResult(num) {
    const t = State.tickets.find((x) => x.ticket === num);
    if (!t || !text(t.image_url)) return;
    showOverlay('resultOverlay');
    State.resultShown += 1;
    State.resultUrl = t.image_url;
    $('reprintError').textContent = '';
    $('reprintError').classList.remove('show');
    const title = $('resultTitle');
    title.replaceChildren('대기번호 ', el('span', 'lbl', labelOf(t)), ' 결과');
    $('resultImage').src = t.image_url;
    const btn = $('reprintBtn');
    btn.disabled = false;
    btn.textContent = '🖨 다시 인쇄';
  }
  $('resultClose').addEventListener('click', closeAll);
  // The reprint says what became of it: sent, then closed 1200 ms later; or
  // the server's refusal in red, which stays until "닫기" or 10 s.
  $('reprintBtn').addEventListener('click', async () => {
    const btn = $('reprintBtn');
    const error = $('reprintError');
    const shown = State.resultShown;
    clearStep();
    btn.disabled = true;
    btn.textContent = '인쇄 전송 중...';
    error.classList.remove('show');
    let failure = null;
    try {
      const res = await fetch('/api/kiosk/reprint', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ image_url: State.resultUrl }),
      });
      const reply = await res.json();
      if (!reply || reply.ok !== true) failure = text(reply && reply.error) || '인쇄 실패';
    } catch (e) {
      failure = '인쇄 실패';
    }
    // The screen was closed, or shows another result, meanwhile.
    if (shown !== State.resultShown || !$('resultOverlay').classList.contains('show')) return;
    if (!failure) {
      btn.textContent = '인쇄 전송됨 ✓';
      startStep(REPRINT_CLOSE_MS, closeAll);
      return;
    }
    error.textContent = failure;
    error.classList.add('show');
    btn.disabled = false;
    btn.textContent = '🖨 다시 인쇄';
    startStep(REPRINT_ERROR_MS, closeAll);
  });
