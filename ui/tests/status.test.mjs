// Drawing the status: the band and its chip, the meters, the diagnostics and the one home notice.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  useBrowser, PageDriver, openStarted, ok, fail, snapshot, INFO, DEVICES, NO_CABLE, SPEAKERS, CABLE, MIC, HEALTH,
} from './harness.mjs';

const b = useBrowser(before, after);

// One page for many cases: each case answers the next poll with its snapshot.
async function drawn(d, snap, devices) {
  if (devices) {
    await d.answer('list_devices', ok(devices));
    await d.tick(2000);
  }
  await d.answer('get_state', ok(snap));
  await d.tick(100);
}

const BAND = [
  // state, status appsOutput, settings appsOutput, extra status, chip, chip class, band class, detail
  ['error', 'CABLE', null, {}, 'Needs attention', 'chip warn', 'band warn', ''],
  ['starting', null, null, {}, 'Starting…', 'chip', 'band', ''],
  ['standby', null, null, {}, 'Not reaching calls', 'chip warn', 'band warn', ''],
  ['standby', 'CABLE', null, {}, 'Ready', 'chip', 'band', ''],
  ['standby', null, 'none', {}, 'Ready', 'chip', 'band', ''],
  ['off', null, null, {}, 'Off', 'chip', 'band off', ''],
  ['off', null, null, { testOutput: 'Speakers' }, 'Off', 'chip', 'band off', "You're hearing your original mic."],
  ['off', null, null, { bypass: true }, 'Off', 'chip', 'band off', 'Calls hear your mic with the noise.'],
  ['off', 'CABLE', null, { bypass: true, testOutput: 'Speakers' }, 'Off', 'chip', 'band off', "You're hearing your original mic."],
  ['on', null, null, {}, 'Not reaching calls', 'chip warn', 'band warn', ''],
  ['on', null, 'none', {}, 'On', 'chip on', 'band', ''],
  ['on', 'CABLE', null, {}, 'On', 'chip on', 'band', ''],
];

test('the band, its chip and its detail line follow the state', async () => {
  const d = await openStarted(b.browser);
  for (const [state, apps, settingsApps, extra, chip, chipClass, bandClass, detail] of BAND) {
    const label = `${state} ${apps} ${settingsApps} ${JSON.stringify(extra)}`;
    await drawn(d, snapshot({ settings: { appsOutput: settingsApps }, status: { state, appsOutput: apps, ...extra } }));
    assert.equal(await d.text('chip'), chip, label);
    assert.equal(await d.className('chip'), chipClass, label);
    assert.equal(await d.className('band'), bandClass, label);
    assert.equal(await d.text('state-detail'), detail, label);
    assert.equal(await d.shown('state-detail'), detail !== '', label);
    assert.equal(await d.text('state'), 'Noise suppression', label);
  }
  await d.close();
});

const METERS = [
  // state, testOutput, level, width, hot
  ['on', null, -30, '50%', false],
  ['on', null, -2, '96.6667%', true],
  ['on', null, -3, '95%', false],
  ['on', null, -60, '0%', false],
  ['on', null, -75, '0%', false],
  ['on', null, 0, '100%', true],
  ['on', null, 6, '100%', true],
  ['on', null, -100, '0%', false],
  ['off', 'Speakers', -30, '50%', false],
  ['off', null, -30, '0%', false],
  ['standby', null, -1, '0%', false],
];

test('the meters scale -60..0 dBFS to the track, turn hot above -3 dBFS and rest unless live', async () => {
  const d = await openStarted(b.browser);
  for (const [state, testOutput, level, width, hot] of METERS) {
    const label = `${state} ${testOutput} ${level}`;
    await drawn(d, snapshot({ status: { state, testOutput, inputDb: level, outputDb: level } }));
    for (const id of ['meter-in', 'meter-out']) {
      const style = await d.page.evaluate((i) => document.getElementById(i).style.width, id);
      assert.equal(parseFloat(style).toFixed(3), parseFloat(width).toFixed(3), `${id} ${label}`);
      assert.equal((await d.className(id)).includes('hot'), hot, `${id} ${label}`);
    }
  }
  await d.close();
});

