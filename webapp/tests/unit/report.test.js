import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import vm from 'node:vm';

// Runs the error reporter in a sandbox with a fake window and fetch; gives the window's event
// handlers and the bodies sent.
function loadReporter() {
  const handlers = {};
  const sent = [];
  const window = { addEventListener: (type, fn) => (handlers[type] = fn) };
  const sandbox = {
    window,
    location: { href: 'http://127.0.0.1:8420/', origin: 'http://127.0.0.1:8420' },
    URL,
    fetch: (url, init) => {
      sent.push({ url, body: JSON.parse(init.body) });
      return Promise.resolve();
    },
  };
  vm.runInNewContext(fs.readFileSync(new URL('../../static/js/report.js', import.meta.url), 'utf8'), sandbox);
  return { handlers, sent, report: window.vireonReport };
}

test('script errors and rejections are reported with msg, src and line', () => {
  const { handlers, sent } = loadReporter();
  handlers.error({
    message: 'Uncaught TypeError: x is undefined',
    filename: 'http://127.0.0.1:8420/static/js/main.js',
    lineno: 42,
  });
  const err = new Error('no reply');
  err.stack = 'Error: no reply\n    at load (http://127.0.0.1:8420/static/js/api.js:17:9)';
  handlers.unhandledrejection({ reason: err });
  handlers.unhandledrejection({ reason: 'plain text' });
  assert.deepEqual(
    sent.map((s) => s.url),
    ['/api/client-error', '/api/client-error', '/api/client-error'],
  );
  assert.deepEqual(sent[0].body, {
    msg: 'Uncaught TypeError: x is undefined',
    src: '/static/js/main.js',
    line: 42,
  });
  assert.deepEqual(sent[1].body, {
    msg: '未处理的 Promise 拒绝: Error: no reply',
    src: '/static/js/api.js',
    line: 17,
  });
  assert.deepEqual(sent[2].body, { msg: '未处理的 Promise 拒绝: plain text', src: '', line: 0 });
});

test('a repeating error is sent once and a page sends at most ten reports', () => {
  const { handlers, sent } = loadReporter();
  for (let i = 0; i < 50; i++) handlers.error({ message: 'same', filename: '/static/js/main.js', lineno: 1 });
  assert.equal(sent.length, 1);
  for (let i = 0; i < 50; i++)
    handlers.error({ message: `different ${i}`, filename: '/static/js/main.js', lineno: i });
  assert.equal(sent.length, 10);
});

test('long texts are cut to what the service keeps', () => {
  const { report, sent } = loadReporter();
  report('m'.repeat(800), 'http://elsewhere.example/' + 's'.repeat(400), '7');
  assert.equal(sent[0].body.msg.length, 500);
  assert.equal(sent[0].body.src.length, 200);
  assert.equal(sent[0].body.line, 7);
});
