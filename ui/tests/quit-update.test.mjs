// Quitting and updating: the question asked during a call, and the update texts and buttons.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openStarted, ok, fail, snapshot } from './harness.mjs';

const b = useBrowser(before, after);

const IN_CALL = ok(snapshot({ status: { inCall: true } }));

async function dialog(d) {
  return d.page.evaluate(() => ({
    open: document.getElementById('ask').open,
    title: document.getElementById('ask-title').textContent,
    detail: document.getElementById('ask-detail').textContent,
    go: document.getElementById('ask-go').textContent,
    cancel: document.getElementById('ask-cancel').textContent,
    focused: document.activeElement.id,
  }));
}

const QUIT_ASK = {
  open: true, title: 'Quit Quellmark?', detail: "Calls using CABLE Output won't hear you until you open it again.",
  go: 'Quit', cancel: 'Keep running', focused: 'ask-cancel',
};

test('outside a call "Quit" quits at once', async () => {
  const d = await openStarted(b.browser);
  await d.page.click('#open-settings');
  await d.page.click('#quit');
  await d.flush();
  assert.equal((await dialog(d)).open, false);
  assert.equal((await d.calls('quit_app')).length, 1);
  await d.close();
});

for (const [how, answer, quits] of [
  ['"Keep running"', '#ask-cancel', false],
  ['Escape', 'Escape', false],
  ['"Quit"', '#ask-go', true],
]) {
  test(`during a call "Quit" asks first; ${how} ${quits ? 'quits' : 'keeps the program running'}`, async () => {
    const d = await openStarted(b.browser, { answers: { get_state: IN_CALL } });
    await d.page.click('#open-settings');
    await d.page.click('#quit');
    await d.flush();
    assert.deepEqual(await dialog(d), QUIT_ASK);
    if (answer === 'Escape') await d.page.keyboard.press('Escape');
    else await d.page.click(answer);
    await d.flush();
    assert.equal((await dialog(d)).open, false);
    assert.equal((await d.calls('quit_app')).length, quits ? 1 : 0);
    // Escape on the dialog answers the question only; the settings view stays open.
    assert.deepEqual(await d.visibleView(), ['settings']);
    await d.close();
  });
}

test('the tray\'s "confirm-quit" asks during a call and quits only when confirmed; a second request while asking is refused', async () => {
  const d = await openStarted(b.browser, { answers: { get_state: IN_CALL } });
  await d.emit('confirm-quit');
  assert.deepEqual(await dialog(d), QUIT_ASK);
  await d.emit('confirm-quit');
  await d.page.click('#ask-go');
  await d.flush();
  assert.equal((await d.calls('quit_app')).length, 1);
  await d.close();
});

test('"confirm-quit" after the call ended quits without asking', async () => {
  const d = await openStarted(b.browser);
  await d.emit('confirm-quit');
  assert.equal((await dialog(d)).open, false);
  assert.equal((await d.calls('quit_app')).length, 1);
  await d.close();
});

// A closed window with neither a tray nor a way to minimise it: the page always asks, with the call's warning
// during a call.
const NO_TRAY_DETAIL = 'No tray here can keep Quellmark running in the background, so it runs only while its window is open.';
for (const [when, answers, detail] of [
  ['outside a call', {}, NO_TRAY_DETAIL],
  ['during a call', { get_state: IN_CALL }, QUIT_ASK.detail],
]) {
  for (const [how, answer, quits] of [['"Keep running"', '#ask-cancel', false], ['"Quit"', '#ask-go', true]]) {
    test(`"ask-quit" asks ${when}; ${how} ${quits ? 'quits' : 'keeps the program running'}`, async () => {
      const d = await openStarted(b.browser, { answers });
      await d.emit('ask-quit');
      assert.deepEqual(await dialog(d), { ...QUIT_ASK, detail });
      await d.page.click(answer);
      await d.flush();
      assert.equal((await dialog(d)).open, false);
      assert.equal((await d.calls('quit_app')).length, quits ? 1 : 0);
      await d.close();
    });
  }
}

for (const scheme of ['light', 'dark']) {
  test(`a screenshot of "ask-quit" in the ${scheme} scheme`, async () => {
    const d = await openStarted(b.browser, { colorScheme: scheme });
    await d.emit('ask-quit');
    await d.screenshot(`ask-quit-no-tray-${scheme}`);
    await d.close();
  });
}

