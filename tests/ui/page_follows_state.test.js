'use strict';
// The page follows the launcher's state: only what can work now is enabled,
// updates show both versions and the download size, lower layers' English
// sits behind a plain sentence, a running game is said so, the hand-over to
// the update program is not mistaken for a closed launcher, and the news
// shipped with the launcher fills the left side. A screenshot of every state.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { launcherPage, state, SENT } = require('./page_harness');

const ctx = launcherPage();
const push = (message) => ctx.pushAndSettle(message);

const GiB = 1024 * 1024 * 1024;
const CONFIGURATION = { type: 'configuration', platform: 'Windows', channel: 'stable',
  installRoot: 'C:\\Users\\player\\AppData\\Local\\Kaldo\\Game' };
const RELEASE = { type: 'release', installedVersion: '1.0.0', version: '1.1.0', downloadBytes: 1.5 * GiB };

const { READY, OPTIONAL, MANDATORY, NEEDS_DOWNLOAD, CHECKING, DOWNLOADING, APPLYING, OFFLINE, UNAVAILABLE, ERROR,
  LAUNCH_FAILED, REPAIR_OFFERED } = SENT;

const TOOLS = { chooseRoot: '#choose-root', check: '#check', shortcut: '#shortcut', uninstall: '#uninstall' };

async function controlState(selector) {
  const el = ctx.page.locator(selector);
  if (!(await el.isVisible())) return 'hidden';
  return (await el.isEnabled()) ? 'enabled' : 'disabled';
}

async function tools() {
  const seen = {};
  for (const [name, selector] of Object.entries(TOOLS)) seen[name] = await controlState(selector);
  return seen;
}

const IDLE_INSTALLED = { chooseRoot: 'enabled', check: 'enabled', shortcut: 'enabled', uninstall: 'enabled' };
const IDLE_EMPTY = { chooseRoot: 'enabled', check: 'enabled', shortcut: 'hidden', uninstall: 'hidden' };
const BUSY_INSTALLED = { chooseRoot: 'disabled', check: 'disabled', shortcut: 'enabled', uninstall: 'disabled' };
const BUSY_EMPTY = { chooseRoot: 'disabled', check: 'disabled', shortcut: 'hidden', uninstall: 'hidden' };

// Each case is the launcher's messages since the page connected; whether a
// build is installed comes from the last state that settles it.
const SEQUENCES = [
  { name: 'connecting', messages: [], tools: BUSY_EMPTY },
  { name: 'first-check', messages: [CHECKING], tools: BUSY_EMPTY },
  { name: 'needs-download', messages: [CHECKING, RELEASE, NEEDS_DOWNLOAD], tools: IDLE_EMPTY },
  { name: 'first-download', messages: [NEEDS_DOWNLOAD, DOWNLOADING], tools: BUSY_EMPTY },
  { name: 'ready', messages: [CHECKING, READY], tools: IDLE_INSTALLED },
  { name: 'optional-update', messages: [RELEASE, OPTIONAL], tools: IDLE_INSTALLED },
  { name: 'mandatory-update', messages: [RELEASE, MANDATORY], tools: IDLE_INSTALLED },
  { name: 'update-downloading', messages: [RELEASE, OPTIONAL, DOWNLOADING], tools: BUSY_INSTALLED },
  { name: 'update-applying', messages: [OPTIONAL, DOWNLOADING, APPLYING], tools: BUSY_INSTALLED },
  { name: 'recheck-installed', messages: [READY, CHECKING], tools: BUSY_INSTALLED },
  { name: 'offline-ready', messages: [OFFLINE], tools: IDLE_INSTALLED },
  { name: 'service-unavailable', messages: [UNAVAILABLE], tools: IDLE_EMPTY },
  { name: 'error-after-ready', messages: [READY, ERROR], tools: IDLE_INSTALLED },
  { name: 'error-before-install', messages: [ERROR], tools: IDLE_EMPTY },
  { name: 'launch-failed', messages: [LAUNCH_FAILED], tools: IDLE_INSTALLED },
  { name: 'repair-offered', messages: [READY, REPAIR_OFFERED], tools: IDLE_INSTALLED },
  { name: 'repairing', messages: [READY, REPAIR_OFFERED, APPLYING], tools: BUSY_INSTALLED },
];

