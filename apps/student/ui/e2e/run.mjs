// Browser end-to-end run of the built page in headless Chromium.
//
// Serves dist/ on loopback under the app's page policy, opens each screen as the browser
// preview (and a few inside a stand-in bridge, for what the preview cannot show), checks
// computed styles, and keeps screenshots under <repo>/build/ui-e2e/.

import { spawnSync } from 'node:child_process';
import {
  cpSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
} from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const UI = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const DIST = join(UI, 'dist');
const SHOTS = resolve(UI, '../../../build/ui-e2e');
const CHROMIUM = process.env.LAB_CHROMIUM ?? '/usr/bin/chromium';

// The page policy the app serves its document under, with the script-src it adds.
const POLICY =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; " +
  "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost; script-src 'self'";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

// ---------------------------------------------------------------------------- build

function newestIn(path) {
  if (!existsSync(path)) return 0;
  const st = statSync(path);
  if (!st.isDirectory()) return st.mtimeMs;
  return readdirSync(path).reduce((m, name) => Math.max(m, newestIn(join(path, name))), st.mtimeMs);
}

function buildIfNeeded(force = false) {
  const built = existsSync(join(DIST, 'index.html'))
    ? statSync(join(DIST, 'index.html')).mtimeMs
    : 0;
  const sources = [
    'src',
    'public',
    'index.html',
    'vite.config.ts',
    'package-lock.json',
    'tsconfig.json',
  ];
  const newest = Math.max(...sources.map((s) => newestIn(join(UI, s))));
  if (!force && built > 0 && built >= newest) return;
  console.log('building the page first');
  const r = spawnSync('npm', ['run', 'build'], { cwd: UI, stdio: 'inherit' });
  if (r.status !== 0) {
    console.error('build failed');
    process.exit(1);
  }
}

// ---------------------------------------------------------------------------- server

