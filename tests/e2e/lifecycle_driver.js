// Drives one session of the launcher's page in headless Chromium through a
// list of steps, for the life of an installation over many updates.
//
//   node lifecycle_driver.js URL OUTPUT_DIR NAME STEP...
//
// Steps, run in order:
//   title=TEXT      wait until the status title is TEXT
//   detail=TEXT     wait until the status detail is TEXT
//   text=ID:TEXT    wait until the element with that id shows TEXT
//   print=ID        print what the element with that id shows, as "NAME: ID=TEXT"
//   elapsed         print the milliseconds since KALDO_DRIVER_T0 (milliseconds since the epoch),
//                   or else since the page was first asked for, as "NAME: elapsed=MS"
//   click=ID        click the button with that id
//   button=ID:TEXT  wait until the button with that id reads TEXT
//   ask=COMMAND:TYPE send the page command as the page sends it (also one
//                   its buttons do not offer now) and wait for the next
//                   launcher message of that type
//   closed          wait until the page says the launcher has closed
//   either=TEXT     wait until the status title is TEXT or the page says the
//                   launcher has closed; prints which ("closed" ends the session)
//   styled          the notice on screen is drawn in the page's own styles
//   foreign         a page of another 127.0.0.1 port in the same browser embeds
//                   the event stream and posts "close" with the player's
//                   cookie: the player's page keeps its stream and the
//                   launcher its life (a check still answers)
//   run=COMMAND     run a shell command and wait for it (it may wait itself)
//   shot=NAME       save a screenshot NAME.png
//   never=TEXT      at the end: the status title was never TEXT in this session
//   close           close the launcher from the page
//
// Prints one line per step passed; exits 1 with the reason otherwise.

const path = require('path');
const fs = require('fs');
const { execFileSync } = require('child_process');
const { chromium } = require('playwright-core');

const [url, outputDir, name, ...steps] = process.argv.slice(2);

const textOf = (id) => document.getElementById(id) && document.getElementById(id).textContent;

// Cookies know no ports: the launcher's server must tell such requests
// from its page's own. The stream, if served, never ends, and the image
// then never settles.
async function foreignPageTries(page) {
  const http = require('http');
  const target = new URL('.', page.url()).href;
  const html = `<!doctype html><img id="stream" src="${target}events"><script>
    window.tried = Promise.all([
      new Promise((resolve) => { const i = document.getElementById('stream'); i.onload = i.onerror = resolve; }),
      fetch('${target}message', { method: 'POST', body: 'close', credentials: 'include', mode: 'no-cors',
        headers: { 'Content-Type': 'text/plain' } }).catch(() => {}),
    ]).then(() => 'settled');
    </script>`;
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const visitor = await page.context().newPage();
  try {
    await visitor.goto(`http://127.0.0.1:${server.address().port}/`);
    const outcome = await visitor.evaluate(() => Promise.race([
      window.tried, new Promise((resolve) => setTimeout(() => resolve('the stream was served'), 20000))]));
    if (outcome !== 'settled') throw new Error('another port\'s page: ' + outcome);
  } finally {
    await visitor.close();
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
  }
  if (await page.locator('#closed').isVisible()) throw new Error('the player\'s page lost its stream');
  const before = await page.evaluate(() => window.__titles.length);
  await page.click('#check', { timeout: 10000 });
  await page.waitForFunction((n) => window.__titles.length > n && !document.getElementById('closed').offsetParent &&
    document.getElementById('status-title').textContent !== '正在检查版本', before, { timeout: 60000, polling: 50 })
    .catch(() => { throw new Error('the player\'s page was told no check after another port\'s page'); });
}

