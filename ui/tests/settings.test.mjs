// The controls: whole records saved one at a time and in order, polls that must not undo a change, answers that
// arrive out of order, the device lists and their texts, and names from the core shown as text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  useBrowser, PageDriver, openStarted, ok, fail, snapshot, INFO, SETTINGS, DEVICES, MIC, HEADSET, SPEAKERS, CABLE,
} from './harness.mjs';

const b = useBrowser(before, after);

async function saved(d) {
  return (await d.calls('set_settings')).map((c) => c.args.settings);
}

test('controls stay disabled and send nothing until the first get_state has answered', async () => {
  const d = await PageDriver.open(b.browser, { defer: ['get_state'] });
  const ids = ['echo', 'test', 'launch', 'input', 'setup-input', 'apps-output', 'resume', 'test-toggle'];
  for (const id of ids) assert.equal(await d.prop(id, 'disabled'), true, id);
  assert.equal(await d.page.evaluate(() => [...document.querySelectorAll('input[name="quality"]')].every((r) => r.disabled)), true);
  await d.page.click('#echo', { force: true });
  await d.page.click('input[name="quality"][value="high"]', { force: true });
  // Even a change event that reaches a control sends no partial record.
  await d.page.evaluate(() => {
    for (const id of ['echo', 'test', 'input', 'apps-output', 'launch']) document.getElementById(id).dispatchEvent(new Event('change'));
    document.getElementById('resume').click();
  });
  await d.flush();
  assert.deepEqual(await saved(d), []);

  await d.settle('get_state', ok(snapshot({ settings: { echo: false, quality: 'low-power' } })));
  for (const id of ids) assert.equal(await d.prop(id, 'disabled'), false, id);
  assert.equal(await d.prop('echo', 'checked'), false);
  assert.equal(await d.page.evaluate(() => document.querySelector('input[name="quality"]:checked').value), 'low-power');
  await d.page.click('#echo');
  await d.flush();
  assert.deepEqual(await saved(d), [{ ...SETTINGS, echo: true, quality: 'low-power' }]);
  await d.close();
});

test('quality then echo: the second save waits for the first and carries both changes', async () => {
  const d = await openStarted(b.browser, { defer: ['set_settings'] });
  await d.page.check('input[name="quality"][value="high"]');
  await d.page.click('#echo');
  await d.flush();
  assert.deepEqual(await saved(d), [{ ...SETTINGS, quality: 'high' }]);
  assert.equal(await d.prop('echo', 'checked'), false);
  await d.settle('set_settings', ok(null));
  assert.deepEqual(await saved(d), [{ ...SETTINGS, quality: 'high' }, { ...SETTINGS, quality: 'high', echo: false }]);
  // Key order of the record is kept.
  assert.deepEqual(Object.keys((await saved(d))[1]), Object.keys(SETTINGS));
  await d.close();
});

test('a rejected save still lets the next one go, and the next fresh poll brings the core record back', async () => {
  const d = await openStarted(b.browser, { defer: ['set_settings'] });
  await d.page.click('#echo');
  await d.page.click('#test');
  await d.flush();
  await d.settle('set_settings', fail('invalid args `settings` for command `set_settings`: bad'));
  assert.equal((await saved(d)).length, 2);
  assert.equal(await d.prop('echo', 'checked'), false);
  await d.settle('set_settings', ok(null));
  await d.tick(100);
  assert.equal(await d.prop('echo', 'checked'), true, 'the core still holds echo on');
  await d.close();
});

test('a poll sent before a save and answered after it does not undo the change', async () => {
  const d = await openStarted(b.browser);
  await d.answer('get_state', null);
  await d.tick(100);
  await d.page.click('#echo');
  await d.flush();
  assert.equal((await d.pending('set_settings')).length, 0, 'the save has settled');
  await d.settle('get_state', ok(snapshot()));
  assert.equal(await d.prop('echo', 'checked'), false);
  // A poll sent after the save is fresh again: a change from outside the page arrives.
  await d.tick(100);
  await d.settle('get_state', ok(snapshot({ settings: { echo: false, enabled: false } })), 'newest');
  assert.equal(await d.prop('resume', 'hidden'), false);
  await d.close();
});

