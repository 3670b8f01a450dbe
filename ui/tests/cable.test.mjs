// The cable step of the tutorial and the home notice that leads to it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openStarted, ok, fail, DEVICES, NO_CABLE } from './harness.mjs';

const b = useBrowser(before, after);

const TEXTS = {
  found: ['The cable is set up', 'Your calls can now hear Quellmark.'],
  restart: ['Log out and in again to finish', 'The cable appears when you next log in. Still missing after that? Install it again.'],
  installing: ['Setting up the cable…', 'Enter your password when your system asks for it.'],
  missing: ['Set up the virtual cable', 'Your calls need this cable to hear Quellmark. Your system will ask for your password.'],
};

async function step(d) {
  return {
    title: await d.text('cable-title'),
    detail: await d.text('cable-detail'),
    button: await d.text('get-cable'),
    buttonShown: !(await d.prop('get-cable', 'hidden')),
    buttonDisabled: await d.prop('get-cable', 'disabled'),
    badge: await d.text('cable-badge'),
    done: (await d.className('cable-badge')).includes('done'),
    tick: await d.page.evaluate(() => document.querySelector('#cable-badge use')?.getAttribute('href') ?? null),
  };
}

function expected(kind, button, extra = {}) {
  const [title, detail] = TEXTS[kind];
  const found = kind === 'found';
  return {
    title, detail, button, buttonShown: !found, buttonDisabled: kind === 'installing', badge: found ? '' : '1', done: found,
    tick: found ? '#i-tick' : null, ...extra,
  };
}

test('the cable step: missing, installing, restart, then found once the cable appears', async () => {
  const d = await openStarted(b.browser, { answers: { list_devices: ok(NO_CABLE), tutorial_seen: ok(false) }, defer: ['install_cable'] });
  assert.deepEqual(await step(d), expected('missing', 'Install'));
  await d.page.click('#get-cable');
  await d.flush();
  assert.deepEqual(await step(d), expected('installing', 'Installing…'));
  // A second click while installing is refused by the disabled button.
  await d.page.click('#get-cable', { force: true });
  assert.equal((await d.calls('install_cable')).length, 1);
  await d.settle('install_cable', ok(null));
  assert.deepEqual(await step(d), expected('restart', 'Install again'));
  await d.answer('list_devices', ok(DEVICES));
  await d.tick(2000);
  assert.deepEqual(await step(d), expected('found', 'Install'));
  await d.close();
});

test('a failed setup shows the core sentence and offers to try again', async () => {
  const sentence = 'The cable\'s setup could not be started.';
  const d = await openStarted(b.browser, { answers: { list_devices: ok(NO_CABLE), tutorial_seen: ok(false), install_cable: fail(sentence) } });
  await d.page.click('#get-cable');
  await d.flush();
  assert.equal(await d.text('cable-error'), sentence);
  assert.equal(await d.shown('cable-error'), true);
  assert.deepEqual(await step(d), expected('missing', 'Try again'));
  // Trying again empties the error first.
  await d.answer('install_cable', null);
  await d.page.click('#get-cable');
  await d.flush();
  assert.equal(await d.text('cable-error'), '');
  assert.equal(await d.shown('cable-error'), false);
  assert.deepEqual(await step(d), expected('installing', 'Installing…'));
  await d.close();
});

test('the core saying the setup ran but the cable is missing means a restart, also after the page reloads', async () => {
  const d = await openStarted(b.browser, { answers: { list_devices: ok(NO_CABLE), cable_registered: ok(true) } });
  assert.deepEqual(await step(d), expected('restart', 'Install again'));
  assert.deepEqual(await d.visibleNotices(), ['home-cable']);
  assert.equal(await d.text('home-cable-text'), 'Log in again to finish setting up');
  assert.equal(await d.text('home-setup'), 'Help');
  await d.reload();
  await d.tick(100);
  assert.deepEqual(await step(d), expected('restart', 'Install again'));
  // "Help" opens the tutorial without starting another setup.
  await d.page.click('#home-setup');
  await d.flush();
  assert.deepEqual(await d.visibleView(), ['tutorial']);
  assert.equal((await d.calls('install_cable')).length, 0);
  await d.close();
});

