  // The fast flow: the photo stays in the camera's place and is printed with one tap.
  // ---- fast flow ----
  function showStill() {
    // A new photo may be printed once; the button stays off after a
    // success until the live view is back.
    $('printBtn').disabled = false;
    $('still').src = State.photoData;
    $('still').classList.add('show');
    $('shutter').classList.add('hidden');
    $('queueArea').classList.add('hidden');
    $('fastActions').classList.add('show');
  }
  function backToLive() {
    clearTimeout(State.fastTimer);
    State.fastTimer = null;
    $('still').classList.remove('show');
    $('still').removeAttribute('src');
    $('fastActions').classList.remove('show');
    $('queueArea').classList.remove('hidden');
    $('shutter').classList.remove('hidden');
    State.photoData = null;
    State.photoBlob = null;
  }
  $('retakeBtn').addEventListener('click', () => { backToLive(); $('toast').classList.remove('show'); });
  $('printBtn').addEventListener('click', async () => {
    if (!State.photoBlob) return;
    const btn = $('printBtn');
    btn.disabled = true;
    const form = captureForm(State.chosen.size === 0 ? formStyle(State.styles[0]) : null);
    if (State.chosen.size === 0) form.append('mode', 'fast');
    let reply;
    try {
      reply = await postCapture(form);
    } catch (e) {
      alert('요청 실패: ' + ((e && e.message) || String(e)));
      btn.disabled = false;
      return;
    }
    if (!reply || reply.ok !== true) {
      alert(failureText(reply));
      btn.disabled = false;
      return;
    }
    keepTicket(reply);
    printNumberCard();
    const waiting = Number(reply.waiting) || 0;
    $('toastTitle').textContent = '대기번호 ' + State.ticketLabel;
    $('toastSub').textContent = (waiting > 0 ? '앞에 ' + waiting + '명 대기' : '곧 시작됩니다') + ' · 다음 분 촬영하세요';
    $('toast').classList.add('show');
    clearTimeout(State.fastTimer);
    State.fastTimer = setTimeout(() => { backToLive(); $('toast').classList.remove('show'); }, FAST_RETURN_MS);
  });
