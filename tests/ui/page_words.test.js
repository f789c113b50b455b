'use strict';
// The page in the player's words: one filled button per state and the
// controls that can work, labels that say what the player asked for, no
// English of the page's own at any scale, nothing clipped, the keyboard
// reaches every control, and the figures of a download agree.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { launcherPage, state, recovery, SENT } = require('./page_harness');

const ctx = launcherPage();
const push = (message) => ctx.pushAndSettle(message);

const GiB = 1024 * 1024 * 1024;
const MiB = 1024 * 1024;
const LONG_ROOT = 'C:\\Users\\player\\AppData\\Local\\Kaldo\\Games\\第二赛季\\卡朵正式服';
const CONFIGURATION = { type: 'configuration', platform: 'Windows', channel: 'stable', installRoot: LONG_ROOT };
const FIRST_RELEASE = { type: 'release', installedVersion: '', version: '1.1.0', downloadBytes: 2.1 * MiB,
  neededBytes: 66.1 * MiB, availableBytes: 40 * GiB };
const RELEASE = { type: 'release', installedVersion: '1.0.0', version: '1.1.0', downloadBytes: 1.5 * GiB,
  neededBytes: 1.5 * GiB + 64 * MiB, availableBytes: 40 * GiB };

const { CHECKING, NEEDS_DOWNLOAD, READY, OPTIONAL, MANDATORY, APPLYING, OFFLINE, UNAVAILABLE, ERROR, LAUNCH_FAILED,
  REPAIR_OFFERED } = SENT;
const DOWNLOADING = state('Downloading', '正在下载', '正在校验并写入暂存目录（需下载 1.5 GiB）', { showCancel: true });
const VERIFYING = state('Downloading', '正在校验游戏文件', '正在核对已安装文件的 SHA-256', { showCancel: true });
const REPAIR_REFUSED = recovery('检测到多个未完成的更新操作；请保留 journal/backup 并联系维护人员', false);
const REPAIR_FAILED = state('Error', '操作未完成', '更新程序未能启动', { showStart: true, startEnabled: true });
const UNINSTALLED = state('DownloadRequired', '游戏已卸载', '安装目录已清空，可以重新下载游戏', { showDownload: true });
const UNINSTALL_DONE = { type: 'gameUninstallResult', success: true, message: '游戏已卸载' };
const GAME_RUNNING = { type: 'gameRunning', running: true };
const WRITE_FAILED = state('Error', '操作未完成', 'partial download write failed');
const UPDATE_FAILED = state('Error', '操作未完成', 'download stream read failed', { showStart: true, startEnabled: true });
const CANCELLED = state('Error', '操作未完成', '下载已取消，已保留续传文件', { showStart: true, startEnabled: true });
const VERIFY_FAILED = state('Error', '操作未完成', 'download stream read failed', { showStart: true, startEnabled: true });

