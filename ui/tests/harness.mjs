// Drives ui/index.html in Debian's Chromium through playwright-core, with a stub of the desktop shell's bridge whose
// answers the tests give (at once, or later through deferred promises) and with the page's timers on Playwright's
// clock. The page is served from its own origin under the shell's content-security policy; every request and every
// policy violation is recorded.
import { createRequire } from 'node:module';
import { readFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const here = path.dirname(fileURLToPath(import.meta.url));
const uiDir = path.resolve(here, '..');
// scripts/install-deps installs the test's npm packages into a cache outside the tree; QM_UI_DEPS names that folder.
const require = createRequire(path.join(process.env.QM_UI_DEPS || here, 'package.json'));
const { chromium } = require('playwright-core');

export const ORIGIN = 'http://quellmark.test';
export const CSP = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; img-src 'self' data:";
export const SHOTS = process.env.QM_UI_SHOTS || path.join(uiDir, '..', 'build', 'ui-screenshots');

const START_TIME = Date.parse('2026-01-05T10:00:00Z');

export const ok = (value) => ({ value });
export const fail = (error) => ({ error });

export const INFO = {
  version: '2.5.0 (611037e) beta', release: 'Linux v2.5 Beta', windows: 'Windows 11 Pro 23H2 (build 22631)',
  unseenCrash: false, feedbackConfigured: true, supportEmail: 'support@example.com', canLaunchAtLogin: true,
};
export const MIC = { id: 'mic-1', name: 'Microphone (USB Audio)', isDefault: true, isSpeakers: false, isCable: false };
export const HEADSET = { id: 'mic-2', name: 'Headset Microphone', isDefault: false, isSpeakers: false, isCable: false };
export const SPEAKERS = { id: 'out-1', name: 'Speakers (Realtek Audio)', isDefault: true, isSpeakers: true, isCable: false };
export const CABLE = { id: 'out-cable', name: 'CABLE Input', isDefault: false, isSpeakers: false, isCable: true };
export const DEVICES = { inputs: [MIC, HEADSET], outputs: [SPEAKERS, CABLE] };
export const NO_CABLE = { inputs: [MIC, HEADSET], outputs: [SPEAKERS] };
export const SETTINGS = {
  enabled: true, input: null, appsOutput: null, quality: 'standard', echo: true, testAudio: false, launchAtLogin: true,
};
export const HEALTH = { processingAvgMs: 1.234, processingMaxMs: 3.5, underrunMs: 20.4, droppedMs: 0, queuedMs: 29.6 };
export const STATUS = {
  state: 'on', message: null, engine: 'Standard (CPU)', input: 'Microphone (USB Audio)', appsOutput: 'CABLE Input',
  inCall: false, bypass: false, testOutput: null, testOnSpeakers: false, echo: 'on', inputDb: -30, outputDb: -45,
  health: HEALTH, restarts: 0,
};
export const UPDATE = { version: null, installing: false, error: null };

export function snapshot({ settings = {}, status = {}, update = {} } = {}) {
  return { settings: { ...SETTINGS, ...settings }, status: { ...STATUS, ...status }, update: { ...UPDATE, ...update } };
}

export const DEFAULT_ANSWERS = {
  app_info: ok(INFO),
  tutorial_seen: ok(true),
  finish_tutorial: ok(null),
  get_state: ok(snapshot()),
  list_devices: ok(DEVICES),
  cable_registered: ok(false),
  install_cable: ok(null),
  set_settings: ok(null),
  quit_app: ok(null),
  install_update: ok(null),
  send_feedback: ok(null),
  dismiss_crash: ok(null),
  open_cable_download: ok(null),
  open_link: ok(null),
};

// Runs in the page before its own script: the bridge stub and the policy-violation log.
function installStub(config) {
  const calls = [];
  const listeners = {};
  const stub = {
    answers: config.answers,
    violations: [],
    log: () => calls.map((c, index) => ({ index, command: c.command, args: c.args, state: c.state })),
    settle(index, outcome) {
      const call = calls[index];
      if (call.state !== 'pending') throw new Error(`call ${index} (${call.command}) is already ${call.state}`);
      if ('error' in outcome) {
        call.state = 'rejected';
        call.reject(outcome.error);
      } else {
        call.state = 'resolved';
        call.resolve(structuredClone(outcome.value));
      }
    },
    emit(event) {
      for (const handler of listeners[event] || []) handler();
    },
  };
  document.addEventListener('securitypolicyviolation', (e) => {
    stub.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  window.__stub = stub;
  window.quellmark = {
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        const call = { command, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)), state: 'pending', resolve, reject };
        calls.push(call);
        const outcome = stub.answers[command];
        if (outcome) stub.settle(calls.length - 1, outcome);
      });
    },
    listen(event, handler) {
      (listeners[event] ||= []).push(handler);
    },
  };
  if (config.storage === 'throws') {
    Object.defineProperty(window, 'localStorage', {
      configurable: true,
      get() { throw new DOMException('The storage is not available.', 'SecurityError'); },
    });
  } else if (config.storage === 'fails') {
    Storage.prototype.getItem = () => { throw new DOMException('The storage failed.', 'QuotaExceededError'); };
    Storage.prototype.setItem = () => { throw new DOMException('The storage failed.', 'QuotaExceededError'); };
  }
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.QM_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--font-render-hinting=none'],
  });
}

const FILES = { '/index.html': 'text/html; charset=utf-8', '/icon.png': 'image/png' };

export class PageDriver {
  static async open(browser, options = {}) {
    const driver = new PageDriver();
    await driver.start(browser, options);
    return driver;
  }

