// The control page in headless Chromium against a fake WebView2 bridge that records what the
// page posts and lets the test deliver host messages.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFile, mkdir } from 'node:fs/promises';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const pageDir = path.resolve(here, '../../assets/ui');
const artifacts = path.resolve(process.env.VELMO_UI_ARTIFACTS || path.join(here, '../../build/ui-artifacts'));

function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('which', [name], { encoding: 'utf8' }).trim();
    } catch { /* try the next */ }
  }
  throw new Error('no chromium on PATH (set CHROMIUM_PATH)');
}

const types = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript' };
let server;
let baseUrl;
let browser;

before(async () => {
  server = createServer(async (req, res) => {
    const name = path.normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^[/\\]+/, '');
    const file = path.join(pageDir, name);
    if (!file.startsWith(pageDir)) { res.writeHead(403).end(); return; }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': types[path.extname(file)] || 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  baseUrl = `http://127.0.0.1:${server.address().port}/velmo.html`;
  browser = await chromium.launch({
    executablePath: findChromium(),
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  await mkdir(artifacts, { recursive: true });
});

after(async () => {
  await browser?.close();
  server?.close();
});

// The fake bridge: window.__posted collects postMessage texts, window.__host(obj) delivers.
function installBridge() {
  const listeners = [];
  window.__posted = [];
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage: (m) => window.__posted.push(m),
    addEventListener: (type, fn) => { if (type === 'message') listeners.push(fn); },
    removeEventListener: () => {},
  };
  window.__host = (data) => listeners.forEach((fn) => fn({ data }));
}

async function openPage(width = 1280, height = 781) {
  const page = await browser.newPage({ viewport: { width, height } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  // The page's message handlers catch their own failures and report them as console warnings:
  // those are errors too.
  page.on('console', (m) => {
    // The browser's own favicon request is not the page's doing (WebView2 shows no tab icon).
    if (m.location().url.endsWith('/favicon.ico')) return;
    if (m.type() === 'warning' || m.type() === 'error') errors.push(`console.${m.type()}: ${m.text()} (${m.location().url})`);
  });
  await page.addInitScript(installBridge);
  await page.goto(baseUrl);
  await page.waitForFunction(() => window.__posted.length > 0);
  return { page, errors };
}

const posted = (page) => page.evaluate(() => window.__posted.slice());
const host = (page, data) => page.evaluate((d) => window.__host(d), data);

const streamingStatus = {
  type: 'status', connectionState: 'Streaming', connectionDetail: 'Streaming', hasStreamConfig: true,
  width: 1920, height: 1080, rotationDegrees: 90, sourceMirrored: true, fps: 59.94, bitrateMbps: 48.25, drops: 3,
  reconnects: 1, hasLatency: true, latencyIsEndToEnd: true, latencyMs: 41.7, latencyUncertaintyMs: 0.4,
  hasLatencyBreakdown: true, captureToSendMs: 12.5, senderToReceiveMs: 3.1, receiveToDecoderMs: 0.6, decoderMs: 8.2,
  decodedToPresentMs: 17.3, decoderPendingInputs: 1,
};

const defaultSettings = {
  type: 'settings', flip: false, rotation: 'auto', zoom: 1, panX: 0, panY: 0, brightness: 0, contrast: 0,
  saturation: 0, sharpness: 0, panelExpanded: true, capabilitiesKnown: true, brightnessSupported: true,
  contrastSupported: true, saturationSupported: false, sharpnessSupported: true, sharpnessPath: 'GPU shader',
  virtualCameraAvailable: true, virtualCameraState: 'not active', virtualCameraDetail: 'Virtual camera is off',
};

test('the page says ready once its listener is installed', async () => {
  const { page, errors } = await openPage();
  assert.deepEqual(await posted(page), ['ready']);
  assert.deepEqual(errors, []);
  await page.close();
});

test('each control sends its exact command', async () => {
  const { page } = await openPage();
  await host(page, defaultSettings);
  await page.evaluate(() => { window.__posted.length = 0; });
  await page.click('#flip');
  await page.selectOption('#rotation', '90');
  await page.selectOption('#rotation', 'auto');
  await page.$eval('#zoom', (el) => { el.value = '2.5'; el.dispatchEvent(new Event('input', { bubbles: true })); });
  await page.waitForFunction(() => window.__posted.some((m) => m.startsWith('set|zoom|')));
  await page.$eval('#brightness', (el) => { el.value = '-0.25'; el.dispatchEvent(new Event('input', { bubbles: true })); });
  await page.waitForFunction(() => window.__posted.some((m) => m.startsWith('set|brightness|')));
  await page.click('#reset');
  await page.click('#virtual-camera');
  await page.click('#panel-toggle');
  await page.click('#rail-rotate');
  await page.click('#rail-zoom-in');
  await page.click('#rail-camera');
  await page.click('#panel-toggle');
  assert.deepEqual(await posted(page), [
    'set|flip|1', 'set|rotation|90', 'set|rotation|auto', 'set|zoom|2.5', 'set|brightness|-0.25', 'reset',
    'virtualCamera', 'panel|0', 'set|rotation|0', 'set|zoom|1.25', 'virtualCamera', 'panel|1',
  ]);
  await page.close();
});

test('keyboard alone reaches and works the controls', async () => {
  const { page } = await openPage();
  await host(page, defaultSettings);
  await page.evaluate(() => { window.__posted.length = 0; });
  await page.focus('#flip');
  await page.keyboard.press('Space');
  await page.focus('#sharpness');
  await page.keyboard.press('ArrowRight');
  await page.waitForFunction(() => window.__posted.some((m) => m.startsWith('set|sharpness|')));
  assert.deepEqual(await posted(page), ['set|flip|1', 'set|sharpness|0.01']);
  // Every control has an accessible name.
  const unnamed = await page.$$eval('button, input, select', (els) => els
    .filter((el) => !(el.labels && el.labels.length) && !el.getAttribute('aria-label') && !el.textContent.trim())
    .map((el) => el.id));
  assert.deepEqual(unnamed, []);
  await page.close();
});

test('status and settings render, and bad input never breaks the page', async () => {
  const { page, errors } = await openPage();
  await host(page, streamingStatus);
  await host(page, { ...defaultSettings, zoom: 2, panX: 0.5, flip: true, rotation: '180',
    virtualCameraState: 'active', virtualCameraDetail: 'Velmo camera is live' });
  const text = (sel) => page.$eval(sel, (el) => el.textContent);
  assert.equal(await text('#state-badge'), 'Streaming');
  assert.equal(await text('#fact-resolution'), '1920×1080');
  assert.equal(await text('#fact-rotation'), '90° · mirrored');
  assert.equal(await text('#fact-fps'), '59.9 fps');
  assert.equal(await text('#fact-bitrate'), '48.3 Mbit/s');
  assert.equal(await text('#latency-value'), '42 ms ± 0.4');
  assert.equal(await text('#stat-drops'), '3');
  assert.match(await text('#breakdown-legend'), /Decode 8\.2 ms/);
  assert.equal(await text('#camera-label'), 'Stop virtual camera');
  assert.equal(await page.$eval('#flip', (el) => el.checked), true);
  assert.equal(await page.$eval('#rotation', (el) => el.value), '180');
  assert.equal(await page.$eval('#saturation', (el) => el.disabled), true);
  assert.match(await text('#saturation-reason'), /Not supported/);
  assert.equal(await page.$eval('#panX', (el) => el.disabled), false);

  for (const bad of [null, 5, 'not json', '[1,2]', [], { type: 'mystery' },
    { type: 'status', width: 'wide', fps: 'fast', connectionState: 42, hasLatency: 'yes', drops: -4 },
    { type: 'settings', zoom: 'big', rotation: 45, panelExpanded: 'no', virtualCameraState: {} },
    { type: 'hostError' }]) {
    await host(page, bad);
  }
  assert.deepEqual(errors, []);
  assert.equal(await text('#state-badge'), 'Unknown');
  assert.equal(await text('#fact-resolution'), '—');
  assert.equal(await page.$eval('#rotation', (el) => el.value), 'auto');
  assert.equal(await page.$eval('#panX', (el) => el.disabled), true, 'no zoom: panning is disabled');
  assert.equal(await page.$eval('#host-error', (el) => el.hidden), false);
  await page.close();
});

test('a host error stays until dismissed', async () => {
  const { page } = await openPage();
  await host(page, { type: 'hostError', detail: 'WSAStartup failed (10091)' });
  await host(page, streamingStatus);
  await host(page, defaultSettings);
  assert.equal(await page.$eval('#host-error', (el) => el.hidden), false);
  assert.equal(await page.$eval('#host-error-text', (el) => el.textContent), 'WSAStartup failed (10091)');
  await page.click('#host-error-dismiss');
  assert.equal(await page.$eval('#host-error', (el) => el.hidden), true);
  await page.close();
});

// The native preview covers this rectangle: no visible element of the page may reach into it.
async function intrusions(page, expanded) {
  return page.evaluate((panelExpanded) => {
    const w = window.innerWidth;
    const h = window.innerHeight;
    const left = panelExpanded ? 350 : 90;
    const rect = { left, top: 84, right: Math.max(left, w - 18), bottom: Math.max(84, h - 114) };
    const found = [];
    for (const el of document.querySelectorAll('body *')) {
      const style = getComputedStyle(el);
      if (style.display === 'none' || style.visibility === 'hidden' || el.closest('[hidden]')) continue;
      for (const box of el.getClientRects()) {
        if (box.width === 0 || box.height === 0) continue;
        const overlaps = box.left < rect.right && box.right > rect.left && box.top < rect.bottom && box.bottom > rect.top;
        if (overlaps) found.push(`${el.tagName.toLowerCase()}#${el.id || '?'}.${el.className}`);
      }
    }
    return found;
  }, expanded);
}

test('the preview rectangle stays free at every size, expanded and collapsed', async () => {
  for (const [width, height] of [[1264, 781], [900, 560], [1904, 1001], [640, 420], [400, 200]]) {
    const { page } = await openPage(width, height);
    await host(page, streamingStatus);
    await host(page, defaultSettings);
    await host(page, { type: 'hostError', detail: 'Virtual camera registration needs administrator approval.' });
    assert.deepEqual(await intrusions(page, true), [], `${width}x${height} expanded`);
    await host(page, { ...defaultSettings, panelExpanded: false });
    assert.deepEqual(await intrusions(page, false), [], `${width}x${height} collapsed`);
    await page.close();
  }
});

test('screenshots: streaming, idle, error, collapsed', async () => {
  const shots = {
    idle: [{ ...streamingStatus, connectionState: 'Waiting for iPhone', hasStreamConfig: false, fps: 0, bitrateMbps: 0,
      connectionDetail: 'Connect, unlock, and trust an iPhone running Velmo', hasLatency: false, drops: 0,
      reconnects: 0, decoderPendingInputs: 0, hasLatencyBreakdown: false }, defaultSettings],
    streaming: [streamingStatus, { ...defaultSettings, zoom: 1.5, sharpness: 0.3, virtualCameraState: 'active',
      virtualCameraDetail: 'Camera clients see the iPhone' }],
    error: [{ ...streamingStatus, connectionState: 'Error', connectionDetail: 'camera access was denied on the iPhone',
      hasStreamConfig: false, fps: 0, bitrateMbps: 0, hasLatency: false, hasLatencyBreakdown: false },
    { type: 'hostError', detail: 'Bundled idevice_id.exe was not found beside velmo_preview.exe.' },
    { ...defaultSettings, virtualCameraState: 'error', virtualCameraDetail: 'Windows 11 is required for the virtual camera.' }],
    collapsed: [streamingStatus, { ...defaultSettings, panelExpanded: false }],
  };
  for (const [name, messages] of Object.entries(shots)) {
    const { page } = await openPage();
    for (let i = 0; i < 30 && name === 'streaming'; ++i) {
      await host(page, { ...streamingStatus, latencyMs: 38 + 6 * Math.sin(i / 3) + (i % 7) });
    }
    for (const m of messages) await host(page, m);
    await page.screenshot({ path: path.join(artifacts, `page-${name}.png`) });
    await page.close();
  }
});

// The host's exact output (the receiver's own tests compare it byte for byte with its builders).
const golden = path.resolve(here, 'golden');
async function goldenMessages() {
  const text = await readFile(path.join(golden, 'host_messages.jsonl'), 'utf8');
  return text.split('\n').filter((l) => l.length > 0).map((l) => JSON.parse(l));
}

test('the host\'s own messages render, and the page reads every member they carry', async () => {
  const [status, settings, noController, hostError] = await goldenMessages();
  const { page, errors } = await openPage();
  for (const m of [status, settings]) await host(page, m);
  const text = (sel) => page.$eval(sel, (el) => el.textContent);
  assert.equal(await text('#state-badge'), 'Streaming');
  assert.equal(await text('#fact-resolution'), '1920×1080');
  assert.equal(await text('#fact-fps'), '59.9 fps');
  assert.equal(await page.$eval('#rotation', (el) => el.value), '180');
  assert.equal(await text('#camera-label'), 'Stop virtual camera');
  await host(page, noController);
  await host(page, hostError);
  assert.equal(await page.$eval('#host-error-text', (el) => el.textContent), hostError.detail);
  assert.deepEqual(errors, []);
  await page.close();

  // Every member but the type (and "virtualCameraAvailable", which is always true) is named in the
  // page's script (some through tables of names).
  const script = await readFile(path.join(pageDir, 'velmo.js'), 'utf8');
  const unread = [status, settings, hostError].flatMap((m) => Object.keys(m))
    .filter((k) => k !== 'type' && k !== 'virtualCameraAvailable' && !script.includes(k));
  assert.deepEqual(unread, []);
  assert.equal(Object.keys(status).length, 23);
  assert.equal(Object.keys(settings).length, 20);
});

test('every command the page sends is one the host accepts', async () => {
  const accepted = (await readFile(path.join(golden, 'page_commands.txt'), 'utf8')).split('\n').filter(Boolean);
  const shape = (c) => c.replace(/\|-?[0-9.]+$/, '|<number>');
  const known = new Set(accepted.map(shape));
  const { page } = await openPage();
  await host(page, { ...defaultSettings, zoom: 2 });
  await page.click('#flip');
  await page.selectOption('#rotation', '270');
  await page.$eval('#panX', (el) => { el.value = '0.5'; el.dispatchEvent(new Event('input', { bubbles: true })); });
  await page.waitForFunction(() => window.__posted.some((m) => m.startsWith('set|panX|')));
  await page.click('#reset');
  await page.click('#virtual-camera');
  await page.click('#panel-toggle');
  const sent = await posted(page);
  assert.deepEqual(sent.filter((c) => !known.has(shape(c))), []);
  await page.close();
});

test('a settings already in flight does not flip the panel back', async () => {
  const { page } = await openPage();
  await host(page, defaultSettings);
  await page.click('#panel-toggle');
  const collapsed = () => page.evaluate(() => document.body.classList.contains('panel-collapsed'));
  assert.equal(await collapsed(), true);
  await host(page, defaultSettings); // sent before the host saw "panel|0"
  assert.equal(await collapsed(), true, 'kept until a reply agrees');
  await host(page, { ...defaultSettings, panelExpanded: false });
  await host(page, defaultSettings); // the host changed it afterwards
  assert.equal(await collapsed(), false);
  await page.close();
});

// Visible text that does not fit: cut by its own box, by a clipping ancestor or by the window.
async function clippedTexts(page) {
  return page.evaluate(() => {
    const found = [];
    const visible = (el) => {
      const style = getComputedStyle(el);
      return style.display !== 'none' && style.visibility !== 'hidden' && !el.closest('[hidden]');
    };
    for (const el of document.querySelectorAll('body *')) {
      const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('').trim();
      if (!own || !visible(el) || el.closest('.visually-hidden')) continue;
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      const name = `${el.tagName.toLowerCase()}#${el.id || '?'} "${own.slice(0, 24)}"`;
      if (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1) {
        const style = getComputedStyle(el);
        if (style.overflow !== 'visible' || style.textOverflow === 'ellipsis') found.push(`${name} overflows itself`);
      }
      // Inside a scrolling container the text is reached by scrolling: not clipped.
      let scrolls = false;
      for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
        const o = getComputedStyle(a).overflowY;
        if (o === 'auto' || o === 'scroll') scrolls = true;
      }
      if (scrolls) continue;
      if (box.right > window.innerWidth + 0.5 || box.bottom > window.innerHeight + 0.5) found.push(`${name} leaves the window`);
      for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
        if (getComputedStyle(a).overflow === 'visible') continue;
        const clip = a.getBoundingClientRect();
        if (box.left < clip.left - 0.5 || box.right > clip.right + 0.5 || box.top < clip.top - 0.5 || box.bottom > clip.bottom + 0.5) {
          found.push(`${name} cut by ${a.tagName.toLowerCase()}#${a.id || '?'}.${a.className}`);
          break;
        }
      }
    }
    return found;
  });
}

test('no visible text is clipped, expanded or collapsed, with long stage times and a host error', async () => {
  const longStages = { ...streamingStatus, captureToSendMs: 123.4, senderToReceiveMs: 456.7, receiveToDecoderMs: 789.1,
    decoderMs: 234.5, decodedToPresentMs: 567.8, latencyMs: 999.9 };
  const problems = [];
  for (const [width, height] of [[1280, 780], [1264, 781], [1280, 820], [1904, 1001], [1366, 728]]) {
    for (const expanded of [true, false]) {
      for (const withError of [false, true]) {
        const { page } = await openPage(width, height);
        await host(page, longStages);
        await host(page, { ...defaultSettings, panelExpanded: expanded });
        if (withError) await host(page, { type: 'hostError', detail: 'Bundled idevice_id.exe was not found beside velmo_preview.exe.' });
        for (const p of await clippedTexts(page)) problems.push(`${width}x${height} ${expanded ? 'expanded' : 'collapsed'}${withError ? ' with error' : ''}: ${p}`);
        await page.close();
      }
    }
  }
  assert.deepEqual(problems, []);
});
