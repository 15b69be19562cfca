// The token guard of the operator pages: without a token, or on any 401,
// back to the start page, which returns to this page after the login. The
// token travels only with requests to this page's own origin, never to
// another service the page asks.
const token = sessionStorage.getItem('token');
// Several requests refused at once move the tab once: a second move would
// cut the first one's load short.
let leaving = false;
const toLogin = () => {
  if (leaving) return;
  leaving = true;
  location.replace('/?next=' + encodeURIComponent(location.pathname));
};
if (!token) {
  toLogin();
} else {
  const ownFetch = window.fetch.bind(window);
  window.fetch = async (input, init = {}) => {
    const target = new URL(input instanceof Request ? input.url : String(input), location.href);
    if (target.origin === location.origin) {
      const headers = new Headers(init.headers || (input instanceof Request ? input.headers : undefined));
      headers.set('X-Auth-Token', token);
      init = { ...init, headers };
    }
    const res = await ownFetch(input, init);
    if (res.status === 401) {
      sessionStorage.removeItem('token');
      toLogin();
    }
    return res;
  };
  // A token the server no longer knows sends the tab away at once, before
  // anything is typed: the status needs the token and changes nothing. The
  // page may read the answer (a promise of the Response).
  const statusAnswer = fetch('/api/status');
  statusAnswer.catch(() => {});
  startPage(statusAnswer);
}