test('a poll sent while a save is in flight and answered after it settled does not undo the change', async () => {
  const d = await openStarted(b.browser, { defer: ['set_settings'] });
  await d.answer('get_state', null);
  await d.page.check('input[name="quality"][value="low-power"]');
  await d.tick(100);
  await d.settle('set_settings', ok(null));
  await d.settle('get_state', ok(snapshot()));
  assert.equal(await d.page.evaluate(() => document.querySelector('input[name="quality"]:checked').value), 'low-power');
  // The next change sends the value the user chose, not the old one.
  await d.page.click('#echo');
  await d.flush();
  assert.deepEqual((await saved(d))[1], { ...SETTINGS, quality: 'low-power', echo: false });
  await d.close();
});

test('an older poll answering after a newer one is dropped', async () => {
  const d = await openStarted(b.browser);
  await d.answer('get_state', null);
  await d.tick(100);
  await d.tick(100);
  assert.equal((await d.pending('get_state')).length, 2);
  await d.settle('get_state', ok(snapshot({ settings: { quality: 'high' }, status: { state: 'standby' } })), 'newest');
  await d.settle('get_state', ok(snapshot({ settings: { quality: 'standard' }, status: { state: 'starting' } })));
  assert.equal(await d.text('chip'), 'Ready');
  assert.equal(await d.page.evaluate(() => document.querySelector('input[name="quality"]:checked').value), 'high');
  await d.close();
});

test('an older device list answering after a newer one is dropped', async () => {
  const d = await openStarted(b.browser);
  await d.answer('list_devices', null);
  await d.tick(2000);
  await d.tick(2000);
  assert.equal((await d.pending('list_devices')).length, 2);
  const newer = { inputs: [{ ...HEADSET, isDefault: true }], outputs: [SPEAKERS, CABLE] };
  await d.settle('list_devices', ok(newer), 'newest');
  await d.settle('list_devices', ok(DEVICES));
  assert.deepEqual(await d.options('input'), [['', 'Default: Headset Microphone'], ['mic-2', 'Headset Microphone']]);
  await d.close();
});

const MIC_TEXTS = [
  ['Microphone (USB Audio)', 'Default: USB Audio'],
  ['Microphone (Realtek(R) Audio)', 'Default: Realtek(R) Audio'],
  ['Microphone ()', 'Default: Microphone ()'],
  ['Microphone(USB Audio)', 'Default: Microphone(USB Audio)'],
  ['Headset Microphone (USB)', 'Default: Headset Microphone (USB)'],
  ['Microphone (USB) Array', 'Default: Microphone (USB) Array'],
  [null, 'System default'],
];

test('the first microphone option names the default microphone, shortened where the name allows', async () => {
  const d = await openStarted(b.browser);
  for (const [name, text] of MIC_TEXTS) {
    const inputs = name === null ? [{ ...MIC, isDefault: false }] : [{ ...MIC, name }];
    await d.answer('list_devices', ok({ inputs, outputs: [SPEAKERS, CABLE] }));
    await d.tick(2000);
    for (const id of ['input', 'setup-input']) assert.equal((await d.options(id))[0][1], text, `${id} for ${name}`);
  }
  await d.answer('list_devices', ok({ inputs: [], outputs: [] }));
  await d.tick(2000);
  assert.deepEqual(await d.options('input'), [['', 'System default']]);
  await d.close();
});

test('a stored microphone that is not connected shows as "Unavailable device" in both lists and stays chosen', async () => {
  const d = await openStarted(b.browser, { answers: { get_state: ok(snapshot({ settings: { input: 'usb-gone' } })) } });
  for (const id of ['input', 'setup-input']) {
    assert.deepEqual(await d.options(id), [['', 'Default: USB Audio'], ['mic-1', MIC.name], ['mic-2', HEADSET.name], ['usb-gone', 'Unavailable device']]);
    assert.equal(await d.prop(id, 'value'), 'usb-gone');
  }
  await d.close();
});

