  // The kiosk script's small helpers: texts, elements, storage, requests.
  // ---- small helpers ----
  function text(v) { return typeof v === 'string' && v !== '' ? v : null; }
  function pad3(n) { return String(n).padStart(3, '0'); }
  function labelOf(ticket) { return text(ticket && ticket.ticket_label) || pad3(ticket && ticket.ticket); }
  function styleId(s) { return text(s && s.style_id) || text(s && s.id) || ''; }
  function styleName(s) { return text(s && s.style_name) || text(s && s.name) || styleId(s); }
  function styleEmoji(s) { return text(s && s.emoji) || '🎨'; }
  function el(tag, cls, content) {
    const node = document.createElement(tag);
    if (cls) node.className = cls;
    if (content !== undefined) node.textContent = content;
    return node;
  }
  function readStore(key) { try { return localStorage.getItem(key); } catch (e) { return null; } }
  function writeStore(key, value) { try { localStorage.setItem(key, value); } catch (e) { /* ignored */ } }
  async function getJson(path) {
    const res = await fetch(path);
    if (!res.ok) throw new Error(String(res.status));
    return res.json();
  }
  function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }
  function formStyle(s) {
    return { id: text(s && s.style_id) || text(s && s.id) || 'cartoon',
             name: text(s && s.style_name) || text(s && s.name) || '만화' };
  }
