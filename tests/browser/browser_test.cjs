// The host in a real browser (headless Chromium): a plain HTML form uploads a JPEG, the page
// shows the stored photo in an <img> that decodes, a reload revalidates it (304), and a page on
// another origin uploads a 2 MB photo with fetch, which it may read the answer of only when
// the host was started with --cors-origin for that origin. With signing keys, the plain form
// uploads to a URL `quarnel-host sign` minted, and is refused without one; a host that lists
// another origin refuses the form's upload. A host with --widths serves the thumbnails of an
// upload to an <img srcset>, which picks the width its layout needs and revalidates it with a
// 304 on reload.
// Usage: node browser_test.cjs HOST MODULE STORE [SCREENSHOT [THUMBNAILS_SCREENSHOT]];
// PLAYWRIGHT_CORE names the playwright-core package directory.
'use strict';
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const { execFileSync, spawn } = require('node:child_process');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const [HOST, MODULE, STORE, SCREENSHOT, THUMBNAILS_SCREENSHOT] = process.argv.slice(2);
const WIDTHS = [160, 320, 640];
const PAGE = fs.readFileSync(path.join(__dirname, 'page.html'));
const SCRATCH = fs.mkdtempSync(path.join(os.tmpdir(), 'quarnel-browser-'));

// The host on a free loopback port; resolves once it prints its "listening on" line.
// The free-space floor is off, so that a nearly full disk does not refuse the test's uploads.
function startHost(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(HOST, ['--module', MODULE, '--listen', '127.0.0.1:0', '--min-free-space=0', ...args],
                        { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '', log = '';
    const timer = setTimeout(() => reject(new Error('the host does not listen:\n' + log)), 30000);
    child.stderr.on('data', (d) => { log += d; });
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (http:\/\/\S+)\n/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({
          url: m[1],
          log: () => log,
          stop: () => new Promise((done) => { child.once('exit', (code) => done(code)); child.kill('SIGTERM'); }),
        });
      }
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`the host ended (${code}):\n${log}`)); });
  });
}

// The test page on an origin of its own.
function startPageServer() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(PAGE);
    });
    server.listen(0, '127.0.0.1', () => resolve({ origin: `http://127.0.0.1:${server.address().port}`, server }));
  });
}

// A JPEG the browser itself encodes: a drawn picture, or noise that compresses badly.
async function makeJpeg(page, width, height, noise) {
  const base64 = await page.evaluate(async ({ width, height, noise }) => {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const g = canvas.getContext('2d');
    if (noise) {
      const image = g.createImageData(width, height);
      for (let at = 0; at < image.data.length; at += 65536)
        crypto.getRandomValues(image.data.subarray(at, Math.min(at + 65536, image.data.length)));
      for (let at = 3; at < image.data.length; at += 4) image.data[at] = 255;
      g.putImageData(image, 0, 0);
    } else {
      const sky = g.createLinearGradient(0, 0, 0, height);
      sky.addColorStop(0, '#3b6fb6');
      sky.addColorStop(1, '#f2c078');
      g.fillStyle = sky;
      g.fillRect(0, 0, width, height);
      g.fillStyle = '#2f4f2f';
      g.beginPath();
      g.moveTo(0, height);
      g.lineTo(width * 0.35, height * 0.45);
      g.lineTo(width * 0.6, height * 0.75);
      g.lineTo(width * 0.8, height * 0.55);
      g.lineTo(width, height);
      g.fill();
      g.fillStyle = '#fff8e0';
      g.beginPath();
      g.arc(width * 0.78, height * 0.25, height * 0.1, 0, 2 * Math.PI);
      g.fill();
      g.font = `bold ${Math.round(height / 8)}px sans-serif`;
      g.fillText('Quarnel', width * 0.06, height * 0.2);
    }
    const blob = await new Promise((done) => canvas.toBlob(done, 'image/jpeg', 0.95));
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let text = '';
    for (let at = 0; at < bytes.length; at += 0x8000)
      text += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
    return btoa(text);
  }, { width, height, noise });
  return Buffer.from(base64, 'base64');
}

