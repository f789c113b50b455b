'use strict';
// What the demo must see after each of its steps: the page's settled state
// (title and detail) and the build the install's state.json names (null: no
// state.json). A step that did not get there stops the demo, naming the
// step and what the page showed.
//
//   node demo_steps.js STEP PAGE_JSON STATE_JSON_PATH
//
// PAGE_JSON is the driver's "page:" line without its label. Exit 0 when
// the step reached its state, 1 with the reason otherwise.

const fs = require('fs');

const STEPS = {
  install: { title: '已是最新版本', detail: '版本 1.0.0', build: 'demo-1.0.0' },
  update: { title: '已是最新版本', detail: '版本 1.1.0', build: 'demo-1.1.0' },
  uninstall: { title: '准备下载', detail: '可安装版本 1.1.0', build: null },
};

// The build named by the state file's text, or null without one.
function buildOfState(text) {
  if (text === null) return null;
  try {
    const state = JSON.parse(text);
    return typeof state.build_id === 'string' ? state.build_id : '(state.json without a build id)';
  } catch (error) {
    return '(state.json that is not JSON)';
  }
}

// Null when the step reached its state, else the sentence that says why not.
function checkStep(step, page, stateText) {
  const expected = STEPS[step];
  if (!expected) return `unknown demo step "${step}"`;
  const build = buildOfState(stateText);
  const problems = [];
  if (!page || page.title !== expected.title || page.detail !== expected.detail) {
    problems.push(`the page should show "${expected.title} / ${expected.detail}" but showed ` +
                  (page ? `"${page.title} / ${page.detail}"` : 'nothing'));
  }
  if (build !== expected.build) {
    const name = (b) => (b === null ? 'no installed build' : b);
    problems.push(`state.json should name ${name(expected.build)} but names ${name(build)}`);
  }
  return problems.length ? `the step ${step} did not reach its state: ${problems.join('; ')}` : null;
}

module.exports = { STEPS, checkStep, buildOfState };

if (require.main === module) {
  const [step, pageJson, statePath] = process.argv.slice(2);
  let page = null;
  try {
    page = JSON.parse(pageJson);
  } catch (error) {
    page = null;
  }
  const stateText = fs.existsSync(statePath) ? fs.readFileSync(statePath, 'utf8') : null;
  const problem = checkStep(step, page, stateText);
  if (problem) {
    console.error(problem);
    process.exit(1);
  }
  console.log(`the step ${step} reached its state: ${page.title} / ${page.detail}, ` +
              `${STEPS[step].build || 'nothing installed'}`);
}
