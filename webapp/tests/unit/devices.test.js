import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { deviceLabel, deviceList, deviceSums, hasDevices, narrowToDevice } from '../../static/js/devices.js';

const ME = 'aaaaaaaaaaaaaaaa';
const payload = {
  devices: [
    { id: 'bbbbbbbbbbbbbbbb', name: 'desk', local: false, last_written: 'x' },
    { id: ME, name: 'laptop', local: true, last_written: null },
  ],
};
// A row of this machine, one of the other, one without a device (this machine's too), one of a
// device the list does not name.
const rows = [
  { tokens: 10, cost: 1, requests: 1, device: ME },
  { tokens: 20, cost: 2, requests: 2, device: 'bbbbbbbbbbbbbbbb' },
  { tokens: 5, cost: 0.5, requests: 1 },
  { tokens: 7, cost: 0, requests: 1, device: 'cccccccccccccccc' },
];

describe('devices', () => {
  it('lists this machine first as 本机', () => {
    assert.deepEqual(
      deviceList(payload).map((d) => d.label),
      ['本机', 'desk'],
    );
    assert.equal(hasDevices(payload), true);
    assert.equal(hasDevices({ devices: [payload.devices[1]] }), false);
    assert.equal(hasDevices({}), false);
    assert.deepEqual(
      [null, '', 'bbbbbbbbbbbbbbbb', 'gone'].map((v) => deviceLabel(payload, v)),
      [null, '本机', 'desk', 'gone'],
    );
  });

  it('sums per device and narrows a mask to one', () => {
    const sums = Object.fromEntries(
      deviceSums(rows, null, deviceList(payload)).map((d) => [d.label, d.tokens]),
    );
    assert.deepEqual(sums, { 本机: 15, desk: 20, cccccccccccccccc: 7 });
    const mask = Uint8Array.from([1, 1, 1, 0]);
    assert.equal(narrowToDevice(payload, rows, mask, ''), 2);
    assert.deepEqual([...mask], [1, 0, 1, 0]);
    const all = Uint8Array.from([1, 1, 1, 1]);
    assert.equal(narrowToDevice(payload, rows, all, 'bbbbbbbbbbbbbbbb'), 1);
    assert.equal(narrowToDevice(payload, rows, Uint8Array.from([1, 1, 1, 1]), null), 4);
  });
});
