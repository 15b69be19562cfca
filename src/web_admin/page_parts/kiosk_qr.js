  // The QR drawer, only when the library passed its integrity check and ran.
  const qrDraw = typeof window.qrcode === 'function' ? makeQrDrawer(window.qrcode) : null;

  function makeQrDrawer(lib) {
    if (lib.stringToBytesFuncs && lib.stringToBytesFuncs['UTF-8']) lib.stringToBytes = lib.stringToBytesFuncs['UTF-8'];
    return function (el, text, width, height, level) {
      const qr = lib(0, level);
      qr.addData(text);
      qr.make();
      const n = qr.getModuleCount();
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      const ctx = canvas.getContext('2d');
      ctx.fillStyle = '#fff';
      ctx.fillRect(0, 0, width, height);
      ctx.fillStyle = '#000';
      // Whole-pixel module edges, so no seams show between modules.
      for (let r = 0; r < n; r++) {
        const y0 = Math.round((r * height) / n), y1 = Math.round(((r + 1) * height) / n);
        for (let c = 0; c < n; c++) {
          if (!qr.isDark(r, c)) continue;
          const x0 = Math.round((c * width) / n), x1 = Math.round(((c + 1) * width) / n);
          ctx.fillRect(x0, y0, x1 - x0, y1 - y0);
        }
      }
      el.replaceChildren(canvas);
    };
  }
