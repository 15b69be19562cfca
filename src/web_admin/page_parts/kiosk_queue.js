  // The ticket queue the server streams, as chips in the header, the columns and the footer.
  // ---- event stream and queue ----
  function openStream() {
    const es = new EventSource('/api/kiosk/queue/sse');
    es.onmessage = (ev) => {
      let list;
      try { list = JSON.parse(ev.data); } catch (e) { return; }
      if (Array.isArray(list)) renderQueue(list);
    };
    es.onerror = () => {
      es.close();
      setTimeout(openStream, STREAM_RETRY_MS);
    };
  }

  const STATUS_MARK = { done: '✅', processing: '⏳', failed: '❌' };
  function statusClass(t) {
    return ['waiting', 'processing', 'done', 'failed'].includes(t && t.status) ? t.status : 'waiting';
  }
  function chip(t, withMark) {
    const tappable = t.status === 'done' && text(t.image_url);
    const node = el(tappable ? 'button' : 'span', 'chip ' + statusClass(t) + (tappable ? ' tap' : ''));
    if (tappable) {
      node.type = 'button';
      node.addEventListener('click', () => openResult(t.ticket));
    }
    node.textContent = withMark ? (STATUS_MARK[t.status] || '🕐') + ' ' + labelOf(t) : labelOf(t);
    node.dataset.ticket = String(t.ticket);
    return node;
  }
  function fillColumn(box, tickets) {
    box.replaceChildren(...(tickets.length ? tickets.map((t) => chip(t, false)) : [el('span', 'dash', '—')]));
  }
  function renderQueue(list) {
    State.tickets = list;
    $('headerQueue').replaceChildren(...list.slice(0, 5).map((t) => chip(t, false)));
    $('footerQueue').replaceChildren(...(list.length ? list.map((t) => chip(t, true)) : [el('span', 'none', '없음')]));
    fillColumn($('processingList'), list.filter((t) => t.status === 'processing'));
    fillColumn($('doneList'), list.filter((t) => t.status === 'done').slice(-9));
  }
