'use strict';

// Screenshots of the demo's flame-graph page in headless Chromium, before and
// after choosing an endpoint in its picker (and after a search), to check the
// page by eye:
//   node scripts/dev/flamegraph-screens.js [page.html] [out-dir] [endpoint] [search]
// Defaults: demo-output/flamegraph.html, demo-output/, the endpoint with the
// most CPU, no search. Writes flamegraph-all.png, flamegraph-endpoint.png and,
// with a search, flamegraph-search.png; prints the page's status line for each.

const path = require('node:path');
const { openPage } = require('../ci/chromium.js');

async function main() {
  const [page = 'demo-output/flamegraph.html', out = 'demo-output', endpoint, term] = process.argv.slice(2);
  const tab = await openPage(page, { width: 1240, height: 760 });
  try {
    const shot = async (name) => {
      const file = await tab.screenshot(path.join(out, `${name}.png`));
      console.log(`${file}: ${await tab.evaluate("document.getElementById('status').textContent")}`);
    };
    await shot('flamegraph-all');
    const picked = await tab.evaluate(`(() => {
      const picker = document.getElementById('endpoint');
      const options = [...picker.options].filter((o) => o.value !== '');
      const want = ${JSON.stringify(endpoint ?? null)};
      const option = want === null ? options[0] : options.find((o) => o.textContent.startsWith(want + ' '));
      if (!option) return null;
      picker.focus();
      picker.value = option.value;
      picker.dispatchEvent(new Event('change'));
      return option.textContent;
    })()`);
    if (picked === null) throw new Error(`no endpoint ${endpoint} in the picker`);
    await shot('flamegraph-endpoint');
    if (term !== undefined) {
      await tab.evaluate(`(() => {
        const box = document.getElementById('search');
        box.value = ${JSON.stringify(term)};
        box.dispatchEvent(new Event('input'));
      })()`);
      await shot('flamegraph-search');
    }
  } finally {
    await tab.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