test('the two meters show their own levels', async () => {
  const d = await openStarted(b.browser, { answers: { get_state: ok(snapshot({ status: { inputDb: -15, outputDb: -45 } })) } });
  assert.equal(await d.page.evaluate(() => document.getElementById('meter-in').style.width), '75%');
  assert.equal(await d.page.evaluate(() => document.getElementById('meter-out').style.width), '25%');
  await d.close();
});

const DIAGNOSTICS = [
  [{}, {
    'd-engine': 'Standard (CPU)', 'd-input': 'Microphone (USB Audio)', 'd-apps': 'CABLE Input', 'd-test': 'Off',
    'd-processing': '1.23 ms avg, 3.50 ms max per 10 ms', 'd-queue': '30 ms', 'd-underrun': '20 ms', 'd-dropped': '0 ms', 'd-restarts': '0',
  }],
  [{ appsOutput: null, testOutput: 'Speakers (Realtek Audio)', restarts: 3, health: { ...HEALTH, processingAvgMs: 0.005, queuedMs: 10.5 } }, {
    'd-apps': 'Not sent', 'd-test': 'Speakers (Realtek Audio)', 'd-restarts': '3', 'd-processing': '0.01 ms avg, 3.50 ms max per 10 ms', 'd-queue': '11 ms',
  }],
  [{ state: 'standby', engine: null, input: null, health: null }, {
    'd-engine': '-', 'd-input': '-', 'd-apps': '-', 'd-processing': '-', 'd-queue': '-', 'd-underrun': '-', 'd-dropped': '-',
  }],
  [{ state: 'off', engine: 'Off', input: 'Microphone (USB Audio)' }, { 'd-engine': 'Off', 'd-apps': '-' }],
];

test('the diagnostics list shows the status and its health', async () => {
  const d = await openStarted(b.browser);
  for (const [status, texts] of DIAGNOSTICS) {
    await drawn(d, snapshot({ status }));
    for (const [id, text] of Object.entries(texts)) assert.equal(await d.text(id), text, `${id} of ${JSON.stringify(status)}`);
  }
  await d.close();
});

const NOTICES = [
  // name, devices, settings, status, crash, update, expected notice
  ['a status message', DEVICES, {}, { state: 'error', message: 'The microphone could not be opened.' }, true, '3.0.0', 'error-notice'],
  ['a message while off is not shown', NO_CABLE, {}, { state: 'off', message: 'Old failure.' }, false, null, 'home-cable'],
  ['no cable and no output chosen', NO_CABLE, {}, {}, true, '3.0.0', 'home-cable'],
  ['no cable but sending nowhere', NO_CABLE, { appsOutput: 'none' }, {}, false, null, null],
  ['no cable but the speakers chosen', NO_CABLE, { appsOutput: SPEAKERS.id }, {}, false, null, null],
  ['a chosen output that is gone', NO_CABLE, { appsOutput: 'gone' }, {}, false, null, null],
  ['an unseen crash', DEVICES, {}, {}, true, '3.0.0', 'crash-banner'],
  ['an update', DEVICES, {}, {}, false, '3.0.0', 'update-notice'],
  ['the cable not yet used in a call', DEVICES, {}, {}, false, null, 'reminder'],
  ['the cable chosen by its id', DEVICES, { appsOutput: CABLE.id }, {}, false, null, 'reminder'],
  ['the speakers chosen', DEVICES, { appsOutput: SPEAKERS.id }, {}, false, null, null],
];

for (const [name, devices, settings, status, crash, version, expected] of NOTICES) {
  test(`notice for ${name}: ${expected ?? 'none'}`, async () => {
    const d = await openStarted(b.browser, {
      answers: {
        list_devices: ok(devices),
        app_info: ok({ ...INFO, unseenCrash: crash }),
        get_state: ok(snapshot({ settings, status, update: { version } })),
      },
    });
    assert.deepEqual(await d.visibleNotices(), expected ? [expected] : []);
    if (expected === 'error-notice') assert.equal(await d.text('error'), status.message);
    if (status.state === 'off') assert.equal(await d.text('error'), '');
    await d.close();
  });
}

