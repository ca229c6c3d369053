// The control page's memory over a long run: the JS heap and the DOM node count after 10,000
// "status" and "settings" deliveries against after 100, as ratios. Printed, not judged; a page
// that keeps something per message grows with the count.
//   node bench/page_memory.mjs     (from the repository root; uses tests/ui/node_modules)
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const { chromium } = createRequire(path.join(root, 'tests/ui/package.json'))('playwright-core');
const pageDir = path.join(root, 'assets/ui');
const [status, settings] = (await readFile(path.join(root, 'tests/ui/golden/host_messages.jsonl'), 'utf8'))
  .split('\n').filter(Boolean).map((l) => JSON.parse(l));

const types = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript' };
const server = createServer(async (req, res) => {
  const name = path.normalize(new URL(req.url, 'http://x').pathname).replace(/^[/\\]+/, '');
  const file = path.join(pageDir, name);
  let body;
  try {
    body = await readFile(file);
  } catch {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'content-type': types[path.extname(file)] || 'application/octet-stream' }).end(body);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const executablePath = process.env.CHROMIUM_PATH || execFileSync('which', ['chromium'], { encoding: 'utf8' }).trim();
const browser = await chromium.launch({ executablePath, args: ['--disable-gpu', '--js-flags=--expose-gc'] });
const page = await browser.newPage({ viewport: { width: 1280, height: 781 } });
await page.addInitScript(() => {
  const listeners = [];
  window.chrome = { webview: { postMessage: () => {}, addEventListener: (t, fn) => listeners.push(fn) } };
  window.__host = (data) => listeners.forEach((fn) => fn({ data }));
});
await page.goto(`http://127.0.0.1:${server.address().port}/velmo.html`);
const cdp = await page.context().newCDPSession(page);
await cdp.send('Performance.enable');

async function deliver(count) {
  await page.evaluate(({ s, t, n }) => {
    for (let i = 0; i < n; ++i) {
      window.__host({ ...s, latencyMs: 40 + (i % 17), fps: 30 + (i % 3) });
      window.__host({ ...t, zoom: 1 + (i % 4) });
    }
  }, { s: status, t: settings, n: count });
}
async function measure() {
  await page.evaluate(() => window.gc && window.gc());
  const { metrics } = await cdp.send('Performance.getMetrics');
  const value = (name) => metrics.find((m) => m.name === name).value;
  return { heap: value('JSHeapUsedSize'), nodes: value('Nodes') };
}

await deliver(100);
const early = await measure();
await deliver(9900);
const late = await measure();
console.log(`after 100:    heap ${(early.heap / 1024).toFixed(0)} KiB, ${early.nodes} DOM nodes`);
console.log(`after 10,000: heap ${(late.heap / 1024).toFixed(0)} KiB, ${late.nodes} DOM nodes`);
console.log(`ratios: heap ${(late.heap / early.heap).toFixed(3)}, DOM nodes ${(late.nodes / early.nodes).toFixed(3)}`);
await browser.close();
server.close();
