// Start-up order, the timers, the app information and moving between the views.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, PageDriver, openStarted, ok, fail, INFO } from './harness.mjs';

const b = useBrowser(before, after);

test('start sends app_info, tutorial_seen and list_devices at once, and polls only after the device lists', async () => {
  const d = await PageDriver.open(b.browser, { defer: ['app_info', 'tutorial_seen', 'list_devices', 'get_state'] });
  assert.deepEqual((await d.calls()).map((c) => c.command), ['app_info', 'tutorial_seen', 'list_devices']);
  await d.settle('list_devices', ok({ inputs: [], outputs: [] }));
  // No cable among the outputs: the page asks whether its setup has run.
  assert.deepEqual((await d.calls()).map((c) => c.command), ['app_info', 'tutorial_seen', 'list_devices', 'cable_registered', 'get_state']);
  await d.close();
});

test('the page polls get_state every 100 ms and list_devices every 2 s without waiting for answers', async () => {
  const d = await PageDriver.open(b.browser, { defer: ['get_state', 'list_devices'] });
  await d.settle('list_devices', ok({ inputs: [], outputs: [] }));
  assert.equal((await d.calls('get_state')).length, 1);
  await d.tick(1000);
  assert.equal((await d.calls('get_state')).length, 11);
  assert.equal((await d.calls('list_devices')).length, 1);
  await d.tick(1000);
  assert.equal((await d.calls('get_state')).length, 21);
  assert.equal((await d.calls('list_devices')).length, 2);
  await d.assertClean();
  await d.close();
});

for (const [name, info, launchShown, crashShown] of [
  ['an installed copy', INFO, true, false],
  ['a copy that cannot start at login', { ...INFO, canLaunchAtLogin: false }, false, false],
  ['an unseen crash', { ...INFO, unseenCrash: true }, true, true],
]) {
  test(`app_info of ${name} fills the version, the badge, the start-at-login row and the crash notice`, async () => {
    const d = await openStarted(b.browser, { answers: { app_info: ok(info) } });
    assert.equal(await d.text('about'), 'Version 2.5.0 (611037e) beta');
    assert.equal(await d.text('release-badge'), 'Linux v2.5 Beta');
    assert.equal(await d.prop('launch-card', 'hidden'), !launchShown);
    assert.equal(await d.prop('crash-banner', 'hidden'), !crashShown);
    await d.close();
  });
}

for (const [seen, view] of [[false, 'tutorial'], [true, 'home']]) {
  test(`tutorial_seen answering ${seen} shows ${view}`, async () => {
    const d = await openStarted(b.browser, { answers: { tutorial_seen: ok(seen) } });
    assert.deepEqual(await d.visibleView(), [view]);
    await d.close();
  });
}

// At a first start the tutorial comes first: the home view never shows before it.
for (const [seen, view] of [[ok(false), 'tutorial'], [ok(true), 'home'], [fail('command tutorial_seen failed'), 'home'], [null, 'home']]) {
  const answer = seen === null ? 'no answer in a second' : 'error' in seen ? 'a failure' : `${seen.value}`;
  test(`until tutorial_seen answers no view shows; after ${answer}, ${view}`, async () => {
    const d = await PageDriver.open(b.browser, { defer: ['tutorial_seen'] });
    await d.tick(100);
    assert.equal(await d.shown('home'), true, 'the view itself, with its background');
    for (const id of ['state', 'input', 'open-settings', 'cable-title']) assert.equal(await d.shown(id), false, id);
    if (seen) await d.settle('tutorial_seen', seen);
    else await d.tick(1000);
    assert.deepEqual(await d.visibleView(), [view]);
    assert.equal(await d.shown(view === 'home' ? 'state' : 'cable-title'), true);
    await d.close();
  });
}

test('the page shows its initial texts before the core answers', async () => {
  const d = await PageDriver.open(b.browser, { defer: ['app_info', 'tutorial_seen', 'list_devices', 'get_state'] });
  const expected = {
    'release-badge': 'Beta', state: 'Noise suppression', chip: '', resume: 'Turn on', 'd-engine': '-', 'd-restarts': '0',
    'get-cable': 'Install', 'cable-badge': '1', 'cable-title': '', 'cable-detail': '', 'cable-error': '', about: '',
    'update-result': '', 'state-detail': '', error: '', 'update-notice-text': '', 'fb-error': '', 'ask-title': '',
  };
  for (const [id, text] of Object.entries(expected)) assert.equal(await d.text(id), text, id);
  assert.deepEqual(await d.visibleView(), ['home']);
  assert.deepEqual(await d.visibleNotices(), []);
  assert.equal(await d.shown('chip'), false);
  assert.equal(await d.shown('resume'), false);
  assert.equal(await d.prop('fb-diagnostics', 'checked'), true);
  await d.close();
});

const OPENERS = [
  ['open-settings', 'settings'], ['open-tutorial', 'tutorial'], ['open-feedback', 'feedback-panel'],
];

for (const [button, view] of OPENERS) {
  test(`${button} opens ${view} with the focus on its close button; Escape and the close button go home`, async () => {
    const d = await openStarted(b.browser);
    await d.page.click(`#${button}`);
    assert.deepEqual(await d.visibleView(), [view]);
    const focused = await d.page.evaluate(() => document.activeElement.matches('[data-close]') ? document.activeElement.closest('.view').id : null);
    // The feedback form takes the focus into its title instead.
    assert.equal(focused, view === 'feedback-panel' ? null : view);
    await d.page.keyboard.press('Escape');
    await d.flush();
    assert.deepEqual(await d.visibleView(), ['home']);
    await d.page.click(`#${button}`);
    await d.page.click(`#${view} [data-close]`);
    assert.deepEqual(await d.visibleView(), ['home']);
    await d.page.keyboard.press('Escape');
    assert.deepEqual(await d.visibleView(), ['home']);
    await d.close();
  });
}

test('leaving the tutorial tells the core it has been seen; leaving other views does not', async () => {
  const d = await openStarted(b.browser, { answers: { tutorial_seen: ok(false) } });
  assert.deepEqual(await d.visibleView(), ['tutorial']);
  await d.page.click('#done');
  await d.flush();
  assert.equal((await d.calls('finish_tutorial')).length, 1);
  await d.page.click('#open-settings');
  await d.page.click('#settings [data-close]');
  await d.page.click('#open-feedback');
  await d.page.click('#fb-cancel');
  await d.flush();
  assert.equal((await d.calls('finish_tutorial')).length, 1);
  await d.close();
});

for (const [event, view] of [['show-tutorial', 'tutorial'], ['show-feedback', 'feedback-panel']]) {
  test(`the event ${event} opens ${view}`, async () => {
    const d = await openStarted(b.browser);
    await d.emit(event);
    assert.deepEqual(await d.visibleView(), [view]);
    await d.close();
  });
}

test('a view opened after scrolling starts at its top', async () => {
  const d = await openStarted(b.browser, { viewport: { width: 340, height: 360 } });
  await d.page.click('#open-tutorial');
  await d.page.evaluate(() => { document.getElementById('tutorial').scrollTop = 200; });
  assert.ok(await d.prop('tutorial', 'scrollTop') > 0);
  await d.page.click('#done');
  await d.page.click('#open-tutorial');
  assert.equal(await d.prop('tutorial', 'scrollTop'), 0);
  await d.close();
});
