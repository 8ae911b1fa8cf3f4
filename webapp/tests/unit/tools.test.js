import test from 'node:test';
import assert from 'node:assert/strict';
import { matchTools } from '../../static/js/tools.js';

test('the tools search matches every word in names, ids, vendors, forms and paths', () => {
  const tools = [
    {
      id: 'kimi',
      name: '月之暗面 Kimi',
      en: 'Kimi',
      vendor: 'Moonshot AI',
      form: 'cli-desktop',
      status: 'verified',
      paths: [{ path: '/home/u/.kimi/sessions' }],
    },
    {
      id: 'trae',
      name: '字节 TRAE',
      en: 'TRAE',
      vendor: 'ByteDance',
      form: 'ide',
      status: 'encrypted',
      paths: [],
    },
  ];
  const ids = (q) => matchTools(tools, q).map((t) => t.id);
  assert.deepEqual(ids(''), ['kimi', 'trae']);
  assert.deepEqual(ids('moonshot'), ['kimi']);
  assert.deepEqual(ids('  BYTE   ide '), ['trae']);
  assert.deepEqual(ids('.kimi/sessions'), ['kimi']);
  assert.deepEqual(ids('加密'), ['trae']); // the status as the list shows it
  assert.deepEqual(ids('kimi ide'), []);
});