const OUTPUT_CASES = [
  ['the cable', [SPEAKERS, CABLE], 'Automatic (CABLE Input)'],
  ['no cable', [SPEAKERS], 'Automatic (CABLE Input)'],
  ['"CABLE Input" before "CABLE In 16ch"', [{ ...CABLE, id: 'c16', name: 'CABLE In 16ch' }, CABLE], 'Automatic (CABLE Input)'],
  ['a cable whose name starts in other letters case', [{ ...CABLE, id: 'c16', name: 'CABLE In 16ch' }, { ...CABLE, name: 'cable INPUT 2' }], 'Automatic (cable INPUT 2)'],
  ['a renamed cable', [SPEAKERS, { ...CABLE, name: 'Meeting line' }], 'Automatic (Meeting line)'],
  ['a name that looks like a cable but is not one', [{ ...SPEAKERS, name: 'CABLE Input lookalike' }], 'Automatic (CABLE Input)'],
];

for (const [name, outputs, automatic] of OUTPUT_CASES) {
  test(`meeting-app outputs with ${name}`, async () => {
    const d = await openStarted(b.browser, { answers: { list_devices: ok({ inputs: [MIC], outputs }) } });
    const options = await d.options('apps-output');
    assert.deepEqual(options, [['', automatic], ...outputs.map((o) => [o.id, o.name]), ['none', "Don't send to meeting apps"]]);
    assert.equal(await d.prop('apps-output', 'value'), '');
    await d.close();
  });
}

const SELECTS = [
  ['input', 'mic-2', { input: 'mic-2' }, '', { input: null }],
  ['setup-input', 'mic-1', { input: 'mic-1' }, '', { input: null }],
  ['apps-output', 'none', { appsOutput: 'none' }, SPEAKERS.id, { appsOutput: SPEAKERS.id }],
  ['apps-output', CABLE.id, { appsOutput: CABLE.id }, '', { appsOutput: null }],
];

for (const [id, first, firstChange, second, secondChange] of SELECTS) {
  test(`choosing in ${id} saves ${JSON.stringify(firstChange)} then ${JSON.stringify(secondChange)}`, async () => {
    const d = await openStarted(b.browser, { answers: { tutorial_seen: ok(id !== 'setup-input') } });
    await d.page.evaluate(([i, v]) => { const s = document.getElementById(i); s.value = v; s.dispatchEvent(new Event('change')); }, [id, first]);
    await d.flush();
    await d.page.evaluate(([i, v]) => { const s = document.getElementById(i); s.value = v; s.dispatchEvent(new Event('change')); }, [id, second]);
    await d.flush();
    assert.deepEqual(await saved(d), [{ ...SETTINGS, ...firstChange }, { ...SETTINGS, ...firstChange, ...secondChange }]);
    await d.close();
  });
}

test('a microphone chosen in one list shows in the other', async () => {
  const d = await openStarted(b.browser);
  await d.page.selectOption('#input', 'mic-2');
  await d.flush();
  assert.equal(await d.prop('setup-input', 'value'), 'mic-2');
  await d.close();
});

test('focusing a select refreshes the device lists, and a poll does not redraw a select that has the focus', async () => {
  const d = await openStarted(b.browser);
  const before = (await d.calls('list_devices')).length;
  await d.page.focus('#input');
  await d.flush();
  assert.equal((await d.calls('list_devices')).length, before + 1);
  await d.answer('get_state', ok(snapshot({ settings: { input: 'mic-2' } })));
  await d.tick(100);
  assert.equal(await d.prop('input', 'value'), '');
  await d.page.focus('#echo');
  await d.tick(100);
  assert.equal(await d.prop('input', 'value'), 'mic-2');
  await d.close();
});

test('a tray change while a select has the focus redraws every other control', async () => {
  const d = await openStarted(b.browser);
  await d.page.focus('#input');
  await d.page.selectOption('#input', 'mic-2');
  await d.page.focus('#input');
  await d.flush();
  assert.equal(await d.shown('resume'), false);
  // The tray turns suppression off; the select keeps the focus.
  await d.answer('get_state', ok(snapshot({ settings: { input: 'mic-2', enabled: false }, status: { state: 'off' } })));
  await d.tick(100);
  assert.equal(await d.page.evaluate(() => document.activeElement.id), 'input');
  assert.equal(await d.shown('resume'), true);
  assert.equal(await d.text('chip'), 'Off');
  assert.equal(await d.prop('input', 'value'), 'mic-2');
  await d.close();
});