// actions: every shown action button, 'primary' for the filled one.
const STATES = [
  { name: 'connecting', messages: [], actions: {}, verify: false, label: '' },
  { name: 'checking', messages: [CHECKING], actions: {}, verify: false, label: '检查中' },
  { name: 'first-offer', messages: [FIRST_RELEASE, NEEDS_DOWNLOAD], actions: { download: 'primary' }, verify: false,
    label: '尚未安装' },
  { name: 'first-install-downloading', messages: [FIRST_RELEASE, NEEDS_DOWNLOAD, DOWNLOADING],
    actions: { cancel: 'enabled' }, verify: false, label: '正在安装' },
  { name: 'first-install-applying', messages: [NEEDS_DOWNLOAD, DOWNLOADING, APPLYING], actions: {}, verify: false,
    label: '正在安装' },
  { name: 'ready', messages: [READY], actions: { start: 'primary' }, verify: true, label: '已就绪' },
  { name: 'optional-update', messages: [RELEASE, OPTIONAL], actions: { update: 'primary', start: 'enabled' },
    verify: true, label: '有新版本' },
  { name: 'mandatory-update', messages: [RELEASE, MANDATORY], actions: { update: 'primary', start: 'disabled' },
    verify: true, label: '必须更新' },
  { name: 'update-downloading', messages: [RELEASE, OPTIONAL, DOWNLOADING], actions: { cancel: 'enabled' },
    verify: false, label: '正在更新' },
  { name: 'update-applying', messages: [OPTIONAL, DOWNLOADING, APPLYING], actions: {}, verify: false,
    label: '正在更新' },
  { name: 'verifying', messages: [READY, VERIFYING], actions: { cancel: 'enabled' }, verify: false, label: '正在校验' },
  { name: 'game-running', messages: [READY, GAME_RUNNING], actions: { start: 'disabled' }, verify: true,
    label: '已就绪' },
  { name: 'offline-ready', messages: [OFFLINE], actions: { start: 'primary' }, verify: true, label: '离线可玩' },
  { name: 'service-unavailable', messages: [UNAVAILABLE], actions: {}, verify: false, label: '服务不可用' },
  { name: 'error-before-install', messages: [ERROR], actions: {}, verify: false, label: '出错' },
  { name: 'launch-failed', messages: [READY, LAUNCH_FAILED], actions: { start: 'primary' }, verify: true,
    label: '出错' },
  { name: 'recovery-offered', messages: [READY, REPAIR_OFFERED], actions: { repair: 'primary' }, verify: false,
    label: '出错' },
  { name: 'recovery-refused', messages: [READY, REPAIR_REFUSED], actions: {}, verify: false, label: '出错' },
  { name: 'repairing', messages: [READY, REPAIR_OFFERED, APPLYING], actions: {}, verify: false, label: '正在修复' },
  { name: 'repair-failed', messages: [READY, REPAIR_OFFERED, APPLYING, REPAIR_FAILED], actions: { start: 'primary' },
    verify: false, label: '出错' },
  { name: 'uninstalled', messages: [READY, UNINSTALL_DONE, UNINSTALLED], actions: { download: 'primary' },
    verify: false, label: '尚未安装' },
  { name: 'install-failed', messages: [FIRST_RELEASE, NEEDS_DOWNLOAD, DOWNLOADING, WRITE_FAILED],
    actions: { retry: 'primary' }, verify: false, label: '出错' },
  { name: 'update-failed', messages: [RELEASE, OPTIONAL, DOWNLOADING, UPDATE_FAILED],
    actions: { retry: 'primary', start: 'enabled' }, verify: true, label: '出错' },
  { name: 'update-cancelled', messages: [RELEASE, OPTIONAL, DOWNLOADING, CANCELLED],
    actions: { retry: 'primary', start: 'enabled' }, verify: true, label: '出错' },
  { name: 'verify-failed', messages: [READY, VERIFYING, VERIFY_FAILED], actions: { start: 'primary' }, verify: true,
    label: '出错' },
];

async function openAt(c, options = {}) {
  await ctx.open(options);
  await push(CONFIGURATION);
  for (const message of c.messages) await push(message);
}

// Every shown button of the page: 'primary', 'enabled' or 'disabled'.
async function shownButtons() {
  return ctx.page.evaluate(() => {
    const seen = {};
    for (const b of document.querySelectorAll('button')) {
      if (b.offsetParent === null) continue;
      seen[b.id] = b.classList.contains('primary') ? 'primary' : b.disabled ? 'disabled' : 'enabled';
    }
    return seen;
  });
}

const ACTIONS = ['download', 'update', 'start', 'cancel', 'repair', 'retry'];

test('every state shows its buttons with one filled, and offers verification only when it can work', async () => {
  for (const c of STATES) {
    await openAt(c);
    const shown = await shownButtons();
    const actions = Object.fromEntries(Object.entries(shown).filter(([id]) => ACTIONS.includes(id)));
    assert.deepEqual(actions, c.actions, c.name);
    assert.ok(Object.values(shown).filter((v) => v === 'primary').length <= 1, `${c.name}: one filled button`);
    assert.equal('verify' in shown, c.verify, `${c.name}: verification offered`);
    assert.equal(await ctx.text('#mode'), c.label, c.name);
  }
  // A first install is offered as an install.
  await openAt(STATES.find((s) => s.name === 'first-offer'));
  assert.equal(await ctx.text('#download'), '安装');
});

