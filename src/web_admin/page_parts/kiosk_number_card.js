  // The number card: the ticket drawn on a canvas and sent to be printed.
  // ---- number card ----
  function fitFont(ctx, piece, size) {
    ctx.font = 'bold ' + size + 'px sans-serif';
    while (ctx.measureText(piece).width > 344 && size > 24) {
      size -= 4;
      ctx.font = 'bold ' + size + 'px sans-serif';
    }
  }
  async function printNumberCard() {
    try {
      const label = State.ticketLabel;
      const withQr = State.sessionUrl !== '' && qrDraw !== null;
      const height = withQr ? 560 : 330;
      const canvas = document.createElement('canvas');
      canvas.width = 384;
      canvas.height = height;
      const ctx = canvas.getContext('2d');
      ctx.fillStyle = '#fff';
      ctx.fillRect(0, 0, 384, height);
      ctx.strokeStyle = '#000';
      ctx.lineWidth = 4;
      ctx.strokeRect(6, 6, 372, height - 12);
      ctx.textAlign = 'center';
      ctx.fillStyle = '#000';
      ctx.font = 'bold 22px sans-serif';
      ctx.fillText('AI 캐리커처 대기번호', 192, 44);
      ctx.strokeStyle = '#888';
      ctx.lineWidth = 1;
      ctx.beginPath();
      ctx.moveTo(20, 56);
      ctx.lineTo(364, 56);
      ctx.stroke();
      const hyphen = label.indexOf('-');
      if (hyphen >= 0) {
        const head = label.slice(0, hyphen), tail = label.slice(hyphen + 1);
        fitFont(ctx, head, 56);
        ctx.fillStyle = '#444';
        ctx.fillText(head, 192, 116);
        fitFont(ctx, tail, 124);
        ctx.fillStyle = '#000';
        ctx.fillText(tail, 192, 252);
      } else {
        fitFont(ctx, label, 140);
        ctx.fillStyle = '#000';
        ctx.fillText(label, 192, 210);
      }
      ctx.font = '20px sans-serif';
      ctx.fillStyle = '#555';
      ctx.fillText('화면에서 번호를 확인하세요', 192, 296);
      ctx.fillText('LumiVista AI 캐리커처', 192, 320);
      if (withQr) {
        const holder = el('div', 'qrtemp');
        document.body.append(holder);
        try {
          qrDraw(holder, State.sessionUrl, 200, 200, 'M');
          await sleep(150);
          const drawing = holder.querySelector('canvas, img');
          if (drawing) ctx.drawImage(drawing, 92, 340, 200, 200);
        } finally {
          holder.remove();
        }
        ctx.font = '14px sans-serif';
        ctx.fillStyle = '#888';
        ctx.fillText('QR 스캔 → 다른 스타일 인화 요청', 192, 552);
      }
      const png = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
      const form = new FormData();
      form.append('image', png, 'ticket.png');
      // The local ticket number: a server label such as 0603-007 is no number.
      form.append('ticket_num', String(State.ticketNum));
      await fetch('/api/kiosk/ticket', { method: 'POST', body: form });
    } catch (e) { /* the card is best effort */ }
  }
