// The feedback form, the crash notice and the links.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openStarted, ok, fail, INFO, DEVICES } from './harness.mjs';

const b = useBrowser(before, after);

async function form(d) {
  return d.page.evaluate(() => ({
    kind: document.querySelector('input[name="kind"]:checked').value,
    title: document.getElementById('fb-title').value,
    description: document.getElementById('fb-description').value,
    email: document.getElementById('fb-email').value,
    diagnostics: document.getElementById('fb-diagnostics').checked,
  }));
}

test('sending feedback: the request as typed, "Sending…" while it goes, then the thank-you', async () => {
  const d = await openStarted(b.browser, { answers: { app_info: ok({ ...INFO, unseenCrash: true }) }, defer: ['send_feedback'] });
  await d.page.click('#open-feedback');
  assert.equal(await d.page.evaluate(() => document.activeElement.id), 'fb-title');
  await d.page.check('input[name="kind"][value="feature"]');
  await d.page.fill('#fb-title', '  Echo on speakers ');
  await d.page.fill('#fb-description', 'It echoes.\nTwice.');
  await d.page.click('#fb-diagnostics');
  await d.page.click('#fb-send');
  await d.flush();
  assert.equal(await d.text('fb-send'), 'Sending…');
  assert.equal(await d.prop('fb-send', 'disabled'), true);
  assert.deepEqual((await d.calls('send_feedback')).map((c) => c.args), [{
    request: { kind: 'feature', title: '  Echo on speakers ', description: 'It echoes.\nTwice.', email: null, includeDiagnostics: false },
  }]);
  await d.settle('send_feedback', ok(null));
  assert.equal(await d.shown('feedback-form'), false);
  assert.equal(await d.shown('feedback-sent'), true);
  assert.equal(await d.text('fb-send'), 'Send feedback');
  assert.equal(await d.prop('fb-send', 'disabled'), false);
  assert.deepEqual(await form(d), { kind: 'feature', title: '', description: '', email: '', diagnostics: false });
  // The report also answers the crash notice.
  await d.page.click('#fb-close');
  assert.deepEqual(await d.visibleView(), ['home']);
  assert.deepEqual(await d.visibleNotices(), ['reminder']);
  await d.close();
});

test('a refused report shows the core sentence and keeps what was typed', async () => {
  const d = await openStarted(b.browser, { answers: { send_feedback: fail('Add a title and a description.') } });
  await d.page.click('#open-feedback');
  await d.page.fill('#fb-email', 'me@example.com');
  await d.page.fill('#fb-description', 'Only this');
  await d.page.click('#fb-send');
  await d.flush();
  assert.equal(await d.text('fb-error'), 'Add a title and a description.');
  assert.equal(await d.shown('fb-error'), true);
  assert.equal(await d.text('fb-send'), 'Send feedback');
  assert.equal(await d.prop('fb-send', 'disabled'), false);
  assert.deepEqual(await form(d), { kind: 'bug', title: '', description: 'Only this', email: 'me@example.com', diagnostics: true });
  assert.deepEqual((await d.calls('send_feedback'))[0].args.request.email, 'me@example.com');
  // Opening the form again clears the error and keeps the fields.
  await d.page.click('#fb-cancel');
  await d.emit('show-feedback');
  assert.equal(await d.text('fb-error'), '');
  assert.equal(await d.shown('fb-error'), false);
  assert.equal((await form(d)).description, 'Only this');
  await d.close();
});

test('"Send report" on the crash notice opens the form as a bug; "Dismiss" tells the core and hides the notice', async () => {
  const d = await openStarted(b.browser, { answers: { app_info: ok({ ...INFO, unseenCrash: true }) } });
  await d.page.click('#open-feedback');
  await d.page.check('input[name="kind"][value="general"]');
  await d.page.click('#feedback-panel [data-close]');
  assert.deepEqual(await d.visibleNotices(), ['crash-banner']);
  await d.page.click('#crash-report');
  assert.deepEqual(await d.visibleView(), ['feedback-panel']);
  assert.equal((await form(d)).kind, 'bug');
  await d.page.keyboard.press('Escape');
  await d.page.click('#crash-dismiss');
  await d.flush();
  assert.equal((await d.calls('dismiss_crash')).length, 1);
  assert.deepEqual(await d.visibleNotices(), ['reminder']);
  await d.close();
});

test('after a sent report the form opens fresh again', async () => {
  const d = await openStarted(b.browser);
  await d.page.click('#open-feedback');
  await d.page.fill('#fb-title', 'T');
  await d.page.fill('#fb-description', 'D');
  await d.page.click('#fb-send');
  await d.flush();
  await d.page.click('#fb-close');
  await d.page.click('#open-feedback');
  assert.equal(await d.shown('feedback-form'), true);
  assert.equal(await d.shown('feedback-sent'), false);
  await d.close();
});

test('the form limits and labels its fields', async () => {
  const d = await openStarted(b.browser);
  const fields = await d.page.evaluate(() => ({
    title: document.getElementById('fb-title').maxLength,
    description: document.getElementById('fb-description').maxLength,
    placeholder: document.getElementById('fb-description').placeholder,
    emailType: document.getElementById('fb-email').type,
    autocomplete: document.getElementById('fb-email').autocomplete,
    kinds: [...document.querySelectorAll('input[name="kind"]')].map((r) => [r.value, r.parentElement.textContent]),
    type: document.querySelector('#feedback-form [role="radiogroup"]').getAttribute('aria-label'),
  }));
  assert.deepEqual(fields, {
    title: 80, description: 4000, placeholder: 'What happened, and what did you expect?', emailType: 'email', autocomplete: 'email',
    kinds: [['bug', 'Bug'], ['feature', 'Feature'], ['general', 'General']], type: 'Type',
  });
  await d.close();
});

