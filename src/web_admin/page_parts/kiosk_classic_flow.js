  // The classic flow: confirm the photo, pick a style, upload, show the ticket.
  // ---- classic flow ----
  function openConfirm() {
    showOverlay('confirmOverlay');
    $('confirmPhoto').src = State.photoData;
    const next = State.multiStyleMode ? 'AI 생성 시작' : '스타일 선택';
    startStep(CONFIRM_TIMEOUT_MS, confirmNext, (secs) => {
      $('confirmCountdown').textContent = secs + '초 후 자동으로 ' + next + '합니다';
    });
  }
  function confirmNext() {
    if (State.multiStyleMode) submitClassic(); else openStyleScreen();
  }
  $('confirmNext').addEventListener('click', confirmNext);
  $('confirmRetake').addEventListener('click', () => {
    closeAll();
    State.photoData = null;
    State.photoBlob = null;
  });

  function renderPicks() {
    const grid = $('pickGrid');
    grid.replaceChildren(...State.styles.map((s) => {
      const card = el('button', 'pick' + (State.pickedStyle === s ? ' picked' : ''));
      card.type = 'button';
      card.append(el('span', 'emoji', styleEmoji(s)), el('span', '', styleName(s)));
      card.addEventListener('click', () => {
        State.pickedStyle = s;
        $('makeBtn').disabled = false;
        renderPicks();
      });
      return card;
    }));
  }
  async function openStyleScreen() {
    showOverlay('styleOverlay');
    $('stylePhoto').src = State.photoData;
    State.pickedStyle = null;
    $('makeBtn').disabled = true;
    startStep(STYLE_TIMEOUT_MS, () => {
      if (!State.pickedStyle && State.styles.length) State.pickedStyle = State.styles[0];
      submitClassic();
    }, (secs) => {
      $('styleCountdown').textContent = '스타일 미선택 시 ' + secs + '초 후 기본 스타일로 진행됩니다';
    });
    renderPicks();
    if (!State.styles.length) {
      try {
        const list = await getJson('/api/kiosk/styles');
        if (Array.isArray(list)) State.styles = list;
      } catch (e) { /* ignored */ }
      renderPicks();
    }
  }
  $('makeBtn').addEventListener('click', () => { if (State.pickedStyle) submitClassic(); });

  async function submitClassic() {
    closeAll();
    if (!State.photoBlob) return;
    const style = State.multiStyleMode ? null : formStyle(State.pickedStyle || State.styles[0]);
    let reply;
    try {
      reply = await postCapture(captureForm(style));
    } catch (e) {
      alert('요청 실패: ' + ((e && e.message) || String(e)));
      return;
    }
    if (!reply || reply.ok !== true) {
      alert(failureText(reply));
      return;
    }
    keepTicket(reply);
    printNumberCard();
    openTicket(Number(reply.waiting) || 0);
  }

  function openTicket(waiting) {
    showOverlay('ticketOverlay');
    $('ticketLabel').textContent = State.ticketLabel || '---';
    $('ticketWait').textContent = waiting > 0 ? '앞에 ' + waiting + '명 대기 중' : '곧 시작됩니다!';
    const withQr = State.multiStyle && State.sessionUrl !== '';
    $('ticketInfo').textContent = withQr ? '🎨 ' + State.styleCount + '가지 스타일 동시 생성 중' : '🖨 번호표를 받으세요';
    $('ticketQrArea').classList.toggle('show', withQr);
    $('ticketQr').replaceChildren();
    if (withQr && qrDraw) {
      try { qrDraw($('ticketQr'), State.sessionUrl, 200, 200, 'M'); } catch (e) { /* ignored */ }
    }
    const bar = $('ticketBar');
    bar.classList.remove('run');
    void bar.offsetWidth;  // restarts the animation
    bar.classList.add('run');
    startStep(TICKET_TIMEOUT_MS, closeAll);
  }