// Serves a copy of dist/, so a build started meanwhile (the app's own build writes the
// same folder) cannot pull files away from under the run.
function serve(root) {
  const server = createServer((req, res) => {
    let path;
    try {
      path = decodeURIComponent(new URL(req.url ?? '/', 'http://page').pathname);
    } catch {
      res.writeHead(400).end();
      return;
    }
    let file = normalize(join(root, path));
    if (!file.startsWith(root + sep) && file !== root) {
      res.writeHead(404).end();
      return;
    }
    // Like the app: whatever is not a file gets the page document.
    if (!existsSync(file) || statSync(file).isDirectory()) file = join(root, 'index.html');
    const type = TYPES[extname(file)] ?? 'application/octet-stream';
    const headers = { 'content-type': type, 'cache-control': 'no-store' };
    if (type.startsWith('text/html')) headers['content-security-policy'] = POLICY;
    res.writeHead(200, headers).end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

// ---------------------------------------------------------------------------- checks

let passed = 0;
let failed = 0;

function check(name, condition, detail = '') {
  if (condition) {
    passed += 1;
    console.log(`  ok    ${name}`);
  } else {
    failed += 1;
    console.log(`  FAIL  ${name}${detail ? `: ${detail}` : ''}`);
  }
}

function equal(name, actual, expected) {
  check(
    name,
    actual === expected,
    `got ${JSON.stringify(actual)}, wanted ${JSON.stringify(expected)}`,
  );
}

function near(name, actual, expected, tolerance = 0.1) {
  check(name, Math.abs(actual - expected) <= tolerance, `got ${actual}, wanted ${expected}`);
}

// A stand-in for the native bridge, injected at document start like the shell's script.
function installBridge(setup) {
  const handlers = new Map();
  window.__calls = [];
  if (setup.locale) localStorage.setItem('lab-locale', setup.locale);
  const jpeg = async () => {
    const canvas = new OffscreenCanvas(1600, 400);
    const g = canvas.getContext('2d');
    g.fillStyle = '#2b5bff';
    g.fillRect(0, 0, 1600, 400);
    g.fillStyle = '#fff';
    g.font = 'bold 120px sans-serif';
    g.fillText('SLIDE 1', 480, 250);
    const blob = await canvas.convertToBlob({ type: 'image/jpeg' });
    return new Uint8Array(await blob.arrayBuffer());
  };
  window.__LAB_BRIDGE__ = {
    label: setup.label,
    invoke(command, args) {
      window.__calls.push({ command, args });
      switch (command) {
        case 'view':
          return Promise.resolve(setup.view);
        case 'messages':
        case 'received_files':
          return Promise.resolve([]);
        case 'slide':
          return setup.slide ? jpeg() : Promise.resolve(new Uint8Array(0));
        default:
          return Promise.resolve(null);
      }
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return Promise.resolve(async () => handlers.get(event).delete(handler));
    },
    __emit(name, payload) {
      for (const h of handlers.get(name) ?? []) h(payload);
    },
  };
}

function appView(status) {
  return {
    connected: true,
    status: {
      lab: null,
      locked: true,
      lock_message: null,
      blank: false,
      watched: false,
      live: false,
      hand_raised: false,
      hand_note: null,
      presenting: null,
      power: null,
      controlled: false,
      internet_off: false,
      blocked: [],
      ...status,
    },
  };
}

async function main() {
  buildIfNeeded();
  mkdirSync(SHOTS, { recursive: true });
  const served = mkdtempSync(join(tmpdir(), 'ui-e2e-dist-'));
  for (let attempt = 0; !existsSync(join(served, 'index.html')); attempt += 1) {
    if (attempt === 3) throw new Error(`no complete build in ${DIST}`);
    if (attempt > 0) buildIfNeeded(true);
    rmSync(served, { recursive: true, force: true });
    try {
      cpSync(DIST, served, { recursive: true });
    } catch {
      // dist/ was being rewritten; build and copy again
    }
  }
  const server = await serve(served);
  const base = `http://127.0.0.1:${server.address().port}`;
  const profile = mkdtempSync(join(tmpdir(), 'ui-e2e-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 1280, height: 800 },
  });

  async function open(name, { path = '/', size = [1280, 800], scheme = 'light', motion, bridge }) {
    const page = await context.newPage();
    const problems = [];
    const fontLoads = [];
    page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    page.on('response', (r) => r.url().endsWith('.woff2') && fontLoads.push([r.url(), r.status()]));
    await page.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) =>
        (window.__csp ??= []).push(`${e.violatedDirective} ${e.blockedURI}`),
      );
    });
    if (bridge) await page.addInitScript(installBridge, bridge);
    await page.setViewportSize({ width: size[0], height: size[1] });
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: motion ?? 'no-preference' });
    await page.goto(base + path);
    await page.waitForSelector('#root > *');
    await page.evaluate(() => document.fonts.ready);
    await page.waitForTimeout(150);
    await page.screenshot({ path: join(SHOTS, `${name}.png`) });
    const csp = await page.evaluate(() => window.__csp ?? []);
    check(
      `${name}: no policy violation, script error or console error`,
      csp.length + problems.length === 0,
      [...csp, ...problems].join('; '),
    );
    return { page, fontLoads };
  }

  const style = (page, selector, props) =>
    page.$eval(
      selector,
      (el, props) =>
        Object.fromEntries(props.map((p) => [p, getComputedStyle(el).getPropertyValue(p)])),
      props,
    );
  // The computed form of a colour expression, as Chromium writes it.
  const colour = (page, expr, cls = '') =>
    page.evaluate(
      ([expr, cls]) => {
        const probe = document.createElement('div');
        probe.className = cls;
        probe.style.backgroundColor = expr;
        document.body.append(probe);
        const value = getComputedStyle(probe).backgroundColor;
        probe.remove();
        return value;
      },
      [expr, cls],
    );
  const px = (v) => parseFloat(v);

  for (const scheme of ['light', 'dark']) {
    console.log(`\n${scheme} theme`);

    // -- lock screen, Khmer page
    {
      const { page, fontLoads } = await open(`lock-km-${scheme}`, {
        path: '/?view=lock&lang=km',
        scheme,
      });
      equal(
        'lock km: page language',
        await page.evaluate(() => document.documentElement.lang),
        'km',
      );
      equal(
        'lock km: root theme',
        await page.evaluate(() => document.documentElement.dataset.theme),
        scheme,
      );
      const h = await style(page, 'h1', [
        'font-family',
        'font-size',
        'line-height',
        'letter-spacing',
      ]);
      check(
        'lock km: Khmer heading uses the Khmer font first',
        h['font-family'].startsWith('"Kantumruy Pro Variable"'),
        h['font-family'],
      );
      equal('lock km: Khmer heading size', h['font-size'], '48px');
      near('lock km: Khmer line height is 1.6', px(h['line-height']), 48 * 1.6);
      const khmerFont = fontLoads.find(([url]) =>
        /kantumruy-pro-khmer-wght-normal-[^/]+\.woff2$/.test(url),
      );
      check(
        'lock km: embedded Khmer font fetched from the page origin',
        !!khmerFont && khmerFont[1] === 200 && khmerFont[0].startsWith(base),
        JSON.stringify(fontLoads),
      );
      const faces = await page.evaluate(() =>
        [...document.fonts]
          .filter(
            (f) => f.family.replace(/"/g, '') === 'Kantumruy Pro Variable' && f.status === 'loaded',
          )
          .map((f) => f.unicodeRange),
      );
      check(
        'lock km: Khmer face loaded',
        faces.some((r) => r.includes('U+1780-17FF')),
        JSON.stringify(faces),
      );
      check(
        'lock km: glyphs available',
        await page.evaluate(() => document.fonts.check('48px "Kantumruy Pro Variable"', 'សូម')),
      );
      const lockBg = (await style(page, '[data-face="lock"]', ['background-color']))[
        'background-color'
      ];
      equal(
        'lock km: lock screen is dark whatever the theme',
        lockBg,
        await colour(page, 'var(--background)', 'dark'),
      );
      const small = await style(page, '[data-part="context"]', ['font-size']);
      equal('lock km: Small text grows to 15px on a Khmer page', small['font-size'], '15px');
      const badge = await style(page, '[data-part="badge"]', ['color', 'width']);
      equal('lock: badge is 72px', badge.width, '72px');
      equal(
        'lock: badge glyph keeps the light foreground',
        badge.color,
        await colour(page, 'oklch(100% 0 0)'),
      );
      await page.close();
    }

    // -- lock screen, English page
    {
      const { page } = await open(`lock-en-${scheme}`, { path: '/?view=lock&lang=en', scheme });
      equal(
        'lock en: page language',
        await page.evaluate(() => document.documentElement.lang),
        'en',
      );
      equal(
        'lock en: English line',
        await page.$eval('h3', (e) => e.textContent),
        'Eyes on the teacher',
      );
      const h = await style(page, 'h1[lang="km"]', ['font-family', 'line-height']);
      check(
        'lock en: Khmer heading still in the Khmer font',
        h['font-family'].startsWith('"Kantumruy Pro Variable"'),
      );
      near('lock en: Khmer heading line height 1.6', px(h['line-height']), 76.8);
      const clock = await style(page, '[data-part="clock"]', ['font-size', 'font-variant-numeric']);
      equal('lock en: clock size', clock['font-size'], '96px');
      equal(
        'lock en: context line',
        await page.$eval('[data-part="context"]', (e) => e.textContent),
        'Computer Lab 1',
      );
      await page.close();
    }

    // -- blank lock with a countdown over it
    {
      const { page } = await open(`lock-blank-power-${scheme}`, {
        path: '/?view=lock&blank=1&power=1&lang=en',
        scheme,
      });
      const face = await style(page, '[data-face="blank"]', ['background-color']);
      equal('blank: black face', face['background-color'], 'rgb(0, 0, 0)');
      check('blank: countdown still shown', (await page.$$('[role="alert"]')).length === 1);
      await page.close();
    }

    // -- power window (Khmer page, as the app opens it by default)
    {
      const { page } = await open(`power-${scheme}`, {
        path: '/?view=power',
        size: [440, 230],
        scheme,
      });
      const text = await page.$eval('[data-part="seconds-en"]', (e) => e.textContent);
      check('power: counts from 30', /^This PC restarts in (30|29) seconds$/.test(text), text);
      const en = await style(page, '[data-part="seconds-en"]', ['font-size', 'line-height']);
      equal('power km page: English Small line size', en['font-size'], '15px');
      equal('power km page: English Small line height', en['line-height'], '24px');
      const km = await style(page, '[data-part="seconds-km"]', [
        'font-size',
        'line-height',
        'font-weight',
      ]);
      equal('power km page: Khmer Body size', km['font-size'], '17px');
      near('power km page: Khmer Body line height', px(km['line-height']), 17 * 1.6);
      equal('power: Khmer line semibold', km['font-weight'], '600');
      const card = await page.$eval('[role="alert"]', (e) => e.getBoundingClientRect().width);
      check('power: card fits its window', card <= 440 - 32 + 0.5, String(card));
      await page.waitForTimeout(1100);
      const later = await page.$eval('[data-part="seconds-en"]', (e) => e.textContent);
      check('power: counts down', later !== text, `${text} -> ${later}`);
      await page.close();
    }

    // -- control chip in the preview
    {
      const { page } = await open(`control-${scheme}`, {
        path: '/?view=control&lang=en',
        size: [1024, 700],
        scheme,
      });
      equal(
        'control: chip text',
        await page.$eval('[role="status"]', (e) => e.textContent),
        'គ្រូកំពុងគ្រប់គ្រង·Teacher has control',
      );
      const chip = await style(page, '[role="status"]', [
        'background-color',
        'font-size',
        'font-weight',
      ]);
      equal(
        'control: chip in the warning colour',
        chip['background-color'],
        await colour(page, 'var(--warning)'),
      );
      equal('control: chip text size', chip['font-size'], '14px');
      check('control: hand card shown', (await page.$$('text=Raise Hand')).length === 1);
      await page.close();
    }

    // -- viewing window
    {
      const { page } = await open(`viewing-${scheme}`, {
        path: '/?view=viewing&lang=en',
        size: [440, 52],
        scheme,
      });
      const chip = await style(page, '[role="status"]', ['background-color']);
      equal(
        'viewing: chip in the accent colour',
        chip['background-color'],
        await colour(page, 'oklch(50.7% .249 265.4)'),
      );
      equal(
        'viewing: transparent page',
        await page.evaluate(() => getComputedStyle(document.body).backgroundColor),
        'rgba(0, 0, 0, 0)',
      );
      await page.close();
    }

    // -- hand window
    {
      const { page } = await open(`hand-${scheme}`, {
        path: '/?view=hand&lang=en',
        size: [380, 330],
        scheme,
      });
      check(
        'hand: Raise Hand enabled in the preview',
        await page.isEnabled('button:has-text("Raise Hand")'),
      );
      await page.fill('textarea', 'Need a pen');
      await page.click('button:has-text("Raise Hand")');
      await page.waitForSelector('text=Hand raised');
      await page.screenshot({ path: join(SHOTS, `hand-raised-${scheme}.png`) });
      check('hand: raised face', (await page.$$('text=Your teacher can see it.')).length === 1);
      await page.close();
    }

    // -- files window
    {
      const { page } = await open(`files-${scheme}`, {
        path: '/?view=files&lang=en',
        size: [480, 440],
        scheme,
      });
      equal('files: three cards', (await page.$$('li')).length, 3);
      const name = await style(page, 'li [data-part="name"]', ['white-space', 'text-overflow']);
      equal('files: names on one line', name['white-space'], 'nowrap');
      equal('files: names cut with an ellipsis', name['text-overflow'], 'ellipsis');
      await page.close();
    }

    // -- message window, Khmer page
    {
      const { page } = await open(`message-${scheme}`, {
        path: '/?view=message',
        size: [460, 340],
        scheme,
      });
      equal('message: two messages', (await page.$$('li')).length, 2);
      const t = await style(page, 'li [data-part="text"]', ['font-size', 'font-weight']);
      equal('message km page: text at H6 size', t['font-size'], '17px');
      equal('message: normal weight', t['font-weight'], '400');
      await page.close();
    }

    // -- teacher's screen without a picture (the preview has none)
    {
      const { page } = await open(`present-${scheme}`, {
        path: '/?view=lock&present=1&lang=en',
        size: [1120, 680],
        scheme,
      });
      check(
        'present: waiting line',
        (await page.$$("text=Your teacher's screen appears soon.")).length === 1,
      );
      const bg = await page.$eval('#root > div', (e) => getComputedStyle(e).backgroundColor);
      equal('present: black whatever the theme', bg, 'rgb(0, 0, 0)');
      await page.close();
    }
  }

  console.log('\ninside a stand-in bridge');
  for (const [length, size, lineHeight] of [
    [80, '48px', '48px'],
    [81, '30px', '36px'],
  ]) {
    const message = 'Please close your laptop lids and look at the board now. '
      .repeat(3)
      .slice(0, length);
    const { page } = await open(`lock-message-${length}`, {
      bridge: {
        label: 'lock-0',
        locale: 'en',
        view: appView({ lock_message: message, lab: 'Room 4' }),
      },
    });
    equal(
      `message of ${length}: all characters shown`,
      (await page.$eval('h1', (e) => e.textContent)).length,
      length,
    );
    const h = await style(page, 'h1', ['font-size', 'line-height', 'max-width', 'white-space']);
    equal(`message of ${length}: size`, h['font-size'], size);
    equal(`message of ${length}: line height`, h['line-height'], lineHeight);
    equal(`message of ${length}: at most 56rem wide`, h['max-width'], '896px');
    const calls = await page.evaluate(() => window.__calls);
    check(
      `message of ${length}: reported drawn as "lock"`,
      calls.filter((c) => c.command === 'drawn' && c.args.screen === 'lock').length === 1,
      JSON.stringify(calls),
    );
    await page.close();
  }
  {
    const { page } = await open('lock-present-slide', {
      size: [1120, 680],
      bridge: {
        label: 'lock-1',
        locale: 'km',
        slide: true,
        view: appView({ presenting: 'full_screen' }),
      },
    });
    await page.waitForSelector('img');
    const img = await page.$eval('img', (e) => ({
      src: e.src,
      loaded: e.complete && e.naturalWidth === 1600,
      fit: getComputedStyle(e).objectFit,
      alt: e.alt,
      box: e.getBoundingClientRect().toJSON(),
    }));
    check('slide: shown from an object URL', img.src.startsWith('blob:'), img.src);
    check('slide: picture decoded', img.loaded);
    equal('slide: fitted whole', img.fit, 'contain');
    equal('slide: alternative text', img.alt, 'អេក្រង់គ្រូ');
    equal('slide: fills the window', `${img.box.width}x${img.box.height}`, '1120x680');
    await page.screenshot({ path: join(SHOTS, 'lock-present-slide.png') });
    await page.close();
  }
  {
    const { page } = await open('hand-reduced-motion', {
      path: '/?view=hand&lang=en',
      size: [380, 330],
      motion: 'reduce',
    });
    const b = await style(page, 'button', ['transition-duration']);
    check(
      'reduced motion: transitions end at once',
      b['transition-duration'].split(',').every((d) => px(d) <= 0.00001),
      b['transition-duration'],
    );
    await page.close();
  }

  await context.close();
  server.close();
  rmSync(profile, { recursive: true, force: true });
  rmSync(served, { recursive: true, force: true });
  console.log(`\nscreenshots in ${SHOTS}`);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
