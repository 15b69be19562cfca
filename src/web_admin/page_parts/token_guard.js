// The token guard of the operator pages: without a token, or on any 401,
// back to the start page. The token travels only with requests to this
// page's own origin, never to another service the page asks.
const token = sessionStorage.getItem('token');
if (!token) {
  location.replace('/');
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
      location.replace('/');
    }
    return res;
  };
  startPage();
}