async function main() {
  fs.mkdirSync(outputDir, { recursive: true });
  const browser = await chromium.launch({
    executablePath: process.env.KALDO_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox'],
  });
  let page;
  const never = [];
  try {
    // A context of its own, so that another page can share its cookies.
    page = await (await browser.newContext({ viewport: { width: 1240, height: 760 } })).newPage();
    // Every title the page shows, however briefly, for the never= checks.
    await page.addInitScript(() => {
      window.__titles = [];
      document.addEventListener('DOMContentLoaded', () => {
        const title = document.getElementById('status-title');
        new MutationObserver(() => window.__titles.push(title.textContent))
          .observe(title, { childList: true, characterData: true, subtree: true });
      });
    });
    const asked = Number(process.env.KALDO_DRIVER_T0) || Date.now();
    await page.goto(url);
    // Every message type from the launcher, counted, for the ask= steps.
    await page.evaluate(() => {
      window.__heard = {};
      window.chrome.webview.addEventListener('message', (e) => {
        const type = e.data && e.data.type;
        window.__heard[type] = (window.__heard[type] || 0) + 1;
      });
    });
    for (const step of steps) {
      const at = step.indexOf('=');
      const verb = at < 0 ? step : step.slice(0, at);
      const arg = at < 0 ? '' : step.slice(at + 1);
      if (verb === 'title' || verb === 'detail') {
        const id = verb === 'title' ? 'status-title' : 'status-detail';
        await page.waitForFunction(([i, t]) => {
          const e = document.getElementById(i);
          return e && e.textContent === t;
        }, [id, arg], { timeout: 180000, polling: 50 }).catch(async () => {
          throw new Error(`${verb} "${arg}" not shown; the page shows "${await page.evaluate(textOf, 'status-title')}"` +
                          ` / "${await page.evaluate(textOf, 'status-detail')}"`);
        });
      } else if (verb === 'text') {
        const [id, text] = [arg.slice(0, arg.indexOf(':')), arg.slice(arg.indexOf(':') + 1)];
        await page.waitForFunction(([i, t]) => {
          const e = document.getElementById(i);
          return e && e.textContent === t;
        }, [id, text], { timeout: 60000, polling: 50 }).catch(async () => {
          throw new Error(`#${id} does not show "${text}" but "${await page.evaluate(textOf, id)}"`);
        });
      } else if (verb === 'elapsed') {
        console.log(`${name}: elapsed=${Date.now() - asked}`);
        continue;
      } else if (verb === 'print') {
        console.log(`${name}: ${arg}=${await page.evaluate(textOf, arg)}`);
        continue;
      } else if (verb === 'click') {
        await page.click('#' + arg, { timeout: 10000 });
      } else if (verb === 'button') {
        const [id, text] = [arg.slice(0, arg.indexOf(':')), arg.slice(arg.indexOf(':') + 1)];
        await page.waitForFunction(([i, t]) => {
          const e = document.getElementById(i);
          return e && !e.hidden && e.textContent === t;
        }, [id, text], { timeout: 180000, polling: 50 }).catch(async () => {
          throw new Error(`button ${id} does not read "${text}"; it reads "${await page.evaluate(textOf, id)}"`);
        });
      } else if (verb === 'ask') {
        const [command, type] = [arg.slice(0, arg.indexOf(':')), arg.slice(arg.indexOf(':') + 1)];
        const before = await page.evaluate((t) => window.__heard[t] || 0, type);
        await page.evaluate((c) => window.chrome.webview.postMessage(c), command);
        await page.waitForFunction(([t, n]) => (window.__heard[t] || 0) > n, [type, before],
          { timeout: 60000, polling: 50 }).catch(() => {
          throw new Error(`no ${type} message answered ${command}`);
        });
      } else if (verb === 'either') {
        const seen = await page.waitForFunction((t) => {
          const closed = document.getElementById('closed');
          if (closed && !closed.hidden) return 'closed';
          const e = document.getElementById('status-title');
          return e && e.textContent === t ? 'title' : false;
        }, arg, { timeout: 180000, polling: 50 }).then((handle) => handle.jsonValue());
        console.log(`${name}: ${seen}`);
        if (seen === 'closed') break;
      } else if (verb === 'closed') {
        await page.waitForSelector('#closed', { state: 'visible', timeout: 240000 });
      } else if (verb === 'styled') {
        // The page's styles outlive its server: the notice is its card, not
        // the browser's default look, and the window buttons are gone.
        const look = await page.evaluate(() => {
          const box = getComputedStyle(document.querySelector('.closed-box'));
          const notice = getComputedStyle(document.getElementById('closed'));
          return { position: notice.position, radius: box.borderRadius, padding: box.paddingTop,
                   background: box.backgroundColor,
                   controls: getComputedStyle(document.querySelector('.window-controls')).display };
        });
        if (look.position !== 'fixed' && look.position !== 'absolute' || look.radius === '0px' ||
            look.padding === '0px' || look.background === 'rgba(0, 0, 0, 0)' || look.controls !== 'none') {
          throw new Error('the notice is not drawn in the page\'s styles: ' + JSON.stringify(look));
        }
      } else if (verb === 'foreign') {
        await foreignPageTries(page);
      } else if (verb === 'run') {
        execFileSync('bash', ['-c', arg], { stdio: 'inherit' });
      } else if (verb === 'shot') {
        await page.screenshot({ path: path.join(outputDir, arg + '.png') });
      } else if (verb === 'never') {
        never.push(arg);
        continue;
      } else if (verb === 'close') {
        await page.click('#close');
        await page.waitForSelector('#closed', { state: 'visible', timeout: 30000 });
      } else {
        throw new Error('unknown step ' + step);
      }
      console.log(`${name}: ${step}`);
    }
    const titles = await page.evaluate(() => window.__titles);
    for (const title of never) {
      if (titles.includes(title)) throw new Error(`"${title}" was shown: ${titles.join(' → ')}`);
    }
    console.log(`${name}: titles ${titles.join(' → ')}`);
  } catch (error) {
    if (page) await page.screenshot({ path: path.join(outputDir, 'failed-' + name + '.png') }).catch(() => {});
    throw error;
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (error) => {
  console.error(String(error && error.stack || error));
  process.exit(1);
});
