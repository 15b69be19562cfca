  // The shutter, the capture, and the upload both flows send.
  // ---- shutter and capture ----
  function showCountdown(value) {
    $('countdown').textContent = value;
    $('countdown').classList.toggle('show', value !== '');
  }
  $('shutter').addEventListener('click', () => {
    clearStep();
    if (State.countdownTimer) return;
    if (!State.countdown) { capture(); return; }
    showCountdown('2');
    State.countdownTimer = setTimeout(() => {
      showCountdown('1');
      State.countdownTimer = setTimeout(() => {
        showCountdown('📸');
        State.countdownTimer = setTimeout(() => {
          State.countdownTimer = null;
          showCountdown('');
          capture();
        }, 300);
      }, 1000);
    }, 1000);
  });

  async function capture() {
    const w = video.videoWidth || 1280;
    const h = video.videoHeight || 720;
    const frame = document.createElement('canvas');
    frame.width = w;
    frame.height = h;
    const fctx = frame.getContext('2d');
    fctx.translate(w, 0);
    fctx.scale(-1, 1);
    fctx.drawImage(video, 0, 0, w, h);
    const side = Math.min(w, h);
    const out = document.createElement('canvas');
    out.width = CAPTURE_SIZE;
    out.height = CAPTURE_SIZE;
    out.getContext('2d').drawImage(frame, (w - side) / 2, (h - side) / 2, side, side, 0, 0, CAPTURE_SIZE, CAPTURE_SIZE);
    State.photoData = out.toDataURL('image/jpeg', 0.75);
    State.photoBlob = await new Promise((resolve) => out.toBlob(resolve, 'image/jpeg', 0.75));
    if (State.fast) showStill(); else openConfirm();
  }

  // An answer outside 2xx (503 while the server cannot read its settings)
  // is a failure with its status, nothing reserved.
  async function postCapture(form) {
    const res = await fetch('/api/kiosk/capture', { method: 'POST', body: form });
    if (!res.ok) throw new Error('HTTP ' + res.status);
    return res.json();
  }
  function captureForm(style) {
    const form = new FormData();
    form.append('image', State.photoBlob, 'capture.jpg');
    if (style) {
      form.append('style_id', style.id);
      form.append('style_name', style.name);
    }
    return form;
  }
  // Keeps what a successful capture reply says about the ticket.
  function keepTicket(reply) {
    State.ticketNum = Number(reply.ticket) || 0;
    State.ticketLabel = text(reply.ticket_label) || pad3(State.ticketNum);
    State.sessionUrl = text(reply.session_url) || '';
    State.multiStyle = reply.multi_style === true;
    State.styleCount = Number(reply.style_count) || 1;
  }
  function failureText(reply) { return '요청 실패: ' + (reply && reply.error !== undefined ? String(reply.error) : ''); }