test('a setup that ran in this page shows the restart texts on the home notice', async () => {
  const d = await openStarted(b.browser, { answers: { list_devices: ok(NO_CABLE) } });
  assert.equal(await d.text('home-cable-text'), "Your calls can't hear Quellmark yet");
  assert.equal(await d.text('home-setup'), 'Set up');
  await d.page.click('#home-setup');
  await d.flush();
  assert.deepEqual(await d.visibleView(), ['tutorial']);
  assert.equal((await d.calls('install_cable')).length, 1, '"Set up" starts the setup');
  assert.equal(await d.text('home-cable-text'), 'Log in again to finish setting up');
  assert.equal(await d.text('home-setup'), 'Help');
  await d.close();
});

test('the cable found at start: the step is done and its button is gone', async () => {
  const d = await openStarted(b.browser);
  assert.deepEqual(await step(d), expected('found', 'Install'));
  assert.equal((await d.calls('cable_registered')).length, 0, 'with a cable the setup question is not asked');
  await d.close();
});

test('a failed device refresh keeps the last lists and the step', async () => {
  const d = await openStarted(b.browser);
  await d.answer('list_devices', fail('Element not found. (0x80070490)'));
  await d.tick(2000);
  assert.deepEqual(await step(d), expected('found', 'Install'));
  assert.equal((await d.options('apps-output')).length, 4);
  await d.close();
});

test('the tutorial shows its three steps and the pictured microphone menu', async () => {
  const d = await openStarted(b.browser, { answers: { tutorial_seen: ok(false) } });
  const texts = await d.page.evaluate(() => [...document.querySelectorAll('#tutorial .step')].map((s) => s.innerText.replace(/\s+/g, ' ').trim()));
  assert.equal(texts.length, 3);
  assert.match(texts[1], /^2 Choose the mic you talk into/);
  assert.match(texts[2], /^3 In your call, choose CABLE Output In Zoom, Teams, Meet or any other app, set it as your microphone\. Some apps list it as Monitor of CABLE Input\. System default Your usual mic CABLE Output Quellmark's cable Headset Microphone USB Headset$/);
  assert.equal(await d.text('done'), 'Got it');
  await d.close();
});

test('an older answer on whether the setup ran does not override a newer one', async () => {
  const d = await openStarted(b.browser, { answers: { list_devices: ok(NO_CABLE) }, defer: ['cable_registered'] });
  await d.settle('cable_registered', ok(false));
  await d.tick(2000);
  await d.tick(2000);
  assert.equal((await d.pending('cable_registered')).length, 2);
  await d.settle('cable_registered', ok(false), 'newest');
  await d.settle('cable_registered', ok(true));
  assert.deepEqual(await step(d), expected('missing', 'Install'));
  assert.equal(await d.text('home-cable-text'), "Your calls can't hear Quellmark yet");
  await d.close();
});

// Every text of the page a user can meet: element texts (hidden views included), labels, titles and
// placeholders, in each state of the cable step and with and without a default microphone.
async function everyText(d) {
  return d.page.evaluate(() => {
    const out = [document.title];
    for (const el of document.querySelectorAll('body *')) {
      if (el.closest('script, style')) continue;
      for (const node of el.childNodes) if (node.nodeType === Node.TEXT_NODE && node.textContent.trim()) out.push(node.textContent.trim());
      for (const attr of ['aria-label', 'title', 'placeholder', 'href']) if (el.getAttribute(attr)) out.push(el.getAttribute(attr));
    }
    return out;
  });
}

const UNTRUE_HERE = /Windows|VB-Audio|VB-CABLE|vb-cable|vb-audio|donat|your PC|Choose Yes/i;

test('no text of the page names Windows, a PC restart or another maker\'s driver, in any state of the cable step', async () => {
  const noDefault = { inputs: [{ ...NO_CABLE.inputs[0], isDefault: false }], outputs: NO_CABLE.outputs };
  const d = await openStarted(b.browser, { answers: { list_devices: ok(noDefault), tutorial_seen: ok(false) }, defer: ['install_cable'] });
  const seen = [...await everyText(d)];
  await d.page.click('#get-cable');
  await d.flush();
  seen.push(...await everyText(d));
  await d.settle('install_cable', ok(null));
  seen.push(...await everyText(d));
  await d.answer('list_devices', ok(DEVICES));
  await d.tick(2000);
  seen.push(...await everyText(d));
  assert.deepEqual(seen.filter((t) => UNTRUE_HERE.test(t)), []);
  // The settings' cable row describes the program's own cable and links nowhere.
  assert.equal(await d.page.evaluate(() => document.querySelectorAll('#settings a, #settings [id*="donate"]').length), 0);
  await d.close();
});
