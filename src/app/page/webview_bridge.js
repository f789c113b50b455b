// Gives a page that the launcher shows in an ordinary browser window the
// messaging API it has inside the embedded view: chrome.webview.postMessage
// and chrome.webview.addEventListener('message', e => e.data). Messages from
// the launcher arrive over an event stream, commands go back as POSTs.
(function () {
  'use strict';
  if (window.chrome && window.chrome.webview) return;

  var base = new URL('./', document.currentScript ? document.currentScript.src : location.href).href;
  var target = new EventTarget();
  // Commands leave one after the other so that the launcher sees them in the
  // order the page sent them.
  var outbox = Promise.resolve();

  function postMessage(value) {
    var isString = typeof value === 'string';
    var body = isString ? value : JSON.stringify(value);
    outbox = outbox.then(function () {
      return fetch(base + 'message', {
        method: 'POST',
        headers: { 'Content-Type': isString ? 'text/plain;charset=UTF-8' : 'application/json' },
        body: body,
        cache: 'no-store',
        credentials: 'same-origin',  // the page cookie must go with it
        redirect: 'error'
      });
    }).catch(function () {});
  }

  function connect() {
    var source = new EventSource(base + 'events');
    source.onmessage = function (e) {
      var data;
      try {
        data = JSON.parse(e.data);
      } catch (err) {
        return;
      }
      target.dispatchEvent(new MessageEvent('message', { data: data }));
    };
    // The launcher is on this machine: a broken stream means it has closed
    // (or another page took over), never a network hiccup worth retrying.
    source.onerror = function () {
      source.close();
      target.dispatchEvent(new Event('launcherclosed'));
    };
  }

  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage: postMessage,
    addEventListener: target.addEventListener.bind(target),
    removeEventListener: target.removeEventListener.bind(target)
  };

  // The stream opens once the page's own scripts have run, so that their
  // listeners are in place when the launcher sees the page as loaded.
  if (document.readyState === 'complete') connect();
  else window.addEventListener('load', connect);
})();