test('only the tools that can work in a state are enabled, with a screenshot of every state', async () => {
  for (const c of SEQUENCES) {
    await ctx.open();
    await push(CONFIGURATION);
    for (const message of c.messages) await push(message);
    assert.deepEqual(await tools(), c.tools, c.name);
    await ctx.shot(`state-${c.name}`);
  }
});

test('an uninstall that succeeded hides the tools of an installed build', async () => {
  await push(READY);
  await push({ type: 'gameUninstallResult', success: false, message: '当前正在下载或更新，请先完成或取消操作。' });
  assert.equal(await controlState('#uninstall'), 'enabled');
  await push({ type: 'gameUninstallResult', success: true, message: '游戏已卸载' });
  await push(state('DownloadRequired', '游戏已卸载', '安装目录已清空，可以重新下载游戏', { showDownload: true }));
  assert.deepEqual(await tools(), IDLE_EMPTY);
});

test('an update shows the installed and the offered version and the download size', async () => {
  const cases = [
    { name: 'optional', messages: [RELEASE, OPTIONAL], detail: '版本 1.0.0 → 1.1.0', size: '下载大小：1.5 GiB' },
    { name: 'mandatory', messages: [RELEASE, MANDATORY], detail: '版本 1.0.0 → 1.1.0', size: '下载大小：1.5 GiB' },
    { name: 'release after the state', messages: [OPTIONAL, RELEASE], detail: '版本 1.0.0 → 1.1.0',
      size: '下载大小：1.5 GiB' },
    { name: 'first install', messages: [{ ...RELEASE, installedVersion: '' }, NEEDS_DOWNLOAD], detail: '可安装版本 1.1.0',
      size: '下载大小：1.5 GiB' },
    { name: 'up to date keeps its line', messages: [RELEASE, READY], detail: '版本 1.0.0', size: null },
    { name: 'a launch failure stays', messages: [RELEASE, LAUNCH_FAILED], detail: LAUNCH_FAILED.detail, size: null },
    { name: 'no release message', messages: [OPTIONAL], detail: '版本 1.1.0', size: null },
    { name: 'unknown size', messages: [{ ...RELEASE, downloadBytes: 'many' }, OPTIONAL], detail: '版本 1.0.0 → 1.1.0',
      size: null },
  ];
  for (const c of cases) {
    await ctx.open();
    for (const message of c.messages) await push(message);
    assert.equal(await ctx.text('#status-detail'), c.detail, c.name);
    const sizeShown = await ctx.page.locator('#release-size').isVisible();
    assert.equal(sizeShown ? await ctx.text('#release-size') : null, c.size, c.name);
  }
  await ctx.open();
  await push(CONFIGURATION);
  await push(RELEASE);
  await push(OPTIONAL);
  await ctx.shot('update-with-versions');
});

test('sizes carry the binary unit they are computed in', async () => {
  const cases = [
    [1, '1 B'], [1023, '1023 B'], [1024, '1.0 KiB'], [1536, '1.5 KiB'], [1024 * 1024 - 1, '1024.0 KiB'],
    [1024 * 1024, '1.0 MiB'], [300 * 1024 * 1024, '300.0 MiB'], [4.5 * GiB, '4.5 GiB'], [2 * 1024 * GiB, '2.0 TiB'],
  ];
  await push(OPTIONAL);
  for (const [bytes, shown] of cases) {
    await push({ ...RELEASE, downloadBytes: bytes });
    assert.equal(await ctx.text('#release-size'), `下载大小：${shown}`, String(bytes));
  }
  await push(DOWNLOADING);
  await push({ type: 'progress', downloaded: 512 * 1024, total: 3 * GiB });
  assert.equal(await ctx.text('#progress-bytes'), '512.0 KiB / 3.0 GiB');
});