test('the notices stand in their document order and show their texts', async () => {
  const d = await openStarted(b.browser);
  const order = await d.page.evaluate(() => [...document.querySelectorAll('#home .notice')].map((n) => n.id));
  assert.deepEqual(order, ['reminder', 'error-notice', 'settings-notice', 'home-cable', 'update-notice', 'crash-banner']);
  assert.equal(await d.page.evaluate(() => document.querySelector('#reminder .text').textContent), 'In calls, use CABLE Output as your mic');
  assert.equal(await d.text('reminder-how'), 'How?');
  assert.equal(await d.page.evaluate(() => document.querySelector('#reminder b').textContent), 'CABLE Output');
  assert.equal(await d.page.evaluate(() => document.querySelector('#crash-banner .text').textContent),
    'Quellmark ran into a problem. A report would help us fix it.');
  assert.equal(await d.page.evaluate(() => document.getElementById('error-notice').getAttribute('role')), 'alert');
  await d.close();
});

test('a call once on the cable ends the reminder for good, across a reload', async () => {
  const d = await openStarted(b.browser);
  assert.deepEqual(await d.visibleNotices(), ['reminder']);
  await drawn(d, snapshot({ status: { inCall: true } }));
  assert.deepEqual(await d.visibleNotices(), []);
  await drawn(d, snapshot({ status: { inCall: false } }));
  assert.deepEqual(await d.visibleNotices(), []);
  assert.equal(await d.page.evaluate(() => localStorage.getItem('cableUsed')), '1');
  await d.reload();
  await d.tick(100);
  assert.deepEqual(await d.visibleNotices(), []);
  await d.close();
});

for (const storage of ['throws', 'fails']) {
  test(`with a local storage that ${storage} the page still runs and the reminder ends for this run`, async () => {
    const d = await openStarted(b.browser, { storage });
    assert.deepEqual(await d.visibleNotices(), ['reminder']);
    assert.equal(await d.text('chip'), 'On');
    await drawn(d, snapshot({ status: { inCall: true } }));
    await drawn(d, snapshot({ status: { inCall: false } }));
    assert.deepEqual(await d.visibleNotices(), []);
    await d.reload();
    await d.tick(100);
    assert.deepEqual(await d.visibleNotices(), ['reminder']);
    assert.deepEqual(d.consoleErrors, []);
    await d.close();
  });
}

test('a failed get_state leaves the last drawing in place', async () => {
  const d = await openStarted(b.browser);
  await d.answer('get_state', fail('not ready'));
  await d.tick(500);
  assert.equal(await d.text('chip'), 'On');
  assert.equal(await d.text('d-engine'), 'Standard (CPU)');
  await d.close();
});

test('test audio on speakers warns while live, and only then', async () => {
  const d = await openStarted(b.browser);
  for (const [status, warned] of [
    [{ state: 'on', testOutput: 'Speakers', testOnSpeakers: true }, true],
    [{ state: 'off', testOutput: 'Speakers', testOnSpeakers: true }, true],
    [{ state: 'off', testOutput: null, testOnSpeakers: true }, false],
    [{ state: 'on', testOutput: 'Headphones', testOnSpeakers: false }, false],
  ]) {
    await drawn(d, snapshot({ status }));
    assert.equal(await d.shown('test-detail'), warned, JSON.stringify(status));
    assert.equal(await d.text('test-detail'), warned ? 'Use headphones to avoid feedback.' : '');
    assert.equal((await d.className('test-detail')).includes('warn'), warned);
  }
  await d.close();
});

test('the status is drawn while the first device list is still awaited', async () => {
  const d = await PageDriver.open(b.browser, { defer: ['list_devices'] });
  await d.tick(100);
  assert.equal(await d.text('chip'), 'On');
  assert.equal(await d.text('d-input'), MIC.name);
  await d.close();
});