// Every word of Latin letters the page itself shows: text and the titles and
// labels of what is visible, less what the launcher sent (its texts are its
// own), versions, units, paths and the product's name.
async function ownLatinWords(sent) {
  return ctx.page.evaluate((launcherTexts) => {
    const found = [];
    const scan = (text) => {
      let rest = String(text || '');
      if (launcherTexts.some((t) => t.includes(rest.trim()) && rest.trim() !== '')) return;
      for (const t of launcherTexts) rest = rest.split(t).join(' ');
      rest = rest.replace(/Kaldo Launcher|Kaldo/g, ' ')
        .replace(/\b(?:B|KiB|MiB|GiB|TiB)(?:\/s)?(?![A-Za-z])/g, ' ')
        .replace(/\d+(?:\.\d+)+/g, ' ');
      const words = rest.match(/[A-Za-z]+/g);
      if (words) found.push(...words);
    };
    scan(document.title);
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_ELEMENT);
    for (let el = walker.currentNode; el; el = walker.nextNode()) {
      if (el.closest('script, .logo') || el.getClientRects().length === 0) continue;
      for (const attr of ['title', 'aria-label', 'aria-valuetext', 'placeholder']) scan(el.getAttribute(attr));
      for (const node of el.childNodes) if (node.nodeType === Node.TEXT_NODE) scan(node.textContent);
    }
    return found;
  }, sent);
}

function launcherTexts(messages) {
  const texts = [];
  for (const m of [CONFIGURATION, ...messages]) {
    for (const key of ['title', 'detail', 'message', 'installRoot']) if (typeof m[key] === 'string' && m[key]) texts.push(m[key]);
  }
  return texts;
}

// Text that its box or a box around it that hides overflow cuts off, or
// that lies outside the window. The path box cuts on purpose and shows the
// whole path on hover.
async function clippedTexts() {
  return ctx.page.evaluate(() => {
    const clipped = [];
    const hides = (el) => ['hidden', 'clip'].includes(getComputedStyle(el).overflowX) ||
      ['hidden', 'clip'].includes(getComputedStyle(el).overflowY);
    for (const el of document.querySelectorAll('body *')) {
      if (el.getClientRects().length === 0 || el.closest('.announce, script')) continue;
      const text = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('').trim();
      if (!text) continue;
      const r = el.getBoundingClientRect();
      const name = `${el.id || el.className || el.tagName}: ${text.slice(0, 30)}`;
      if (el.classList.contains('path') || el.closest('.path')) {
        if (!el.closest('.path').title) clipped.push(`${name} (a cut path without its whole form)`);
        continue;
      }
      if (hides(el) && (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1)) {
        clipped.push(name);
        continue;
      }
      for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
        if (!hides(a)) continue;
        const b = a.getBoundingClientRect();
        if (r.left < b.left - 1 || r.right > b.right + 1 || r.top < b.top - 1 || r.bottom > b.bottom + 1) {
          clipped.push(`${name} (cut by ${a.id || a.className || a.tagName})`);
          break;
        }
      }
      if (r.right > innerWidth + 1 || r.bottom > innerHeight + 1) clipped.push(`${name} (outside the window)`);
    }
    return clipped;
  });
}

// The window of the launcher's browser is 1240 x 760 at any scale, as far as
// the screen allows: a 1920 x 1080 screen less its task bar.
const SCALES = [
  { scale: 1, viewport: { width: 1240, height: 760 } },
  { scale: 1.5, viewport: { width: 1240, height: 640 } },
  { scale: 2, viewport: { width: 960, height: 480 } },
];

