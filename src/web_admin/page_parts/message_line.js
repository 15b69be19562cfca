// The message line: a text in green (success) or red (failure), hidden
// `hideAfter` ms after it was last set.
function messageLine(box, hideAfter) {
  let timer = null;
  return (text, ok) => {
    box.textContent = text;
    box.className = 'msg ' + (ok ? 'ok' : 'fail');
    clearTimeout(timer);
    timer = setTimeout(() => { box.className = 'msg'; }, hideAfter);
  };
}
