  // The style panel: the cards, their tabs and the chosen set the server keeps.
  // ---- style panel ----
  function styleQrText(s) {
    const direct = text(s.qr_url);
    const address = direct || State.centralBase + '/kiosk/mobile/' + styleId(s) + '?d=' + encodeURIComponent(State.deviceId);
    return encodeURI(address);
  }
  function emojiTile(s) { return el('div', 'tile', styleEmoji(s)); }
  function styleCard(s) {
    const id = styleId(s);
    const card = el('button', 'scard' + (State.chosen.has(id) ? ' chosen' : ''));
    card.type = 'button';
    card.dataset.style = id;
    card.append(el('span', 'check', '✓'));
    const pics = el('div', 'pics');
    const thumb = text(s.thumbnail_url);
    if (thumb) {
      const img = el('img', 'thumb');
      img.alt = '';
      img.addEventListener('error', () => img.replaceWith(emojiTile(s)));
      img.src = thumb;
      pics.append(img);
    } else {
      pics.append(emojiTile(s));
    }
    const box = el('div', 'qrbox');
    if (qrDraw) {
      try { qrDraw(box, styleQrText(s), 66, 66, 'L'); } catch (e) { /* that one code stays empty */ }
    }
    pics.append(box);
    card.append(pics, el('div', 'name', styleName(s)));
    card.addEventListener('click', () => toggleStyle(id));
    return card;
  }
  function renderStyles() {
    const chosenCount = State.styles.filter((s) => State.chosen.has(styleId(s))).length;
    $('countAll').textContent = String(State.styles.length);
    $('countSelected').textContent = String(chosenCount);
    $('countUnselected').textContent = String(State.styles.length - chosenCount);
    for (const tab of document.querySelectorAll('.tab')) tab.classList.toggle('active', tab.dataset.tab === State.tab);
    const grid = $('styleGrid');
    if (!State.stylesLoaded) { grid.replaceChildren(el('div', 'empty', '스타일 불러오는 중…')); return; }
    if (!State.styles.length) { grid.replaceChildren(el('div', 'empty', '스타일 없음')); return; }
    const shown = State.styles.filter((s) => State.tab === 'all'
      || (State.tab === 'selected') === State.chosen.has(styleId(s)));
    grid.replaceChildren(...(shown.length ? shown.map(styleCard) : [el('div', 'empty', '해당 스타일 없음')]));
  }
  function chosenEntries() {
    return State.styles.filter((s) => State.chosen.has(styleId(s))).map((s) => ({
      style_id: styleId(s),
      style_name: text(s.style_name) || text(s.name) || '',
      enabled: true,
      print_options: [],
      thumbnail_url: text(s.thumbnail_url) || '',
    }));
  }
  function toggleStyle(id) {
    if (State.chosen.has(id)) State.chosen.delete(id); else State.chosen.add(id);
    State.multiStyleMode = State.chosen.size > 0;
    renderStyles();
    fetch('/api/kiosk/styles-config', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(chosenEntries()),
    }).catch(() => {});
  }
  for (const tab of document.querySelectorAll('.tab')) {
    tab.addEventListener('click', () => { State.tab = tab.dataset.tab; renderStyles(); });
  }
  // A reply as `usable` takes it; a request that failed (the server busy
  // for a moment, the connection lost) is sent again shortly, never taken
  // for an empty answer, which would leave the visitor without style cards.
  async function patiently(path, usable) {
    for (;;) {
      try {
        return usable(await getJson(path));
      } catch (e) {
        await sleep(LOAD_RETRY_MS);
      }
    }
  }
  async function loadStylePanel() {
    const [styles, config, chosen] = await Promise.all([
      patiently('/api/kiosk/styles', (v) => (Array.isArray(v) ? v : [])),
      patiently('/api/kiosk/config', (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {})),
      // No route answers it: a failure is the empty set, as always.
      getJson('/api/kiosk/styles-config').then((v) => (Array.isArray(v) ? v : []), () => []),
    ]);
    State.stylesLoaded = true;
    State.styles = styles.filter((s) => s && typeof s === 'object');
    State.chosen = new Set(chosen.filter((c) => c && c.enabled === true).map((c) => String(c.style_id)));
    State.deviceId = text(config.device_id) || '';
    State.centralBase = text(config.central_base_url) || '';
    State.multiStyleMode = State.chosen.size > 0;
    renderStyles();
    State.fast = readStore('kiosk_fast') !== '0';
    if (State.fast) writeStore('kiosk_fast', '1');
  }