// Uploads `bytes` as the form part "photo" with fetch from the current page; the answer's
// status, or "refused: <error>" when the browser keeps the answer from the page.
function fetchUpload(page, url, bytes) {
  return page.evaluate(async ({ url, base64 }) => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const form = new FormData();
    form.append('photo', new Blob([bytes], { type: 'image/jpeg' }), 'big.jpg');
    try {
      return (await fetch(url, { method: 'POST', body: form })).status;
    } catch (error) {
      return `refused: ${error.name}`;
    }
  }, { url, base64: bytes.toString('base64') });
}

async function waitFor(predicate, what) {
  for (let i = 0; i < 100; ++i) {
    if (predicate()) return;
    await new Promise((done) => setTimeout(done, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

const stored = (item) => path.join(STORE, `${item}.jpg`);

async function main() {
  const items = {
    form: `browser-${process.pid}-form`, cors: `browser-${process.pid}-cors`, plain: `browser-${process.pid}-plain`,
    signed: `browser-${process.pid}-signed`, elsewhere: `browser-${process.pid}-elsewhere`,
    thumbs: `browser-${process.pid}-thumbs`,
  };
  fs.mkdirSync(STORE, { recursive: true });
  const { origin, server } = await startPageServer();
  const withCors = await startHost(['--cors-origin', origin]);
  const plain = await startHost([]);
  const keys = path.join(SCRATCH, 'signing-keys');
  fs.writeFileSync(keys, `k1 ${'5a'.repeat(32)}\n`);
  const signing = await startHost(['--signing-keys', keys, '--cors-origin', origin]);
  const elsewhere = await startHost(['--cors-origin', 'https://good.example']);
  const thumbs = await startHost(['--cors-origin', origin, '--check-jpeg', '--widths', WIDTHS.join(',')]);
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium' });
  let passed = 0, failed = 0;
  const check = async (name, body) => {
    try {
      await body();
      ++passed;
      console.log(`ok: ${name}`);
    } catch (error) {
      ++failed;
      console.log(`FAIL: ${name}: ${error.stack}`);
    }
  };
  try {
    const page = await browser.newPage({ viewport: { width: 720, height: 640 } });
    await page.goto(`${origin}/`);
    const photo = await makeJpeg(page, 480, 320, false);
    const big = await makeJpeg(page, 1700, 1300, true);
    assert.ok(big.length >= 2000000, `the noise photo has ${big.length} bytes`);
    const photoUrl = `${withCors.url}/images/${items.form}/photo`;

    await check('a plain form uploads a JPEG as the part "photo"', async () => {
      await page.goto(`${origin}/?action=${encodeURIComponent(photoUrl)}`);
      await page.setInputFiles('input[name=photo]', { name: 'photo.jpg', mimeType: 'image/jpeg', buffer: photo });
      await page.fill('input[name=caption]', 'evening');
      const [answer] = await Promise.all([page.waitForNavigation(), page.click('button')]);
      assert.equal(answer.status(), 200);
      assert.ok(fs.readFileSync(stored(items.form)).equals(photo), 'the stored photo differs from the upload');
    });

    await check('the stored photo decodes in an <img>', async () => {
      await page.goto(`${origin}/?img=${encodeURIComponent(photoUrl)}`);
      await page.waitForFunction(() => document.getElementById('photo').complete);
      const size = await page.evaluate(() => [document.getElementById('photo').naturalWidth, document.getElementById('photo').naturalHeight]);
      assert.deepEqual(size, [480, 320]);
      const shot = SCREENSHOT || path.join(SCRATCH, 'page.png');
      await page.screenshot({ path: shot, fullPage: true });
    });

    await check('a reload revalidates the photo and gets a 304', async () => {
      const revalidated = new RegExp(`"GET /images/${items.form}/photo[^"]*" 304 `);
      assert.ok(!revalidated.test(withCors.log()), 'a 304 before the reload');
      await page.reload();
      await page.waitForFunction(() => document.getElementById('photo').complete);
      assert.equal(await page.evaluate(() => document.getElementById('photo').naturalWidth), 480);
      await waitFor(() => revalidated.test(withCors.log()), 'a 304 in the access log');
    });

    // The plain form posts to `action`; the status of the page the browser is shown.
    const formUpload = async (action) => {
      await page.goto(`${origin}/?action=${encodeURIComponent(action)}`);
      await page.setInputFiles('input[name=photo]', { name: 'photo.jpg', mimeType: 'image/jpeg', buffer: photo });
      const [answer] = await Promise.all([page.waitForNavigation(), page.click('button')]);
      return answer.status();
    };

    await check('a plain form uploads to a URL that quarnel-host sign minted', async () => {
      const target = `${signing.url}/images/${items.signed}/photo`;
      const minted = execFileSync(HOST, ['sign', '--signing-keys', keys, '--kid', 'k1', '--method', 'POST',
                                         '--expires-in', '600', '--max-bytes', '1000000', target]).toString().trim();
      assert.equal(await formUpload(minted), 200);
      assert.ok(fs.readFileSync(stored(items.signed)).equals(photo), 'the stored photo differs from the upload');
      fs.rmSync(stored(items.signed));
      assert.equal(await formUpload(target), 401);
      assert.ok(!fs.existsSync(stored(items.signed)), 'stored without a signature');
    });

    await check('a host that lists another origin refuses the form of this page', async () => {
      assert.equal(await formUpload(`${elsewhere.url}/images/${items.elsewhere}/photo`), 403);
      assert.ok(!fs.existsSync(stored(items.elsewhere)), 'stored from an unlisted origin');
    });

    await check('a page on another origin uploads 2 MB with --cors-origin and reads the answer', async () => {
      await page.goto(`${origin}/`);
      assert.equal(await fetchUpload(page, `${withCors.url}/images/${items.cors}/photo`, big), 200);
      assert.ok(fs.readFileSync(stored(items.cors)).equals(big), 'the stored photo differs from the upload');
    });

    await check('without --cors-origin the browser keeps the answer from that page', async () => {
      assert.equal(await fetchUpload(page, `${plain.url}/images/${items.plain}/photo`, big), 'refused: TypeError');
    });

    await check('<img srcset> picks the thumbnail of the width it shows and revalidates it', async () => {
      const url = `${thumbs.url}/images/${items.thumbs}/photo`;
      await page.goto(`${origin}/`);
      assert.equal(await fetchUpload(page, url, await makeJpeg(page, 1600, 1200, false)), 200);
      const shown = `${origin}/?thumbnails=${encodeURIComponent(url)}&widths=${WIDTHS.join(',')}`;
      // Tall enough for the whole page: a resize or a full-page capture makes the browser choose
      // again, and it then takes the widest thumbnail it has in its cache.
      await page.setViewportSize({ width: 720, height: 1400 });
      const loaded = () => page.waitForFunction((count) => {
        const images = [...document.querySelectorAll('#thumbnails img')];
        return images.length === count && images.every((i) => i.complete && i.naturalWidth > 0);
      }, WIDTHS.length + 1);
      await page.goto(shown);
      await loaded();
      const chosen = await page.evaluate(() => document.getElementById('chosen').currentSrc);
      assert.equal(chosen, `${url}?width=320`);
      const sizes = await page.evaluate(() =>
        [...document.querySelectorAll('#widths img')].map((i) => [i.naturalWidth, i.naturalHeight]));
      assert.deepEqual(sizes, [[160, 120], [320, 240], [640, 480]]);
      const shot = THUMBNAILS_SCREENSHOT || path.join(SCRATCH, 'thumbnails.png');
      await page.screenshot({ path: shot });
      const revalidated = new RegExp(`"GET /images/${items.thumbs}/photo\\?width=320[^"]*" 304 `);
      assert.ok(!revalidated.test(thumbs.log()), 'a 304 before the reload');
      await page.reload();
      await loaded();
      await waitFor(() => revalidated.test(thumbs.log()), 'a 304 for ?width=320 in the access log');
      await page.setViewportSize({ width: 720, height: 640 });
    });
  } finally {
    await browser.close();
    server.close();
    for (const host of [withCors, plain, signing, elsewhere, thumbs]) {
      const code = await host.stop();
      if (code !== 0) { ++failed; console.log(`FAIL: the host exited with ${code}:\n${host.log()}`); }
    }
    for (const item of Object.values(items))
      for (const name of [`${item}.jpg`, `raw_${item}.jpg`, ...WIDTHS.map((w) => `w${w}/${item}.jpg`)])
        fs.rmSync(path.join(STORE, name), { force: true });
    fs.rmSync(SCRATCH, { recursive: true, force: true });
  }
  console.log(`browser_test: ${passed} passed, ${failed} failed`);
  process.exitCode = failed === 0 ? 0 : 1;
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
