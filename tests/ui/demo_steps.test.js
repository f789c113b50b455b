'use strict';
// The demo's step checker: a step that did not reach its state stops the
// demo and says which step and what the page showed. Each broken case below
// is one the demo has met or could meet.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { checkStep } = require('../e2e/demo_steps');

const state = (build) => JSON.stringify({ schema_version: 1, build_id: build, app_version: '1.0.0',
                                          entrypoint: 'Kaldo.exe', files: [] });

test('every step passes when the page and state.json are as expected', () => {
  assert.equal(checkStep('install', { title: '已是最新版本', detail: '版本 1.0.0' }, state('demo-1.0.0')), null);
  assert.equal(checkStep('update', { title: '已是最新版本', detail: '版本 1.1.0' }, state('demo-1.1.0')), null);
  assert.equal(checkStep('uninstall', { title: '准备下载', detail: '可安装版本 1.1.0' }, null), null);
});

test('a broken step is named with what the page showed and what state.json names', () => {
  const cases = [
    {
      name: 'the update program refused (the game was still running): the old build stays',
      step: 'update', page: { title: '发现新版本', detail: '版本 1.0.0 → 1.1.0' }, state: state('demo-1.0.0'),
      expected: 'the step update did not reach its state: the page should show "已是最新版本 / 版本 1.1.0" but ' +
                'showed "发现新版本 / 版本 1.0.0 → 1.1.0"; state.json should name demo-1.1.0 but names demo-1.0.0',
    },
    {
      name: 'the page looks right but the files were not replaced',
      step: 'update', page: { title: '已是最新版本', detail: '版本 1.1.0' }, state: state('demo-1.0.0'),
      expected: 'the step update did not reach its state: state.json should name demo-1.1.0 but names demo-1.0.0',
    },
    {
      name: 'the install never happened',
      step: 'install', page: { title: '准备下载', detail: '可安装版本 1.0.0' }, state: null,
      expected: 'the step install did not reach its state: the page should show "已是最新版本 / 版本 1.0.0" but ' +
                'showed "准备下载 / 可安装版本 1.0.0"; state.json should name demo-1.0.0 but names no installed build',
    },
    {
      name: 'the uninstall left the state file',
      step: 'uninstall', page: { title: '准备下载', detail: '可安装版本 1.1.0' }, state: state('demo-1.1.0'),
      expected: 'the step uninstall did not reach its state: state.json should name no installed build but names ' +
                'demo-1.1.0',
    },
    {
      name: 'the page never settled',
      step: 'install', page: null, state: '{broken',
      expected: 'the step install did not reach its state: the page should show "已是最新版本 / 版本 1.0.0" but ' +
                'showed nothing; state.json should name demo-1.0.0 but names (state.json that is not JSON)',
    },
  ];
  for (const c of cases) assert.equal(checkStep(c.step, c.page, c.state), c.expected, c.name);
});

test('the command line ends a broken step with exit 1 and the reason', () => {
  const { spawnSync } = require('node:child_process');
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-steps-'));
  try {
    const stateFile = path.join(dir, 'state.json');
    fs.writeFileSync(stateFile, state('demo-1.0.0'));
    const checker = path.join(__dirname, '..', 'e2e', 'demo_steps.js');
    const page = JSON.stringify({ title: '已是最新版本', detail: '版本 1.0.0' });
    const broken = spawnSync(process.execPath, [checker, 'update', page, stateFile], { encoding: 'utf8' });
    assert.equal(broken.status, 1);
    assert.match(broken.stderr, /^the step update did not reach its state: the page should show/);
    const passed = spawnSync(process.execPath, [checker, 'install', page, stateFile], { encoding: 'utf8' });
    assert.equal(passed.status, 0, passed.stderr);
    assert.match(passed.stdout, /^the step install reached its state/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