test('a lower layer\'s English text is shown behind a plain Chinese sentence', async () => {
  const cases = [
    ['software update service could not be reached', '网络连接失败'],
    ['could not connect to download service', '网络连接失败'],
    ['download stream read failed', '网络连接失败'],
    // A proxy's refusal is named before the connection kinds that its words also match.
    ['proxy server 127.0.0.1:3128 requires authentication (HTTP 407)', '代理服务器需要身份验证'],
    ['manifest signature verification failed: signature is not canonical P-256 DER', '服务器返回了无效的数据'],
    ['download returned an invalid Content-Range', '服务器返回了无效的数据'],
    ['download SHA-256 does not match the signed manifest', '文件校验失败'],
    ['download size does not match the signed manifest', '文件校验失败'],
    ['partial download write failed', '磁盘写入失败'],
    ['journal could not be atomically persisted (5)', '磁盘写入失败'],
    ['install file could not be deleted (Win32 5)', '无法删除游戏文件'],
    ['install root contains a reparse point', '游戏目录不安全，已停止操作'],
    ['software update service is temporarily unavailable', '更新服务暂时不可用'],
    ['something nobody foresaw', '操作未能完成'],
  ];
  for (const [technical, sentence] of cases) {
    await push(state('Error', '操作未完成', technical));
    assert.equal(await ctx.text('#status-detail'), sentence, technical);
    const toggle = ctx.page.locator('#status-technical');
    assert.equal(await toggle.isVisible(), true, technical);
    assert.equal(await toggle.evaluate((el) => el.open), false, `${technical}: the details start closed`);
    assert.equal(await ctx.text('#status-technical-text'), technical);
  }
  await ctx.page.click('#status-technical summary');
  assert.equal(await ctx.page.locator('#status-technical-text').isVisible(), true);
  await ctx.shot('error-details-open');

  // A Chinese sentence with an English cause keeps the sentence; plain Chinese has nothing to open.
  await push(state('Error', '操作未完成', '无法保存已验签 Manifest：could not create temporary state file'));
  assert.equal(await ctx.text('#status-detail'), '无法保存已验签 Manifest');
  assert.equal(await ctx.text('#status-technical-text'), 'could not create temporary state file');
  assert.equal(await ctx.page.locator('#status-technical').evaluate((el) => el.open), false, 'closed again');
  await push(state('Error', '操作未完成', '下载已取消，已保留续传文件'));
  assert.equal(await ctx.text('#status-detail'), '下载已取消，已保留续传文件');
  assert.equal(await ctx.page.locator('#status-technical').isVisible(), false);

  await push({ type: 'gameUninstallResult', success: false, message: 'install content could not be deleted' });
  assert.equal(await ctx.text('#result-text'), '无法删除游戏文件');
  assert.equal(await ctx.text('#result-technical-text'), 'install content could not be deleted');
  await push({ type: 'shortcutResult', success: true, message: '已创建桌面快捷方式' });
  assert.equal(await ctx.page.locator('#result-technical').isVisible(), false);
});

test('the start button starts once and says when the game runs', async () => {
  await push(READY);
  await ctx.page.dblclick('#start');
  await ctx.server.waitFor(() => ctx.server.commands.length >= 1, 'the start command');
  assert.equal(await ctx.text('#start'), '正在启动游戏');
  assert.equal(await controlState('#start'), 'disabled');

  await push({ type: 'gameRunning', running: true });
  assert.equal(await ctx.text('#start'), '游戏运行中');
  assert.equal(await controlState('#start'), 'disabled');
  assert.equal(await controlState('#uninstall'), 'disabled', 'no uninstall under a running game');
  await ctx.shot('game-running');
  // A check while the game runs ends on a startable state: the game still runs.
  await push(CHECKING);
  await push(READY);
  assert.equal(await ctx.text('#start'), '游戏运行中');
  await ctx.page.locator('#start').click({ force: true });

  await push({ type: 'gameRunning', running: false });
  assert.equal(await ctx.text('#start'), '开始游戏');
  assert.equal(await controlState('#start'), 'enabled');
  assert.equal(await controlState('#uninstall'), 'enabled');
  assert.deepEqual(ctx.server.commands, ['startGame'], 'one start for a double click, none while running');

  // A failed start answers with a state: the button is back at once.
  await ctx.page.click('#start');
  assert.equal(await ctx.text('#start'), '正在启动游戏');
  await push(state('Error', '操作未完成', 'game entrypoint is not a regular file', { showStart: true, startEnabled: true }));
  assert.equal(await ctx.text('#start'), '开始游戏');
  assert.equal(await controlState('#start'), 'enabled');
});

