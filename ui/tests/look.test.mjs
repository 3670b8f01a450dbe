// How the page looks: colour schemes, reduced motion, hidden elements, small windows, the content-security policy,
// and screenshots of every view (written to the build tree, to be looked at).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openStarted, ok, snapshot, INFO, NO_CABLE } from './harness.mjs';

const b = useBrowser(before, after);

const style = (d, selector, property) => d.page.evaluate(([s, p]) => getComputedStyle(document.querySelector(s))[p], [selector, property]);

const TOKENS = [
  // selector, property, light, dark
  ['body', 'backgroundColor', 'rgb(251, 250, 253)', 'rgb(24, 23, 29)'],
  ['body', 'color', 'rgb(23, 21, 28)', 'rgb(241, 239, 245)'],
  ['#band', 'backgroundColor', 'rgb(236, 231, 251)', 'rgb(37, 32, 64)'],
  ['#meter-in', 'backgroundColor', 'rgb(101, 71, 201)', 'rgb(171, 148, 247)'],
  ['.track', 'backgroundColor', 'rgb(220, 217, 228)', 'rgb(53, 50, 64)'],
  ['#chip', 'color', 'rgb(23, 127, 71)', 'rgb(90, 211, 146)'],
  ['#error-notice', 'backgroundColor', 'rgb(251, 231, 231)', 'rgb(58, 32, 33)'],
  ['#error-notice', 'color', 'rgb(176, 44, 44)', 'rgb(246, 142, 142)'],
  ['#home-cable', 'backgroundColor', 'rgb(251, 239, 223)', 'rgb(51, 38, 26)'],
];

for (const scheme of ['light', 'dark']) {
  test(`the ${scheme} scheme takes its colour tokens`, async () => {
    const d = await openStarted(b.browser, { colorScheme: scheme });
    for (const [selector, property, light, dark] of TOKENS) {
      assert.equal(await style(d, selector, property), scheme === 'light' ? light : dark, `${selector} ${property}`);
    }
    assert.equal(await style(d, 'body', 'fontSize'), '13px');
    assert.match(await style(d, 'body', 'fontFamily'), /system-ui/);
    assert.equal(await style(d, '#state', 'fontSize'), '17px');
    assert.equal(await style(d, '#state', 'fontWeight'), '600');
    await d.close();
  });
}

test('the band takes the warning colours and the off colours', async () => {
  const d = await openStarted(b.browser, { answers: { get_state: ok(snapshot({ status: { state: 'error' } })) } });
  assert.equal(await style(d, '#band', 'backgroundColor'), 'rgb(251, 239, 223)');
  await d.answer('get_state', ok(snapshot({ status: { state: 'off', bypass: true } })));
  await d.tick(100);
  assert.equal(await style(d, '#band', 'backgroundColor'), 'rgb(239, 238, 243)');
  await d.close();
});

for (const [motion, meter, knob] of [['no-preference', '0.08s', '0.12s'], ['reduce', '0s', '0s']]) {
  test(`with motion preference ${motion} the meters and switches animate for ${meter} and ${knob}`, async () => {
    const d = await openStarted(b.browser, { reducedMotion: motion });
    assert.equal(await style(d, '#meter-in', 'transitionDuration'), meter);
    if (motion !== 'reduce') assert.equal(await style(d, '#meter-in', 'transitionTimingFunction'), 'linear');
    const knobDuration = await d.page.evaluate(() => getComputedStyle(document.querySelector('#echo + span'), '::after').transitionDuration);
    assert.equal(knobDuration, knob);
    await d.close();
  });
}

test('the hidden attribute wins over every display rule, and empty elements take no room', async () => {
  const d = await openStarted(b.browser);
  const hidden = await d.page.evaluate(() => {
    const out = {};
    for (const selector of ['.notice', '.view', '.band', '.switch', '.chip', '.fill', '.segments', 'button', '.row', '.form-error']) {
      const el = document.querySelector(selector);
      const was = el.hidden;
      el.hidden = true;
      out[selector] = getComputedStyle(el).display;
      el.hidden = was;
    }
    return out;
  });
  for (const [selector, display] of Object.entries(hidden)) assert.equal(display, 'none', selector);
  await d.page.evaluate(() => { document.getElementById('chip').textContent = ''; });
  for (const id of ['chip', 'update-result', 'fb-error', 'cable-error']) {
    assert.equal(await d.page.evaluate((i) => getComputedStyle(document.getElementById(i)).display, id), 'none', id);
  }
  await d.close();
});

