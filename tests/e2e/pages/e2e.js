// Helpers for end-to-end test pages; the contract is described at the top of tests/e2e/harness.h.
(function () {
  'use strict';
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  const doc = Array.from(bytes, b => b.toString(16).padStart(2, '0')).join('');
  const page = location.pathname.split('/').pop().replace(/\.html$/, '');

  function report(o) {
    const body = Object.assign({ page: page, doc: doc }, o);
    return fetch('/__e2e/report', { method: 'POST', body: JSON.stringify(body), keepalive: true })
      .then(() => {}, () => {});
  }

  function typeOf(v) {
    if (v === undefined) return 'undefined';
    if (v === null) return 'null';
    if (Array.isArray(v)) return 'array';
    if (v instanceof ArrayBuffer) return 'arraybuffer';
    return typeof v;
  }

  // Every outcome as plain JSON: a resolved value (with its JS type) or the rejection's message.
  function settle(start) {
    let promise;
    try {
      promise = Promise.resolve(start());
    } catch (e) {
      promise = Promise.reject(e);
    }
    return promise.then(
      value => ({
        ok: true,
        type: typeOf(value),
        value: value instanceof ArrayBuffer ? { byteLength: value.byteLength } : value === undefined ? null : value,
      }),
      error => ({ ok: false, error: error && error.message !== undefined ? error.message : String(error) }));
  }

  function call(cmd, args) {
    if (!window.__TAURI__) return Promise.resolve({ ok: false, error: 'no shim' });
    return settle(() => window.__TAURI__.core.invoke(cmd, args));
  }

  // This frame's own native post function, the one the shim uses, called without the shim.
  function post(cmd, args) {
    if (typeof window.__lwPost !== 'function') return Promise.resolve({ ok: false, error: 'no post function' });
    return settle(() => window.__lwPost(JSON.stringify({ cmd: cmd, args: args || {} })));
  }

  window.lw = { doc: doc, page: page, params: new URLSearchParams(location.search), report, call, post,
                keepOnPopstate: false };

  // Like the app's router: an address the page does not own is loaded from the server. The app moves a
  // page on the service host with pushState even when its origin differs (plain http); the browser
  // refuses that, so such an address is loaded instead.
  let leaving = false;
  addEventListener('popstate', () => { if (!window.lw.keepOnPopstate && !leaving) location.reload(); });
  const pushState = history.pushState.bind(history);
  history.pushState = function (state, title, url) {
    try {
      return pushState(state, title, url);
    } catch (e) {
      leaving = true;
      location.href = new URL(url, location.href).href;
    }
  };

  // After the load event, so a test that waits for this finds the page idle.
  const loaded = () => setTimeout(() => report({ kind: 'loaded', href: location.href, shim: !!window.__TAURI__,
                                                  top: window === window.top }), 0);
  if (document.readyState === 'complete') loaded();
  else addEventListener('load', loaded);
})();