test('when the stream ends the page tells a hand-over from a closed launcher', async () => {
  const cases = [
    { name: 'handover-update', messages: [OPTIONAL, DOWNLOADING, APPLYING], title: '请稍候',
      text: '正在安装更新，完成后会自动启动游戏' },
    { name: 'handover-first-install', messages: [NEEDS_DOWNLOAD, DOWNLOADING, APPLYING], title: '请稍候',
      text: '正在安装，完成后会自动启动游戏' },
    { name: 'handover-repair', messages: [REPAIR_OFFERED, APPLYING], title: '请稍候',
      text: '正在恢复未完成的更新，完成后请重新打开卡朵启动器' },
    { name: 'closed', messages: [READY], title: '启动器已关闭', text: '此页面已不再连接启动器，请重新打开卡朵启动器。' },
  ];
  for (const c of cases) {
    await ctx.open();
    for (const message of c.messages) await push(message);
    ctx.server.endStream();
    await ctx.page.locator('#closed').waitFor({ state: 'visible' });
    assert.equal(await ctx.text('#closed-title'), c.title, c.name);
    assert.equal(await ctx.text('#closed-text'), c.text, c.name);
    assert.equal(await ctx.page.locator('#start').isVisible(), false, c.name);
    // Nothing is left that would send to a launcher that has gone.
    assert.equal(await ctx.page.locator('#close').isVisible(), false, c.name);
    assert.equal(await ctx.page.locator('#minimize').isVisible(), false, c.name);
    await ctx.shot(c.name);
  }
});

test('news shipped with the launcher fills the left side, and nothing shows without it', async () => {
  const entries = [
    { title: '新版本 1.1.0 上线', date: '2026-12-01', text: '新增了两张地图。' },
    { title: '<img src=x onerror=alert(1)>', text: '<b>不是标记</b>' },
    { title: '', text: '没有标题的条目不显示' },
    { title: '冬季活动', date: '2026-12-20', text: '活动期间登录即可领取奖励。' },
    { title: '第四条', text: '最多显示三条' },
  ];
  const cases = [
    { name: 'present', news: JSON.stringify(entries),
      titles: ['新版本 1.1.0 上线', '<img src=x onerror=alert(1)>', '冬季活动'] },
    { name: 'absent', news: undefined, titles: [] },
    { name: 'not JSON', news: '{"title": ', titles: [] },
    { name: 'not a list', news: JSON.stringify({ title: 'x', text: 'y' }), titles: [] },
    { name: 'over 64 KiB', news: JSON.stringify([{ title: '很长', text: 'x'.repeat(64 * 1024) }]), titles: [] },
  ];
  for (const c of cases) {
    const requested = [];
    await ctx.open({ news: c.news });
    ctx.page.on('request', (r) => requested.push(r.url()));
    await ctx.page.reload();
    await ctx.server.waitForConnection(2);
    await ctx.page.waitForFunction(() => document.readyState === 'complete');
    await ctx.page.waitForLoadState('networkidle');
    const titles = await ctx.page.locator('#news-list h4').allTextContents();
    assert.deepEqual(titles, c.titles, c.name);
    assert.equal(await ctx.page.locator('#news').isVisible(), c.titles.length > 0, c.name);
    assert.equal(await ctx.page.locator('#news img, #news b').count(), 0, 'shown as text');
    for (const url of requested) assert.ok(url.startsWith(ctx.server.origin), `${c.name}: ${url} stays on the origin`);
    if (c.name === 'present') {
      assert.deepEqual(await ctx.page.locator('#news-list time').allTextContents(), ['2026-12-01', '2026-12-20']);
      await ctx.countDeliveredMessages();
      await push(CONFIGURATION);
      await push(READY);
      await ctx.shot('news-present');
    }
  }
});

test('a browser that draws its own caption gets no second title bar', async () => {
  const font = await ctx.page.evaluate(() => getComputedStyle(document.body).fontFamily);
  assert.match(font, /^"Microsoft YaHei UI", "Microsoft YaHei", DengXian, SimHei,/);
  assert.equal(await ctx.page.locator('.titlebar').isVisible(), true);
  await ctx.open({ hash: '#caption=browser' });
  await push(CONFIGURATION);
  await push(READY);
  assert.equal(await ctx.page.locator('.titlebar').isVisible(), false);
  assert.equal(await ctx.page.locator('#status-title').isVisible(), true);
  await ctx.shot('browser-caption');
});