for (const [width, height] of [[340, 520], [480, 640], [340, 260]]) {
  test(`at ${width} by ${height} the body never scrolls; a long view scrolls inside itself`, async () => {
    const d = await openStarted(b.browser, {
      viewport: { width, height },
      answers: { app_info: ok({ ...INFO, unseenCrash: true }), list_devices: ok(NO_CABLE), get_state: ok(snapshot({ status: { state: 'error', message: 'The microphone could not be opened.' } })) },
    });
    for (const view of ['home', 'settings', 'tutorial', 'feedback-panel']) {
      await d.page.evaluate((v) => {
        for (const id of ['home', 'settings', 'tutorial', 'feedback-panel']) document.getElementById(id).hidden = id !== v;
        for (const el of document.querySelectorAll('details')) el.open = true;
      }, view);
      const m = await d.page.evaluate((v) => {
        const el = document.getElementById(v);
        const root = document.scrollingElement;
        return {
          rootOverflow: root.scrollHeight > root.clientHeight || root.scrollWidth > root.clientWidth,
          bodyOverflow: getComputedStyle(document.body).overflow,
          viewWidth: el.scrollWidth <= el.clientWidth,
          viewScrolls: el.scrollHeight <= el.clientHeight || getComputedStyle(el).overflowY === 'auto',
          viewFits: el.getBoundingClientRect().height === innerHeight,
        };
      }, view);
      assert.deepEqual(m, { rootOverflow: false, bodyOverflow: 'hidden', viewWidth: true, viewScrolls: true, viewFits: true }, `${view} at ${width}x${height}`);
    }
    await d.close();
  });
}

test('the policy is in force: a remote image is refused and reported, so a clean run means a clean page', async () => {
  const d = await openStarted(b.browser);
  await d.assertClean();
  await d.page.evaluate(() => {
    const img = document.createElement('img');
    img.src = 'http://elsewhere.test/pixel.png';
    document.body.append(img);
  });
  for (let i = 0; i < 100 && (await d.violations()).length === 0; i++) await d.flush();
  assert.match((await d.violations())[0], /^img-src http:\/\/elsewhere\.test\/pixel\.png/);
  await d.close({ clean: false });
});

test('the document declares its language, character set, viewport and title', async () => {
  const d = await openStarted(b.browser);
  const doc = await d.page.evaluate(() => ({
    lang: document.documentElement.lang, charset: document.characterSet, title: document.title,
    viewport: document.querySelector('meta[name="viewport"]').content,
    scripts: document.scripts.length, styles: document.querySelectorAll('style').length,
    external: document.querySelectorAll('link, script[src]').length,
  }));
  assert.deepEqual(doc, {
    lang: 'en', charset: 'UTF-8', title: 'Quellmark', viewport: 'width=device-width, initial-scale=1', scripts: 1, styles: 1, external: 0,
  });
  await d.close();
});

// The longest update text: a copy in a folder the user cannot change.
const UPDATE_CANNOT = "Couldn't update Quellmark. Check your connection and try again, or download it from oskerd.com. "
  + "This copy is in a folder you can't change, so it can't update itself.";

const SCREENS = [
  ['home', {}, async () => {}],
  ['home-off', { get_state: ok(snapshot({ settings: { enabled: false, testAudio: true }, status: { state: 'off', testOutput: 'Speakers (Realtek Audio)', testOnSpeakers: true } })) }, async () => {}],
  ['home-error', { app_info: ok({ ...INFO, unseenCrash: true }), get_state: ok(snapshot({ status: { state: 'error', message: 'The microphone could not be opened. It may be in use by another application.' } })) }, async () => {}],
  ['home-no-cable', { list_devices: ok(NO_CABLE), get_state: ok(snapshot({ status: { state: 'standby', appsOutput: null } })) }, async () => {}],
  ['home-update', { get_state: ok(snapshot({ update: { version: '2.6.0' } })) }, async () => {}],
  ['home-update-cannot', { get_state: ok(snapshot({ update: { version: '2.6.0', error: UPDATE_CANNOT } })) }, async () => {}],
  ['settings-update-cannot', { get_state: ok(snapshot({ update: { version: '2.6.0', error: UPDATE_CANNOT } })) }, async (d) => {
    await d.page.click('#open-settings');
  }],
  ['settings', {}, async (d) => {
    await d.page.click('#open-settings');
    await d.page.click('summary');
  }],
  ['tutorial', { list_devices: ok(NO_CABLE) }, async (d) => { await d.page.click('#open-tutorial'); }],
  ['tutorial-done', {}, async (d) => { await d.page.click('#open-tutorial'); }],
  ['feedback', {}, async (d) => {
    await d.page.click('#open-feedback');
    await d.page.fill('#fb-title', 'Echo on speakers');
  }],
  ['feedback-sent', {}, async (d) => {
    await d.page.click('#open-feedback');
    await d.page.click('#fb-send');
    await d.flush();
  }],
  ['quit-question', { get_state: ok(snapshot({ status: { inCall: true } })) }, async (d) => {
    await d.page.click('#open-settings');
    await d.page.click('#quit');
  }],
];

for (const scheme of ['light', 'dark']) {
  test(`screenshots of every view in the ${scheme} scheme, with nothing refused and nothing fetched from elsewhere`, async () => {
    for (const [name, answers, show] of SCREENS) {
      const d = await openStarted(b.browser, { colorScheme: scheme, answers });
      await show(d);
      await d.tick(100);
      await d.screenshot(`${name}-${scheme}`);
      await d.assertClean();
      await d.close();
    }
  });
}

test('screenshots at the smallest window size', async () => {
  for (const view of ['home', 'settings']) {
    const d = await openStarted(b.browser, { viewport: { width: 340, height: 520 } });
    if (view !== 'home') await d.page.click(`#open-${view}`);
    await d.screenshot(`${view}-340x520`);
    await d.close();
  }
});