const UPDATES = [
  // update record, notice text, update-now text, disabled, update-settings shown
  [{ version: null }, '', 'Update', false, false],
  [{ version: '2.6.0' }, 'Quellmark 2.6.0 is available.', 'Update', false, true],
  [{ version: '2.6.0', installing: true }, 'Updating Quellmark…', 'Update', true, true],
  [{ version: '2.6.0', error: 'The update could not be downloaded.' }, 'The update could not be downloaded.', 'Try again', false, true],
  [{ version: null, error: 'The update check failed.' }, 'The update check failed.', 'Try again', false, false],
];

test('the update texts and buttons follow the update record', async () => {
  const d = await openStarted(b.browser);
  for (const [update, text, now, disabled, settingsShown] of UPDATES) {
    const label = JSON.stringify(update);
    await d.answer('get_state', ok(snapshot({ update })));
    await d.tick(100);
    assert.equal(await d.text('update-notice-text'), text, label);
    assert.equal(await d.text('update-result'), text, label);
    assert.equal(await d.text('update-now'), now, label);
    assert.equal(await d.prop('update-now', 'disabled'), disabled, label);
    assert.equal(!(await d.prop('update-settings', 'hidden')), settingsShown, label);
    assert.equal(await d.prop('update-settings', 'disabled'), disabled, label);
    assert.deepEqual(await d.visibleNotices(), update.version ? ['update-notice'] : ['reminder'], label);
  }
  await d.close();
});

test('two clicks on "Update" send one install', async () => {
  const d = await openStarted(b.browser, { answers: { get_state: ok(snapshot({ update: { version: '2.6.0' } })) }, defer: ['install_update'] });
  await d.page.evaluate(() => { document.getElementById('update-now').click(); document.getElementById('update-now').click(); });
  await d.flush();
  assert.equal(await d.prop('update-now', 'disabled'), true);
  assert.equal(await d.prop('update-settings', 'disabled'), true);
  await d.page.evaluate(() => document.getElementById('update-settings').click());
  await d.tick(100);
  assert.equal((await d.calls('install_update')).length, 1);
  // A failed install lets the user try again; its sentence comes with the next poll.
  await d.settle('install_update', fail('The update could not be installed.'));
  await d.answer('get_state', ok(snapshot({ update: { version: '2.6.0', error: 'The update could not be installed.' } })));
  await d.tick(100);
  assert.equal(await d.prop('update-now', 'disabled'), false);
  assert.equal(await d.text('update-now'), 'Try again');
  await d.page.click('#update-now');
  await d.flush();
  assert.equal((await d.calls('install_update')).length, 2);
  await d.close();
});

test('during a call "Update" asks first', async () => {
  const d = await openStarted(b.browser, { answers: { get_state: ok(snapshot({ status: { inCall: true }, update: { version: '2.6.0' } })) } });
  await d.page.click('#update-now');
  await d.flush();
  assert.deepEqual(await dialog(d), {
    open: true, title: 'Update Quellmark now?',
    detail: "Quellmark will close and reopen. Calls using CABLE Output won't hear you until it's back.",
    go: 'Update', cancel: 'Not now', focused: 'ask-cancel',
  });
  await d.page.click('#ask-cancel');
  await d.flush();
  assert.equal((await d.calls('install_update')).length, 0);
  await d.page.click('#open-settings');
  await d.page.click('#update-settings');
  await d.page.click('#ask-go');
  await d.flush();
  assert.equal((await d.calls('install_update')).length, 1);
  await d.close();
});

test('a dismissed update stays hidden until another version is found; an installing update always shows', async () => {
  const d = await openStarted(b.browser, { answers: { get_state: ok(snapshot({ update: { version: '2.6.0' } })) } });
  await d.page.click('#update-dismiss');
  await d.flush();
  assert.deepEqual(await d.visibleNotices(), ['reminder']);
  await d.tick(300);
  assert.deepEqual(await d.visibleNotices(), ['reminder']);
  await d.answer('get_state', ok(snapshot({ update: { version: '2.6.0', installing: true } })));
  await d.tick(100);
  assert.deepEqual(await d.visibleNotices(), ['update-notice']);
  await d.answer('get_state', ok(snapshot({ update: { version: '2.6.0' } })));
  await d.tick(100);
  assert.deepEqual(await d.visibleNotices(), ['reminder']);
  await d.answer('get_state', ok(snapshot({ update: { version: '2.7.0' } })));
  await d.tick(100);
  assert.deepEqual(await d.visibleNotices(), ['update-notice']);
  assert.equal(await d.text('update-notice-text'), 'Quellmark 2.7.0 is available.');
  await d.close();
});