// What the page shows once its stream has ended: the hand-off to the update
// program, or a launcher that has closed.
const NOTICES = [
  { name: 'handed-off-install', messages: [FIRST_RELEASE, NEEDS_DOWNLOAD, DOWNLOADING, APPLYING] },
  { name: 'handed-off-repair', messages: [READY, REPAIR_OFFERED, APPLYING] },
  { name: 'launcher-closed', messages: [READY] },
];

async function openEnded(c, options = {}) {
  await openAt(c, options);
  ctx.server.endStream();
  await ctx.page.locator('#closed').waitFor({ state: 'visible' });
}

test('at 100, 150 and 200 % no state shows English of its own or clipped text, with a screenshot of each', async () => {
  for (const { scale, viewport } of SCALES) {
    for (const [c, open] of [...STATES.map((c) => [c, openAt]), ...NOTICES.map((c) => [c, openEnded])]) {
      await open(c, { scale, viewport });
      const what = `${c.name} at ${scale * 100} %`;
      assert.deepEqual(await ownLatinWords(launcherTexts(c.messages)), [], what);
      assert.deepEqual(await clippedTexts(), [], what);
      await ctx.shot(`words-${c.name}-${scale * 100}`);
    }
  }
});

test('an English word put into the page\'s own text is found', async () => {
  const cases = [
    { name: 'a button in the page', rewrite: { 'index.html': (t) => t.replace('>检查更新<', '>Check<') },
      messages: [READY], word: 'Check' },
    { name: 'a tooltip', rewrite: { 'index.html': (t) => t.replace('title="最小化"', 'title="Minimize"') },
      messages: [READY], word: 'Minimize' },
    { name: 'a state label of the script', rewrite: { 'js/launcher.js': (t) => t.replace("Ready: '已就绪'", "Ready: 'Ready'") },
      messages: [READY], word: 'Ready' },
    { name: 'a sentence for a lower layer\'s failure',
      rewrite: { 'js/launcher.js': (t) => t.replace("'网络连接失败'", "'Network error'") },
      messages: [UNAVAILABLE], word: 'Network' },
    { name: 'the notice of a closed launcher',
      rewrite: { 'index.html': (t) => t.replace('>启动器已关闭<', '>Launcher closed<') },
      messages: [READY], word: 'Launcher', ended: true },
  ];
  for (const c of cases) {
    await (c.ended ? openEnded : openAt)(c, { rewrite: c.rewrite });
    assert.ok((await ownLatinWords(launcherTexts(c.messages))).includes(c.word), c.name);
  }
});

test('Tab reaches every control in reading order, Enter and Space press it, and the focus shows', async () => {
  const cases = [
    { messages: [READY],
      order: ['start', 'choose-root', 'speed-limit', 'shortcut', 'uninstall', 'check', 'verify', 'minimize', 'close'] },
    { messages: [RELEASE, OPTIONAL],
      order: ['update', 'start', 'choose-root', 'speed-limit', 'shortcut', 'uninstall', 'check', 'verify', 'minimize',
        'close'] },
    { messages: [FIRST_RELEASE, NEEDS_DOWNLOAD],
      order: ['download', 'choose-root', 'speed-limit', 'check', 'minimize', 'close'] },
  ];
  for (const c of cases) {
    await ctx.open();
    await push(CONFIGURATION);
    for (const message of c.messages) await push(message);
    const reached = [];
    for (let i = 0; i < c.order.length + 1; i += 1) {
      await ctx.page.keyboard.press('Tab');
      reached.push(await ctx.page.evaluate(() => document.activeElement.id));
      if (i === 0) {
        const outline = await ctx.page.evaluate(() => {
          const s = getComputedStyle(document.activeElement);
          return { style: s.outlineStyle, width: parseFloat(s.outlineWidth) };
        });
        assert.ok(outline.style !== 'none' && outline.width >= 2, `a visible focus: ${JSON.stringify(outline)}`);
      }
    }
    // After the last control the focus leaves the page (the browser's own parts).
    assert.deepEqual(reached.slice(0, c.order.length), c.order);
  }

  await ctx.open();
  await push(READY);
  await ctx.page.focus('#start');
  await ctx.page.keyboard.press('Enter');
  await ctx.server.waitFor(() => ctx.server.commands.length === 1, 'the start command');
  await ctx.page.focus('#check');
  await ctx.page.keyboard.press('Space');
  await ctx.server.waitFor(() => ctx.server.commands.length === 2, 'the check command');
  assert.deepEqual(ctx.server.commands, ['startGame', 'checkForUpdate']);
});

