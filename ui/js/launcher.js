// The launcher's page. It shows only what the launcher's messages say and
// sends each control's command string as it is.
(function () {
  'use strict';

  var MODE_NAMES = {
    Checking: '检查中',
    DownloadRequired: '尚未安装',
    Ready: '已就绪',
    OptionalUpdate: '有新版本',
    MandatoryUpdate: '必须更新',
    Downloading: '正在下载',
    READY_TO_APPLY: '等待安装',
    Applying: '正在安装',
    OfflineReady: '离线可玩',
    ServiceUnavailable: '服务不可用',
    Error: '出错'
  };
  // What the player asked for; the label says so whatever step of it the
  // launcher reports.
  var WORK_NAMES = { install: '正在安装', update: '正在更新', verify: '正在校验', repair: '正在修复' };
  var CHANNEL_NAMES = { stable: '正式版', beta: '测试版' };
  var VERIFYING_TITLE = '正在校验游戏文件';

  var webview = window.chrome && window.chrome.webview;
  var $ = function (id) { return document.getElementById(id); };

  function send(command) {
    if (webview) webview.postMessage(command);
  }

  // --- progress: speed and time left from the byte counts over time ---
  var samples = [];
  var SPEED_WINDOW_MS = 3000;

  // Sizes are counted in units of 1024, so they carry the binary names.
  function formatBytes(n) {
    var units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
    var i = 0;
    var v = n;
    while (v >= 1024 && i < units.length - 1) {
      v /= 1024;
      i += 1;
    }
    return (i === 0 ? String(v) : v.toFixed(1)) + ' ' + units[i];
  }

  function formatDuration(seconds) {
    var s = Math.max(0, Math.ceil(seconds));
    var h = Math.floor(s / 3600);
    var m = Math.floor((s % 3600) / 60);
    var rest = s % 60;
    if (h > 0) return h + ' 小时 ' + m + ' 分';
    if (m > 0) return m + ' 分 ' + (rest < 10 ? '0' : '') + rest + ' 秒';
    return rest + ' 秒';
  }

  // total: the size the work is known to cover before its first progress
  // message (the offered build's size), or null when none is known yet.
  function resetProgress(total) {
    samples = [];
    showProgress(0, total);
  }

  function showProgress(downloaded, total) {
    var percent = total > 0 ? Math.min(100, Math.floor((downloaded * 100) / total)) : 0;
    // The bar and the text show the one figure, at once: no transition.
    $('progress-fill').style.width = percent + '%';
    var bar = document.querySelector('.bar');
    bar.setAttribute('aria-valuenow', String(percent));
    bar.setAttribute('aria-valuetext', percent + '%');
    $('progress-bytes').textContent = total === null ? '大小计算中'
      : formatBytes(downloaded) + ' / ' + formatBytes(total);
    $('progress-percent').textContent = percent + '%';

    var speed = null;
    if (samples.length >= 2) {
      var first = samples[0];
      var last = samples[samples.length - 1];
      var ms = last.t - first.t;
      if (ms > 0 && last.bytes >= first.bytes) speed = ((last.bytes - first.bytes) * 1000) / ms;
    }
    if (speed === null) {
      $('progress-speed').textContent = '速度计算中';
      $('progress-remaining').textContent = '剩余时间计算中';
    } else {
      $('progress-speed').textContent = formatBytes(Math.round(speed)) + '/s';
      if (downloaded >= total) $('progress-remaining').textContent = '剩余 0 秒';
      else if (speed > 0) $('progress-remaining').textContent = '剩余 ' + formatDuration((total - downloaded) / speed);
      else $('progress-remaining').textContent = '剩余时间未知';
    }
  }

  function onProgress(message) {
    var downloaded = Number(message.downloaded) || 0;
    var total = Number(message.total) || 0;
    var now = performance.now();
    // A smaller count starts a new file or a resumed run: measure afresh.
    if (samples.length && downloaded < samples[samples.length - 1].bytes) samples = [];
    samples.push({ t: now, bytes: downloaded });
    while (samples.length > 2 && now - samples[0].t > SPEED_WINDOW_MS) samples.shift();
    $('progress').hidden = false;
    showProgress(downloaded, total);
  }

  // --- texts of lower layers ---
  // Lower layers report in English for the log; the player reads one plain
  // sentence for the kind of failure and may open the technical text.
  var FAILURE_KINDS = [
    [/cancel/i, '操作已取消'],
    // Before the network kinds: the player must fix the proxy, not the line.
    [/proxy server.*requires authentication/i, '代理服务器需要身份验证'],
    [/SHA-256|digest|does not match the signed|exceeded the signed|wrong size|is missing or has/i, '文件校验失败'],
    [/temporarily unavailable|has no published release/i, '更新服务暂时不可用'],
    [/connect|could not be reached|request failed|stream read|WinHTTP|timed? ?out|network|resolve|TLS|certificate/i,
      '网络连接失败'],
    [/manifest|signature|envelope|HTTP status|Content-Range|redirect|ETag|response|base64url|P-256|key id/i,
      '服务器返回了无效的数据'],
    [/reparse point|not a safe|is unsafe|not allowed|fixed-volume/i, '游戏目录不安全，已停止操作'],
    [/delete|deleted/i, '无法删除游戏文件'],
    [/write|written|create|created|persist|flush|replace|promote|could not be opened|read-only|disk|space/i,
      '磁盘写入失败'],
  ];
  var UNKNOWN_FAILURE = '操作未能完成';
  var CJK = /[\u3400-\u9fff\uf900-\ufaff]/;
  var LATIN_WORD = /[A-Za-z]{2,}/;

  function friendlySentence(technical) {
    for (var i = 0; i < FAILURE_KINDS.length; i += 1) {
      if (FAILURE_KINDS[i][0].test(technical)) return FAILURE_KINDS[i][1];
    }
    return UNKNOWN_FAILURE;
  }

  // { text, technical }: technical is '' when the text is the player's own.
  function presentText(raw) {
    var text = String(raw || '');
    if (!LATIN_WORD.test(text)) return { text: text, technical: '' };
    if (!CJK.test(text)) return { text: friendlySentence(text), technical: text };
    // "中文说明：english detail" keeps its Chinese head as the sentence.
    var colon = text.lastIndexOf('：');
    if (colon > 0) {
      var tail = text.slice(colon + 1);
      if (LATIN_WORD.test(tail) && !CJK.test(tail)) return { text: text.slice(0, colon), technical: tail.trim() };
    }
    return { text: text, technical: '' };
  }

  function showPresented(textId, technicalId, raw) {
    var presented = presentText(raw);
    $(textId).textContent = presented.text;
    var box = $(technicalId);
    box.hidden = presented.technical === '';
    box.open = false;
    $(technicalId + '-text').textContent = presented.technical;
  }

  // --- state ---
  var BUSY_MODES = { Connecting: true, Checking: true, Downloading: true, READY_TO_APPLY: true, Applying: true };
  // Settled states that say whether a build is installed; the others keep
  // what the last settled one said.
  var INSTALLED_BY_MODE = {
    DownloadRequired: false, ServiceUnavailable: false,
    Ready: true, OptionalUpdate: true, MandatoryUpdate: true, OfflineReady: true
  };
  var START_PENDING_MS = 10000;
  // The one filled button of a state: what the player most likely came for.
  var PRIMARY_ORDER = ['repair', 'retry', 'download', 'update', 'start'];
  var CANCELLED_DETAIL = '下载已取消，已保留续传文件';

  var view = {
    mode: 'Connecting',
    detail: '',
    showStart: false,
    startEnabled: false,
    installed: false,
    gameRunning: false,
    startPending: false,
    recoveryShown: false,
    // An interrupted update was reported and no settled state has cleared it.
    recoveryPending: false,
    work: null,
    // The last settled state offered a download; the page has asked for one
    // since the last state.
    offered: false,
    downloadSent: false,
    release: null
  };
  var startPendingTimer = null;

  function setShown(id, shown) {
    $(id).hidden = !shown;
  }

  function setStartPending(pending) {
    view.startPending = pending;
    if (startPendingTimer !== null) clearTimeout(startPendingTimer);
    startPendingTimer = null;
    // An older launcher never answers with gameRunning: the button comes back.
    if (pending) {
      startPendingTimer = setTimeout(function () {
        startPendingTimer = null;
        view.startPending = false;
        refreshControls();
      }, START_PENDING_MS);
    }
  }

  function refreshControls() {
    var idle = !BUSY_MODES[view.mode];
    $('choose-root').disabled = !idle;
    $('check').disabled = !idle;
    setShown('shortcut', view.installed);
    setShown('uninstall', view.installed);
    $('uninstall').disabled = !idle || view.gameRunning;
    // The launcher refuses a verification of nothing, of a half-replaced
    // build and beside other work: the page does not invite it then.
    setShown('verify', view.installed && idle && !view.recoveryPending);

    var start = $('start');
    setShown('start', view.showStart);
    start.disabled = !view.startEnabled || view.gameRunning || view.startPending;
    start.textContent = view.gameRunning ? '游戏运行中' : view.startPending ? '正在启动游戏' : '开始游戏';

    var primary = null;
    for (var i = 0; i < PRIMARY_ORDER.length; i += 1) {
      var button = $(PRIMARY_ORDER[i]);
      if (primary === null && !button.hidden && !button.disabled) primary = button;
    }
    for (var j = 0; j < PRIMARY_ORDER.length; j += 1) {
      $(PRIMARY_ORDER[j]).classList.toggle('primary', $(PRIMARY_ORDER[j]) === primary);
    }
  }

  var UPDATE_MODES = { OptionalUpdate: true, MandatoryUpdate: true, DownloadRequired: true };
  // Chinese text has no spaces: a version ends at the first full-width mark.
  var BARE_VERSION_LINE = /^(可安装)?版本 [^\s；：，。]+$/;

  function versionLine(release) {
    var offered = String(release.version || '');
    var current = String(release.installedVersion || '');
    if (!current) return '可安装版本 ' + offered;
    return current !== offered ? '版本 ' + current + ' → ' + offered : '版本 ' + offered;
  }

  function offeredBytes() {
    var size = Number(view.release && view.release.downloadBytes);
    return isFinite(size) && size > 0 ? size : null;
  }

  // The launcher's bare version line gives way to the current and offered
  // versions and the download size; any other detail (a launch failure, an
  // outcome) stays as it is.
  function refreshDetail() {
    var release = view.release;
    var withRelease = release && UPDATE_MODES[view.mode] && BARE_VERSION_LINE.test(view.detail);
    if (withRelease) {
      $('status-detail').textContent = versionLine(release);
      $('status-technical').hidden = true;
    } else {
      showPresented('status-detail', 'status-technical', view.detail);
    }
    var size = offeredBytes();
    var showSize = withRelease && size !== null;
    setShown('release-size', showSize);
    $('release-size').textContent = showSize ? '下载大小：' + formatBytes(size) : '';

    // The figure a download would be refused with, before the click.
    var needed = Number(release && release.neededBytes);
    var available = Number(release && release.availableBytes);
    var showSpace = withRelease && isFinite(needed) && needed > 0;
    var knownFree = showSpace && release.availableBytes !== undefined && isFinite(available);
    setShown('release-space', showSpace);
    $('release-space').textContent = !showSpace ? '' : '需要 ' + formatBytes(needed) + ' 可用空间' +
      (knownFree ? '，当前可用 ' + formatBytes(available) : '');
    $('release-space').classList.toggle('short', knownFree && available < needed);
    refreshNotes();
  }

  // The offered build's notes, as the text they are (never as markup),
  // for as long as that build is on offer.
  function refreshNotes() {
    var notes = view.release && typeof view.release.notes === 'string' ? view.release.notes : '';
    var shown = view.offered && notes.trim() !== '';
    setShown('notes', shown);
    $('notes-title').textContent = shown && view.release.version ? '版本 ' + view.release.version + ' 更新说明'
      : '更新说明';
    if ($('notes-text').textContent !== (shown ? notes : '')) $('notes-text').textContent = shown ? notes : '';
  }

  // What the player's request is, whichever step of it runs now.
  function workFor(mode, title, previous) {
    if (mode === 'Downloading') {
      if (title === VERIFYING_TITLE) return 'verify';
      if (previous === 'Downloading' && view.work) return view.work;
      return view.installed ? 'update' : 'install';
    }
    if (mode === 'Applying') {
      if (previous === 'Applying' && view.work) return view.work;
      if (view.recoveryShown) return 'repair';
      if (view.work === 'install' || view.work === 'update') return view.work;
      return view.installed ? 'update' : 'install';
    }
    return null;
  }

  function announce(text) {
    // The same text again is no change; screen readers hear each state once.
    if ($('announce').textContent !== text) $('announce').textContent = text;
  }

  function onState(message) {
    var mode = typeof message.mode === 'string' ? message.mode : 'Error';
    var previous = view.mode;
    var title = String(message.title || '');
    var previousWork = view.work;
    var recoveryState = Object.prototype.hasOwnProperty.call(message, 'showRecovery');
    document.body.setAttribute('data-mode', mode);
    view.work = workFor(mode, title, previous);
    var label = view.work ? WORK_NAMES[view.work] : MODE_NAMES[mode] || MODE_NAMES.Error;
    $('mode').textContent = label;
    $('status-title').textContent = title;

    view.recoveryShown = message.showRecovery === true;
    if (Object.prototype.hasOwnProperty.call(message, 'showRecovery')) view.recoveryPending = true;
    else if (Object.prototype.hasOwnProperty.call(INSTALLED_BY_MODE, mode)) view.recoveryPending = false;
    view.mode = mode;
    view.detail = String(message.detail || '');
    view.showStart = message.showStart === true;
    view.startEnabled = message.startEnabled === true;
    if (Object.prototype.hasOwnProperty.call(INSTALLED_BY_MODE, mode)) view.installed = INSTALLED_BY_MODE[mode];
    else if (mode === 'Error' && view.showStart) view.installed = true;
    // A state after a start command is the launcher's answer to it.
    setStartPending(false);

    setShown('download', message.showDownload === true);
    setShown('update', message.showUpdate === true);
    setShown('cancel', message.showCancel === true);
    setShown('repair', message.showRecovery === true);

    // A download that failed or was cancelled, or refused at once, is one
    // click from another try: the launcher still holds what it offered.
    var downloadFailed = mode === 'Error' && !recoveryState && view.offered &&
      ((previous === 'Downloading' && previousWork !== 'verify') || view.downloadSent);
    setShown('retry', downloadFailed);
    $('retry').textContent = view.detail === CANCELLED_DETAIL ? '继续下载' : '重试';
    if (Object.prototype.hasOwnProperty.call(INSTALLED_BY_MODE, mode)) {
      view.offered = message.showDownload === true || message.showUpdate === true;
    }
    view.downloadSent = false;
    refreshDetail();
    refreshControls();

    if (mode === 'Downloading') {
      if (previous !== 'Downloading') resetProgress(view.work === 'verify' ? null : offeredBytes());
      $('progress').hidden = false;
    } else {
      $('progress').hidden = true;
    }
    announce(label + '：' + title);
  }

  function onRelease(message) {
    view.release = { version: message.version, installedVersion: message.installedVersion,
      downloadBytes: message.downloadBytes, neededBytes: message.neededBytes, availableBytes: message.availableBytes,
      notes: message.notes };
    refreshDetail();
  }

  function onGameRunning(message) {
    view.gameRunning = message.running === true;
    setStartPending(false);
    refreshControls();
  }

  function onConfiguration(message) {
    showInstallRoot(message.installRoot);
    var channel = CHANNEL_NAMES[message.channel];
    $('channel').textContent = channel ? '版本通道：' + channel : '';
    $('launcher-version').textContent = message.launcherVersion ? '启动器版本 ' + message.launcherVersion : '';
  }

  // Paths differ at their end: the box cuts the beginning (see .path) and the
  // whole path is on hover. The path sits in its own left-to-right run so
  // that the cut side does not turn its separators around.
  function showInstallRoot(root) {
    var box = $('install-root');
    box.textContent = '';
    var run = document.createElement('bdi');
    run.setAttribute('dir', 'ltr');
    run.textContent = root ? String(root) : '未设置';
    box.appendChild(run);
    box.title = root ? String(root) : '';
  }

  function showResult(message) {
    var result = $('result');
    result.hidden = false;
    showPresented('result-text', 'result-technical', message.message);
    result.className = 'result ' + (message.success === true ? 'success' : 'failure');
  }

  function onUninstallResult(message) {
    if (message.success === true) {
      view.installed = false;
      refreshControls();
    }
    showResult(message);
  }

  // --- download speed limit ---
  // The launcher says which limit is in force (at connect and after each
  // choice); the control shows it and never guesses.
  function onSpeedLimit(message) {
    var value = String(message.mibPerSecond);
    var select = $('speed-limit');
    for (var i = 0; i < select.options.length; i += 1) {
      if (select.options[i].value === value) select.value = value;
    }
    var failure = typeof message.message === 'string' ? message.message : '';
    var note = $('speed-limit-note');
    note.textContent = failure === '' ? '' : failure + '，本次运行仍按此限速';
    note.hidden = failure === '';
  }

  function onMessage(message) {
    if (!message || typeof message !== 'object') return;
    switch (message.type) {
      case 'state': onState(message); break;
      case 'configuration': onConfiguration(message); break;
      case 'progress': onProgress(message); break;
      case 'release': onRelease(message); break;
      case 'gameRunning': onGameRunning(message); break;
      case 'shortcutResult': showResult(message); break;
      case 'gameUninstallResult': onUninstallResult(message); break;
      case 'installRootSelected': showInstallRoot(message.installRoot); break;
      case 'speedLimit': onSpeedLimit(message); break;
      default: break;
    }
  }

  // --- news shipped with the launcher ---
  var NEWS_LIMIT_BYTES = 64 * 1024;
  var NEWS_SHOWN = 3;

  function validNews(entry) {
    return entry && typeof entry === 'object' && typeof entry.title === 'string' && entry.title !== '' &&
      typeof entry.text === 'string' && (entry.date === undefined || typeof entry.date === 'string');
  }

  function showNews(entries) {
    var list = $('news-list');
    for (var i = 0; i < entries.length; i += 1) {
      var item = document.createElement('li');
      var title = document.createElement('h4');
      title.textContent = entries[i].title;
      item.appendChild(title);
      if (entries[i].date) {
        var date = document.createElement('time');
        date.textContent = entries[i].date;
        item.appendChild(date);
      }
      var text = document.createElement('p');
      text.textContent = entries[i].text;
      item.appendChild(text);
      list.appendChild(item);
    }
    $('news').hidden = entries.length === 0;
  }

  // The file is optional: absent, too large or not the expected shape, the
  // area simply stays empty.
  function loadNews() {
    if (!window.fetch) return;
    fetch('news.json', { cache: 'no-store', credentials: 'same-origin', redirect: 'error' })
      .then(function (response) {
        if (!response.ok) return null;
        return response.text();
      })
      .then(function (text) {
        if (text === null || text.length > NEWS_LIMIT_BYTES) return;
        if (new Blob([text]).size > NEWS_LIMIT_BYTES) return;
        var parsed = JSON.parse(text);
        if (!Array.isArray(parsed)) return;
        showNews(parsed.filter(validNews).slice(0, NEWS_SHOWN));
      })
      .catch(function () {});
  }

  // The launcher ends on purpose once the update program has taken over:
  // that is not a closed launcher but an update still on its way.
  function onLauncherClosed() {
    var applying = view.mode === 'Applying';
    if (applying) {
      $('closed-title').textContent = '请稍候';
      $('closed-text').textContent = view.work === 'repair' ? '正在恢复未完成的更新，完成后请重新打开卡朵启动器'
        : view.work === 'install' ? '正在安装，完成后会自动启动游戏' : '正在安装更新，完成后会自动启动游戏';
    }
    document.body.setAttribute('data-mode', applying ? 'Handover' : 'Closed');
    document.querySelector('main').hidden = true;
    $('closed').hidden = false;
  }

  // --- wiring ---
  // A browser window that draws its own caption says so on the address.
  if (/(^#|&)caption=browser(&|$)/.test(location.hash)) document.body.classList.add('browser-caption');

  var controls = document.querySelectorAll('[data-command]');
  for (var i = 0; i < controls.length; i += 1) {
    controls[i].addEventListener('click', function (e) {
      var control = e.currentTarget;
      if (control.disabled) return;
      send(control.getAttribute('data-command'));
      if (control.getAttribute('data-command') === 'startDownload') view.downloadSent = true;
      // One start per click burst: the button waits for the launcher's answer.
      if (control.id === 'start') {
        setStartPending(true);
        refreshControls();
      }
    });
  }
  // Open at any time: a download under way follows a new choice at once.
  $('speed-limit').addEventListener('change', function (e) {
    send('setSpeedLimit:' + e.currentTarget.value);
  });
  refreshControls();
  loadNews();
  document.addEventListener('contextmenu', function (e) { e.preventDefault(); });

  if (webview) {
    webview.addEventListener('message', function (e) { onMessage(e.data); });
    webview.addEventListener('launcherclosed', onLauncherClosed);
  }
})();