for (const [selector, command, args] of [
  ['#open-logs', 'open_link', { which: 'logs' }],
]) {
  test(`${selector} asks the core to open ${args.which} and the page stays where it is`, async () => {
    const d = await openStarted(b.browser, { answers: { list_devices: ok(DEVICES) } });
    await d.page.click('#open-settings');
    await d.page.click(selector);
    await d.flush();
    assert.deepEqual((await d.calls(command)).map((c) => c.args), [args]);
    assert.equal(d.page.url(), 'http://quellmark.test/index.html');
    assert.deepEqual(await d.visibleView(), ['settings']);
    await d.assertClean();
    await d.close();
  });
}

const SAVED = { savedTo: '/home/ann/.local/share/Quellmark/reports/report-2026-01-05T10-00-01.5Z', files: ['message.json', 'diagnostics.txt'] };

const selectable = (d, id) => d.page.evaluate((i) => getComputedStyle(document.getElementById(i)).userSelect, id);

test('a build that cannot send says so above the form, and the form stays usable', async () => {
  for (const configured of [true, false]) {
    const d = await openStarted(b.browser, { answers: { app_info: ok({ ...INFO, feedbackConfigured: configured }) } });
    await d.page.click('#open-feedback');
    assert.equal(await d.shown('fb-offline'), !configured);
    if (!configured) assert.match(await d.text('fb-offline'), /This build saves reports instead of sending them\./);
    await d.page.fill('#fb-title', 'T');
    assert.equal(await d.prop('fb-send', 'disabled'), false);
    await d.close();
  }
});

test('a saved report shows where it is, which files to send and to whom, all selectable; the form is cleared', async () => {
  const d = await openStarted(b.browser, {
    answers: { app_info: ok({ ...INFO, feedbackConfigured: false, unseenCrash: true }), send_feedback: ok(SAVED) },
  });
  await d.page.click('#open-feedback');
  await d.page.fill('#fb-title', 'Echo');
  await d.page.fill('#fb-description', 'It echoes.');
  await d.page.fill('#fb-email', 'me@example.com');
  await d.page.click('#fb-send');
  await d.flush();
  assert.equal(await d.shown('feedback-form'), false);
  assert.equal(await d.shown('feedback-sent'), false);
  assert.equal(await d.shown('feedback-saved'), true);
  assert.equal(await d.text('fb-saved-folder'), SAVED.savedTo);
  assert.equal(await d.text('fb-saved-files'), 'message.json, diagnostics.txt');
  assert.equal(await d.text('fb-saved-email'), 'support@example.com');
  for (const id of ['fb-saved-folder', 'fb-saved-files', 'fb-saved-email']) assert.equal(await selectable(d, id), 'text', id);
  await d.screenshot('feedback-saved-light');
  // "Open folder" opens the report's folder; a folder nothing could open is said under it.
  await d.page.click('#fb-open-folder');
  await d.flush();
  assert.deepEqual((await d.calls('open_link')).map((c) => c.args), [{ which: 'last-report' }]);
  await d.answer('open_link', fail('No app could open the folder /x. Open it in your file manager.'));
  await d.page.click('#fb-open-folder');
  await d.flush();
  assert.equal(await d.text('fb-saved-error'), 'No app could open the folder /x. Open it in your file manager.');
  // Not sent: the crash notice stays; the form opens again empty, so Send cannot save a duplicate.
  await d.page.click('#fb-saved-close');
  assert.deepEqual(await d.visibleNotices(), ['crash-banner']);
  await d.page.click('#open-feedback');
  assert.equal(await d.shown('feedback-saved'), false);
  assert.deepEqual(await form(d), { kind: 'bug', title: '', description: '', email: 'me@example.com', diagnostics: true });
  await d.close();
});

test('a report that could not be saved says so under the form and keeps what was typed', async () => {
  const text = "This build can't send reports, and this one couldn't be saved (Read-only file system (os error 30)).";
  const d = await openStarted(b.browser, { answers: { app_info: ok({ ...INFO, feedbackConfigured: false }), send_feedback: fail(text) } });
  await d.page.click('#open-feedback');
  await d.page.fill('#fb-title', 'T');
  await d.page.fill('#fb-description', 'D');
  await d.page.click('#fb-send');
  await d.flush();
  assert.equal(await d.text('fb-error'), text);
  assert.equal(await d.shown('feedback-saved'), false);
  assert.deepEqual([(await form(d)).title, (await form(d)).description], ['T', 'D']);
  await d.close();
});

test('the saved report in the dark scheme', async () => {
  const d = await openStarted(b.browser, {
    colorScheme: 'dark', answers: { app_info: ok({ ...INFO, feedbackConfigured: false }), send_feedback: ok(SAVED) },
  });
  await d.page.click('#open-feedback');
  await d.screenshot('feedback-offline-dark');
  await d.page.fill('#fb-title', 'T');
  await d.page.fill('#fb-description', 'D');
  await d.page.click('#fb-send');
  await d.flush();
  await d.screenshot('feedback-saved-dark');
  await d.close();
});