test('state changes are announced once, progress is not', async () => {
  await push(READY);
  assert.equal(await ctx.text('#announce'), '已就绪：已是最新版本');
  assert.equal(await ctx.page.locator('#announce').getAttribute('aria-live'), 'polite');
  await push(OPTIONAL);
  assert.equal(await ctx.text('#announce'), '有新版本：发现新版本');
  await push(DOWNLOADING);
  assert.equal(await ctx.text('#announce'), '正在更新：正在下载');
  await ctx.page.evaluate(() => {
    window.__announced = 0;
    new MutationObserver(() => { window.__announced += 1; })
      .observe(document.getElementById('announce'), { childList: true, characterData: true, subtree: true });
  });
  await push({ type: 'progress', downloaded: MiB, total: 10 * MiB });
  await push({ type: 'progress', downloaded: 2 * MiB, total: 10 * MiB });
  assert.equal(await ctx.page.evaluate(() => window.__announced), 0);
});

test('the bar stands exactly where the percentage says, and the known size shows from the start', async () => {
  await push(RELEASE);
  await push(OPTIONAL);
  await push(DOWNLOADING);
  // Before the first progress message: the offered build's size.
  assert.equal(await ctx.text('#progress-bytes'), '0 B / 1.5 GiB');
  for (const [downloaded, percent] of [[0.69 * 1.5 * GiB, 69], [0.34 * 1.5 * GiB, 34], [1.5 * GiB, 100]]) {
    await push({ type: 'progress', downloaded: Math.ceil(downloaded), total: 1.5 * GiB });
    assert.equal(await ctx.text('#progress-percent'), `${percent}%`);
    // Read at once: a bar that eases towards its width is still behind.
    const drawn = await ctx.page.evaluate(() => {
      const fill = document.getElementById('progress-fill').getBoundingClientRect().width;
      return (fill * 100) / document.querySelector('.bar').getBoundingClientRect().width;
    });
    assert.ok(Math.abs(drawn - percent) < 0.5, `the bar at ${drawn} % for ${percent} %`);
  }

  // A verification has no size on offer: no made-up total either.
  await ctx.open();
  await push(READY);
  await push(VERIFYING);
  assert.equal(await ctx.text('#progress-bytes'), '大小计算中');
  await push({ type: 'progress', downloaded: 0, total: 4 * GiB });
  assert.equal(await ctx.text('#progress-bytes'), '0 B / 4.0 GiB');
});

test('a long install path shows its end, and the whole path on hover', async () => {
  await push(CONFIGURATION);
  const seen = await ctx.page.evaluate(() => {
    const box = document.getElementById('install-root');
    const text = box.querySelector('bdi').firstChild;
    const b = box.getBoundingClientRect();
    const charRect = (i) => {
      const range = document.createRange();
      range.setStart(text, i);
      range.setEnd(text, i + 1);
      return range.getBoundingClientRect();
    };
    const first = charRect(0);
    const last = charRect(text.length - 1);
    return { title: box.title, cut: box.scrollWidth > box.clientWidth, firstInside: first.left >= b.left,
      lastInside: last.right <= b.right && last.left >= b.left };
  });
  assert.equal(seen.title, LONG_ROOT);
  assert.equal(seen.cut, true, 'the fixture is longer than the box');
  assert.equal(seen.lastInside, true, 'the end of the path is shown');
  assert.equal(seen.firstInside, false, 'the beginning is the part cut');
  await ctx.shot('install-path-end');
});

