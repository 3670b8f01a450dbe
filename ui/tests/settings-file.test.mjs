// What the page says about the settings file and the log: a file that could not be read at start (said until
// dismissed), a change that could not be saved (said until a save works, here and in Settings), and a log folder
// that cannot be written (in the diagnostics). Screenshots in both schemes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openStarted, ok, snapshot, INFO } from './harness.mjs';

const b = useBrowser(before, after);

const RESET = "Your settings couldn't be read: Permission denied (os error 13). Quellmark started with its defaults; "
  + 'the old file was kept as /home/a/.config/com.oskerd.Quellmark/settings.json.invalid-20260105T100000Z.';
const SAVE_ERROR = 'Read-only file system (os error 30)';
const SAVE_TEXT = `Your change couldn't be saved: ${SAVE_ERROR}. It stays in use until Quellmark quits.`;
const LOG_PROBLEM = '/home/a/.local/share/Quellmark/logs: Permission denied (os error 13)';

function withFile(fields) {
  return ok({ ...snapshot(), ...fields });
}

test('settings reset at start: said on the home view until dismissed, and the core is told', async () => {
  const d = await openStarted(b.browser, { answers: { get_state: withFile({ settingsReset: RESET }) } });
  assert.deepEqual(await d.visibleNotices(), ['settings-notice']);
  assert.equal(await d.text('settings-notice-text'), RESET);
  assert.equal(await d.shown('settings-notice-dismiss'), true);
  await d.page.click('#settings-notice-dismiss');
  await d.flush();
  assert.equal((await d.calls('dismiss_settings_reset')).length, 1);
  assert.equal(await d.shown('settings-notice'), false);
  // A poll answered with the text from before the dismissal does not bring it back.
  await d.tick(100);
  assert.equal(await d.shown('settings-notice'), false);
  await d.close();
});

const SAVES = [
  ['home', null],
  ['settings', '#open-settings'],
];

for (const [where, open] of SAVES) {
  test(`a change that could not be saved is said with its reason on the ${where} view, until a save works`, async () => {
    const d = await openStarted(b.browser);
    if (open) await d.page.click(open);
    await d.page.click(open ? '#launch' : '#echo');
    await d.answer('get_state', withFile({ settingsSaveError: SAVE_ERROR }));
    await d.tick(100);
    assert.equal(await d.text('settings-notice-text'), SAVE_TEXT);
    assert.equal(await d.shown('settings-notice-dismiss'), false, 'it goes when a save works, not when dismissed');
    assert.equal(await d.shown(where === 'home' ? 'settings-notice' : 'settings-save-error'), true);
    if (where === 'settings') assert.equal(await d.text('settings-save-error'), SAVE_TEXT);
    await d.answer('get_state', withFile({ settingsSaveError: null }));
    await d.tick(100);
    assert.equal(await d.shown('settings-notice'), false);
    assert.equal(await d.shown('settings-save-error'), false);
    await d.close();
  });
}

test('a save error goes before the reset notice, which comes back once saving works', async () => {
  const d = await openStarted(b.browser, { answers: { get_state: withFile({ settingsReset: RESET, settingsSaveError: SAVE_ERROR }) } });
  assert.equal(await d.text('settings-notice-text'), SAVE_TEXT);
  await d.answer('get_state', withFile({ settingsReset: RESET }));
  await d.tick(100);
  assert.equal(await d.text('settings-notice-text'), RESET);
  await d.close();
});

const LOGS = [
  ['a log that cannot be written', LOG_PROBLEM, `Not written: ${LOG_PROBLEM}`],
  ['a log that is written', undefined, null],
];

for (const [name, problem, shown] of LOGS) {
  test(`the diagnostics with ${name}`, async () => {
    const d = await openStarted(b.browser, { answers: { app_info: ok({ ...INFO, logProblem: problem }) } });
    await d.page.click('#open-settings');
    await d.page.click('summary');
    assert.equal(await d.shown('d-log'), shown !== null);
    assert.equal(await d.shown('d-log-label'), shown !== null);
    if (shown !== null) assert.equal(await d.text('d-log'), shown);
    await d.close();
  });
}

for (const scheme of ['light', 'dark']) {
  test(`screenshots of the settings file's notices in the ${scheme} scheme`, async () => {
    const reset = await openStarted(b.browser, { colorScheme: scheme, answers: { get_state: withFile({ settingsReset: RESET }) } });
    await reset.screenshot(`home-settings-reset-${scheme}`);
    await reset.close();
    const failed = await openStarted(b.browser, {
      colorScheme: scheme,
      answers: { get_state: withFile({ settingsSaveError: SAVE_ERROR }), app_info: ok({ ...INFO, logProblem: LOG_PROBLEM }) },
    });
    await failed.screenshot(`home-settings-not-saved-${scheme}`);
    await failed.page.click('#open-settings');
    await failed.page.click('summary');
    await failed.screenshot(`settings-not-saved-${scheme}`);
    await failed.close();
  });
}