test('an unplugged microphone says what calls use instead, and the note goes when it is back', async () => {
  const gone = { id: 'usb-gone', name: 'USB Headset', isDefault: false, isSpeakers: false, isCable: false };
  const d = await openStarted(b.browser, {
    answers: { get_state: ok(snapshot({ settings: { input: 'usb-gone' }, status: { input: 'Microphone (USB Audio)' } })) },
  });
  assert.equal(await d.text('input-note'), "The chosen microphone isn't connected. Quellmark uses Microphone (USB Audio) until it's back.");
  assert.equal(await d.shown('input-note'), true);
  await d.answer('get_state', ok(snapshot({ settings: { input: 'usb-gone' }, status: { state: 'standby', input: null } })));
  await d.tick(100);
  assert.equal(await d.text('input-note'), "The chosen microphone isn't connected. Quellmark uses the default microphone until it's back.");
  await d.answer('list_devices', ok({ ...DEVICES, inputs: [MIC, gone] }));
  await d.tick(2000);
  assert.equal(await d.text('input-note'), '');
  assert.equal(await d.shown('input-note'), false);
  await d.close();
});

test('"Open logs folder" shows why nothing opened', async () => {
  const sentence = 'No app could open the folder /home/a/.local/share/Quellmark. Open it in your file manager.';
  const d = await openStarted(b.browser, { answers: { open_link: fail(sentence) } });
  await d.page.click('#open-settings');
  assert.equal(await d.shown('open-logs-error'), false);
  await d.page.click('#open-logs');
  await d.flush();
  assert.equal(await d.text('open-logs-error'), sentence);
  assert.equal(await d.shown('open-logs-error'), true);
  await d.answer('open_link', ok(null));
  await d.page.click('#open-logs');
  await d.flush();
  assert.equal(await d.text('open-logs-error'), '');
  await d.close();
});

const SWITCHES = [
  ['#echo', { echo: false }],
  ['#test', { testAudio: true }],
  ['#launch', { launchAtLogin: false }],
  ['input[name="quality"][value="low-power"]', { quality: 'low-power' }],
  ['input[name="quality"][value="high"]', { quality: 'high' }],
];

for (const [selector, change] of SWITCHES) {
  test(`${selector} saves ${JSON.stringify(change)}`, async () => {
    const d = await openStarted(b.browser);
    if (selector === '#launch') await d.page.click('#open-settings');
    await d.page.click(selector);
    await d.flush();
    assert.deepEqual(await saved(d), [{ ...SETTINGS, ...change }]);
    await d.close();
  });
}

test('"Turn on" shows while off and saves enabled', async () => {
  const d = await openStarted(b.browser, { answers: { get_state: ok(snapshot({ settings: { enabled: false }, status: { state: 'off' } })) } });
  assert.equal(await d.shown('resume'), true);
  assert.equal(await d.text('resume'), 'Turn on');
  await d.answer('get_state', null);
  await d.page.click('#resume');
  await d.flush();
  assert.deepEqual(await saved(d), [{ ...SETTINGS, enabled: true }]);
  assert.equal(await d.shown('resume'), false);
  await d.close();
});

test('test audio shows the compare button, which switches processing off and on', async () => {
  const d = await openStarted(b.browser);
  assert.equal(await d.shown('test-compare'), false);
  await d.answer('get_state', null);
  await d.page.click('#test');
  await d.flush();
  assert.equal(await d.shown('test-compare'), true);
  assert.equal(await d.text('test-toggle'), 'Hear without Quellmark');
  await d.page.click('#test-toggle');
  await d.flush();
  assert.equal(await d.text('test-toggle'), 'Hear with Quellmark');
  assert.equal(await d.shown('resume'), true);
  await d.page.click('#test-toggle');
  await d.flush();
  assert.deepEqual(await saved(d), [
    { ...SETTINGS, testAudio: true },
    { ...SETTINGS, testAudio: true, enabled: false },
    { ...SETTINGS, testAudio: true, enabled: true },
  ]);
  await d.close();
});

const HOSTILE = '<img src=x onerror="window.__pwned=1">&"\'';

