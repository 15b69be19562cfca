// The message line: a text in green (success) or red (failure), hidden
// `hideAfter` ms after it was last set; without `hideAfter` it stays until
// it is set again or cleared with `.clear()`.
function messageLine(box, hideAfter) {
  const base = box.className.replace(/\s*\b(ok|fail)\b/g, '');
  let timer = null;
  const show = (text, ok) => {
    box.textContent = text;
    box.className = base + (ok ? ' ok' : ' fail');
    clearTimeout(timer);
    if (hideAfter) timer = setTimeout(show.clear, hideAfter);
  };
  show.clear = () => {
    clearTimeout(timer);
    box.className = base;
  };
  return show;
}