test('the offer shows the space a download needs, and a refused or failed one is one click from another try', async () => {
  const cases = [
    { name: 'room enough', needed: 66.1 * MiB, available: 40 * GiB, text: '需要 66.1 MiB 可用空间，当前可用 40.0 GiB', short: false },
    { name: 'too little', needed: 66.1 * MiB, available: 40 * MiB, text: '需要 66.1 MiB 可用空间，当前可用 40.0 MiB', short: true },
    { name: 'free space unknown', needed: 2 * GiB, available: undefined, text: '需要 2.0 GiB 可用空间', short: false },
    { name: 'no figure', needed: undefined, available: undefined, text: null, short: false },
  ];
  for (const c of cases) {
    await ctx.open();
    await push({ ...RELEASE, neededBytes: c.needed, availableBytes: c.available });
    await push(OPTIONAL);
    const shown = await ctx.page.locator('#release-space').isVisible();
    assert.equal(shown ? await ctx.text('#release-space') : null, c.text, c.name);
    assert.equal(await ctx.page.locator('#release-space.short').count(), c.short ? 1 : 0, c.name);
    if (c.short) await ctx.shot('offer-short-of-space');
  }

  // Refused at once: the launcher's figure is the offer's.
  await ctx.open();
  await push({ ...RELEASE, neededBytes: 66.1 * MiB, availableBytes: 40 * MiB });
  await push(OPTIONAL);
  await ctx.page.click('#update');
  await ctx.server.waitFor(() => ctx.server.commands.length === 1, 'the update command');
  await push(state('Error', '操作未完成', '磁盘空间不足：需要 66.1 MiB，可用 40.0 MiB', { showStart: true, startEnabled: true }));
  assert.equal(await ctx.text('#status-detail'), '磁盘空间不足：需要 66.1 MiB，可用 40.0 MiB');
  assert.equal(await ctx.text('#retry'), '重试');
  await ctx.shot('space-refused');
  await ctx.page.click('#retry');
  await ctx.server.waitFor(() => ctx.server.commands.length === 2, 'another try');
  assert.deepEqual(ctx.server.commands, ['startDownload', 'startDownload']);

  // A cancel is resumed; an error that follows no download offers none.
  await ctx.open();
  for (const m of [RELEASE, OPTIONAL, DOWNLOADING, CANCELLED]) await push(m);
  assert.equal(await ctx.text('#retry'), '继续下载');
  await push(READY);
  await push(LAUNCH_FAILED);
  assert.equal(await ctx.page.locator('#retry').isVisible(), false);
});

test('the offered build\'s notes fill the left side as text while it is on offer, and nothing without them', async () => {
  const notes = '## 新内容\n- 新增两张地图\n- **修复**了存档问题 <img src=x onerror=alert(1)>\n';
  const cases = [
    { name: 'an update with notes', messages: [{ ...RELEASE, notes }, OPTIONAL], shown: notes },
    { name: 'a first install with notes', messages: [{ ...FIRST_RELEASE, notes }, NEEDS_DOWNLOAD], shown: notes },
    { name: 'while it downloads', messages: [{ ...RELEASE, notes }, OPTIONAL, DOWNLOADING], shown: notes },
    { name: 'no notes', messages: [RELEASE, OPTIONAL], shown: null },
    { name: 'blank notes', messages: [{ ...RELEASE, notes: ' \n' }, OPTIONAL], shown: null },
    { name: 'installed since', messages: [{ ...RELEASE, notes }, OPTIONAL, DOWNLOADING, APPLYING, READY], shown: null },
  ];
  for (const c of cases) {
    await ctx.open();
    await push(CONFIGURATION);
    for (const m of c.messages) await push(m);
    const visible = await ctx.page.locator('#notes').isVisible();
    assert.equal(visible ? await ctx.text('#notes-text') : null, c.shown, c.name);
    assert.equal(await ctx.page.locator('#notes img, #notes b, #notes strong, #notes h2').count(), 0, 'as text');
    if (visible) assert.equal(await ctx.text('#notes-title'), '版本 1.1.0 更新说明', c.name);
    if (c.name === 'an update with notes') await ctx.shot('release-notes');
  }
});
