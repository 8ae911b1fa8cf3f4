// Sends uncaught script errors and unhandled promise rejections to the service log. Loaded as a
// classic script before the page's modules, so it also sees a module that fails to load or run.
// Identical reports are sent once and a page sends at most MAX_REPORTS, so a failing render loop
// cannot flood the log.
(function () {
  'use strict';
  var MAX_REPORTS = 10;
  var sent = 0;
  var seen = Object.create(null);

  function pathOf(url) {
    if (!url) return '';
    try {
      var u = new URL(String(url), location.href);
      return u.origin === location.origin ? u.pathname : u.href;
    } catch (e) {
      return String(url || '');
    }
  }

  // First "url:line:col" of a stack text, for rejections that carry no file and line of their own.
  function firstFrame(stack) {
    var m = /(\w+:\/\/[^\s)]+?):(\d+):\d+/.exec(String(stack || ''));
    return m ? { src: m[1], line: Number(m[2]) } : { src: '', line: 0 };
  }

  function report(msg, src, line) {
    var body = {
      msg: String(msg || '').slice(0, 500),
      src: pathOf(src).slice(0, 200),
      line: Number(line) || 0,
    };
    var key = body.msg + '\n' + body.src + '\n' + body.line;
    if (seen[key] || sent >= MAX_REPORTS) return;
    seen[key] = true;
    sent++;
    try {
      fetch('/api/client-error', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
        keepalive: true,
      }).catch(function () {});
    } catch (e) {
      /* nothing left to report to */
    }
  }

  window.addEventListener('error', function (ev) {
    // Resource load failures of elements do not bubble to window; this is a script error.
    var msg = ev.message || (ev.error && String(ev.error)) || '未知脚本错误';
    var src = ev.filename;
    var line = ev.lineno;
    if (!src && ev.error && ev.error.stack) {
      var f = firstFrame(ev.error.stack);
      src = f.src;
      line = f.line;
    }
    report(msg, src, line);
  });

  window.addEventListener('unhandledrejection', function (ev) {
    var r = ev.reason;
    var msg = r && r.message ? (r.name ? r.name + ': ' : '') + r.message : String(r);
    var f = firstFrame(r && r.stack);
    report('未处理的 Promise 拒绝: ' + msg, f.src, f.line);
  });

  window.vireonReport = report;
})();