test('device names and texts from the core are shown literally and never run', async () => {
  const hostileMic = { ...MIC, id: `id-${HOSTILE}`, name: `Microphone (${HOSTILE})` };
  const hostileCable = { ...CABLE, id: `cable-${HOSTILE}`, name: HOSTILE };
  const d = await openStarted(b.browser, {
    answers: {
      list_devices: ok({ inputs: [hostileMic], outputs: [SPEAKERS, hostileCable] }),
      get_state: ok(snapshot({
        settings: { input: `gone-${HOSTILE}` },
        status: { state: 'error', message: HOSTILE, engine: HOSTILE, input: HOSTILE, appsOutput: HOSTILE, testOutput: HOSTILE },
        update: { version: HOSTILE },
      })),
      app_info: ok({ version: HOSTILE, release: HOSTILE, windows: HOSTILE, unseenCrash: false, feedbackConfigured: true, supportEmail: '', canLaunchAtLogin: true }),
      install_cable: fail(HOSTILE),
    },
  });
  for (const id of ['input', 'setup-input']) {
    assert.deepEqual(await d.options(id), [['', `Default: ${HOSTILE}`], [hostileMic.id, hostileMic.name], [`gone-${HOSTILE}`, 'Unavailable device']]);
    assert.equal(await d.prop(id, 'value'), `gone-${HOSTILE}`);
  }
  assert.deepEqual((await d.options('apps-output'))[0], ['', `Automatic (${HOSTILE})`]);
  assert.deepEqual((await d.options('apps-output'))[2], [hostileCable.id, HOSTILE]);
  for (const id of ['error', 'd-engine', 'd-input', 'd-test', 'release-badge']) assert.equal(await d.text(id), HOSTILE, id);
  assert.equal(await d.text('about'), `Version ${HOSTILE}`);
  assert.equal(await d.text('update-result'), `Quellmark ${HOSTILE} is available.`);
  await d.page.click('#open-tutorial');
  await d.answer('list_devices', ok({ inputs: [hostileMic], outputs: [SPEAKERS] }));
  await d.tick(2000);
  await d.page.click('#get-cable');
  await d.flush();
  assert.equal(await d.text('cable-error'), HOSTILE);
  assert.equal(await d.page.evaluate(() => document.querySelectorAll('img').length), 1, 'only the window icon is an image');
  assert.equal(await d.page.evaluate(() => window.__pwned), undefined);
  await d.assertClean();
  await d.close();
});

test('a copy without High shows it as not included, and a stored High as Standard with a note, not an error', async () => {
  for (const scheme of ['light', 'dark']) {
    const d = await openStarted(b.browser, {
      colorScheme: scheme,
      answers: { app_info: ok({ ...INFO, highQualityIncluded: false }), get_state: ok(snapshot({ settings: { quality: 'high' }, status: { engine: 'Standard (CPU)' } })) },
    });
    const quality = () => d.page.evaluate(() => ({
      checked: document.querySelector('input[name="quality"]:checked').value,
      high: document.querySelector('input[name="quality"][value="high"]').disabled,
      others: [...document.querySelectorAll('input[name="quality"]:not([value="high"])')].some((r) => r.disabled),
      title: document.getElementById('quality-high').title,
    }));
    assert.deepEqual(await quality(), { checked: 'standard', high: true, others: false, title: 'Not included in this copy of Quellmark' });
    assert.equal(await d.text('quality-note'), "High quality isn't included in this copy of Quellmark, so Standard is used.");
    assert.equal(await d.shown('quality-note'), true);
    assert.equal(await d.shown('error-notice'), false);
    await d.screenshot(`home-high-not-included-${scheme}`);
    // Choosing another quality saves it and ends the note; the setting itself was never rewritten.
    assert.deepEqual(await d.calls('set_settings'), []);
    await d.page.check('input[name="quality"][value="low-power"]');
    await d.flush();
    assert.deepEqual((await d.calls('set_settings')).map((c) => c.args.settings.quality), ['low-power']);
    assert.equal(await d.shown('quality-note'), false);
    await d.close();
  }
  // A copy with High: no note, High offered.
  const d = await openStarted(b.browser, { answers: { get_state: ok(snapshot({ settings: { quality: 'high' } })) } });
  assert.equal(await d.page.evaluate(() => document.querySelector('input[name="quality"]:checked').value), 'high');
  assert.equal(await d.prop('quality-note', 'textContent'), '');
  assert.equal(await d.shown('quality-note'), false);
  await d.close();
});