  async start(browser, { answers = {}, defer = [], storage = 'ok', colorScheme = 'light', reducedMotion = 'no-preference',
    viewport = { width: 480, height: 640 }, context = null } = {}) {
    this.requests = [];
    this.consoleErrors = [];
    this.context = context || await browser.newContext({ viewport, colorScheme, reducedMotion });
    this.ownContext = context === null;
    const all = { ...DEFAULT_ANSWERS, ...answers };
    for (const command of defer) delete all[command];
    this.config = { answers: all, storage };
    await this.context.route('**/*', async (route) => {
      const url = new URL(route.request().url());
      this.requests.push(url.href);
      if (url.origin === ORIGIN && FILES[url.pathname]) {
        await route.fulfill({
          status: 200,
          contentType: FILES[url.pathname],
          headers: { 'content-security-policy': CSP },
          body: readFileSync(path.join(uiDir, url.pathname.slice(1))),
        });
      } else if (url.origin === ORIGIN) {
        await route.fulfill({ status: 404, body: '' });
      } else {
        await route.abort();
      }
    });
    this.page = await this.context.newPage();
    this.page.on('console', (m) => { if (m.type() === 'error') this.consoleErrors.push(m.text()); });
    this.page.on('pageerror', (e) => this.consoleErrors.push(String(e)));
    await this.page.addInitScript(installStub, this.config);
    // The page's clock stands still; only tick() moves it. The installed clock runs on real time until it
    // is paused, and pausing cannot go back: it starts a minute early, so a busy machine's delay between
    // the two calls never carries it past the instant the page starts at.
    await this.page.clock.install({ time: START_TIME - 60_000 });
    await this.page.clock.pauseAt(START_TIME + 1000);
    await this.page.goto(`${ORIGIN}/index.html`);
    await this.flush();
  }

  // Every page a test opens ends clean (assertClean) unless the test broke the rules on purpose.
  async close({ clean = true } = {}) {
    if (clean) await this.assertClean();
    if (this.ownContext) await this.context.close();
    else await this.page.close();
  }

  // Lets every answer already given run through the page's promise chains.
  async flush() {
    for (let i = 0; i < 3; i++) {
      await this.page.evaluate(() => new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(0);
      }));
    }
  }

  async tick(ms) {
    await this.page.clock.runFor(ms);
    await this.flush();
  }

  async reload() {
    await this.page.reload();
    await this.flush();
  }

  // From now on the command answers at once with this outcome (or waits for the test when the outcome is null).
  async answer(command, outcome) {
    await this.page.evaluate(([c, o]) => {
      if (o) window.__stub.answers[c] = o; else delete window.__stub.answers[c];
    }, [command, outcome]);
  }

  async calls(command) {
    const log = await this.page.evaluate(() => window.__stub.log());
    return command ? log.filter((c) => c.command === command) : log;
  }

  async pending(command) {
    return (await this.calls(command)).filter((c) => c.state === 'pending');
  }

  // Settles one waiting call of the command: the oldest by default, or the newest.
  async settle(command, outcome, which = 'oldest') {
    const waiting = await this.pending(command);
    assert.ok(waiting.length > 0, `no ${command} call is waiting`);
    const call = which === 'newest' ? waiting[waiting.length - 1] : waiting[0];
    await this.page.evaluate(([i, o]) => window.__stub.settle(i, o), [call.index, outcome]);
    await this.flush();
    return call;
  }

  async emit(event) {
    await this.page.evaluate((e) => window.__stub.emit(e), event);
    await this.flush();
  }

  async text(id) {
    return this.page.evaluate((i) => document.getElementById(i).textContent, id);
  }

  // Whether the element takes room on screen (hidden by its attribute, a rule or an ancestor, or not).
  async shown(id) {
    return this.page.evaluate((i) => {
      const el = document.getElementById(i);
      return el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    }, id);
  }

  async prop(id, name) {
    return this.page.evaluate(([i, n]) => document.getElementById(i)[n], [id, name]);
  }

  async className(id) {
    return this.prop(id, 'className');
  }

  async options(id) {
    return this.page.evaluate((i) => [...document.getElementById(i).options].map((o) => [o.value, o.text]), id);
  }

  async visibleNotices() {
    return this.page.evaluate(() => ['reminder', 'error-notice', 'settings-notice', 'home-cable', 'update-notice', 'crash-banner']
      .filter((id) => !document.getElementById(id).hidden));
  }

  async visibleView() {
    return this.page.evaluate(() => ['home', 'settings', 'tutorial', 'feedback-panel']
      .filter((id) => !document.getElementById(id).hidden));
  }

  async violations() {
    return this.page.evaluate(() => window.__stub.violations);
  }

  // The page kept to its own origin, broke no rule of the policy and logged no error.
  async assertClean() {
    assert.deepEqual(await this.violations(), []);
    assert.deepEqual(this.requests.filter((u) => !u.startsWith(`${ORIGIN}/`)), []);
    assert.deepEqual(this.consoleErrors, []);
  }

  async screenshot(name) {
    mkdirSync(SHOTS, { recursive: true });
    const file = path.join(SHOTS, `${name}.png`);
    // Style transitions run on the browser's own clock: let them finish.
    await new Promise((resolve) => { setTimeout(resolve, 300); });
    await this.page.screenshot({ path: file });
    return file;
  }
}

// A page whose start-up has been answered and whose first poll has been drawn.
export async function openStarted(browser, options = {}) {
  const driver = await PageDriver.open(browser, options);
  await driver.tick(100);
  return driver;
}

// One browser for the tests of a file.
export function useBrowser(before, after) {
  const holder = { browser: null };
  before(async () => { holder.browser = await launch(); });
  after(async () => { await holder.browser?.close(); });
  return holder;
}
