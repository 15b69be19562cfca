  // The live camera view, its zoom and the countdown switch.
  // ---- camera ----
  const video = $('video');
  async function startCamera() {
    try {
      const stream = await navigator.mediaDevices.getUserMedia({
        video: { width: { ideal: 1920 }, height: { ideal: 1920 }, frameRate: { ideal: 30 } },
      });
      video.srcObject = stream;
    } catch (e) {
      $('hint').textContent = '카메라 연결 실패: ' + ((e && e.message) || String(e));
    }
  }
  for (const btn of document.querySelectorAll('.zoom')) {
    btn.addEventListener('click', () => {
      State.zoom = Number(btn.dataset.zoom);
      video.style.transform = State.zoom === 1 ? '' : 'scale(' + State.zoom + ')';
      for (const b of document.querySelectorAll('.zoom')) b.classList.toggle('active', b === btn);
    });
  }
  $('countdownBtn').addEventListener('click', () => {
    State.countdown = !State.countdown;
    $('countdownBtn').textContent = State.countdown ? '⏱ 카운트다운 ON' : '⚡ 즉시 촬영';
    $('countdownBtn').classList.toggle('off', !State.countdown);
  });
