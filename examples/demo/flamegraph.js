'use strict';

// A self-contained flame-graph page (inline SVG, a few lines of script to
// zoom on click) of a spanprof CPU profile: the stacks are merged from the
// root, each frame is a rectangle as wide as its share of the samples, the
// callers below their callees.

const path = require('node:path');

const ROW = 18;
const WIDTH = 1200;
const MIN_PX = 0.5; // frames narrower than this are left out

const escape = (text) => String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

function mergeStacks(stacktraces) {
  const root = { name: 'all', where: '', value: 0, children: new Map() };
  for (const { stacktrace } of stacktraces) {
    root.value++;
    let node = root;
    for (let i = stacktrace.length - 1; i >= 0; i--) {
      const [script, name, line] = stacktrace[i];
      const key = `${name}\0${script}\0${line}`;
      let child = node.children.get(key);
      if (child === undefined) {
        const where = script === 'unknown' || script === '' ? '' : `${path.basename(script)}:${line}`;
        child = { name, where, value: 0, children: new Map() };
        node.children.set(key, child);
      }
      child.value++;
      node = child;
    }
  }
  return root;
}

// Warm colours, stable per function name.
function colour(name) {
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (h * 31 + name.charCodeAt(i)) >>> 0;
  return `hsl(${10 + (h % 45)}, ${70 + (h % 20)}%, ${52 + ((h >>> 8) % 14)}%)`;
}

function flameGraphHtml(stacktraces, { title = 'CPU flame graph', subtitle = '' } = {}) {
  const root = mergeStacks(stacktraces);
  const frames = [];
  let depthMax = 0;
  const walk = (node, x, depth) => {
    if (root.value === 0 || (node.value / root.value) * WIDTH < MIN_PX) return;
    frames.push({ node, x, depth });
    if (depth > depthMax) depthMax = depth;
    let cx = x;
    const children = [...node.children.values()].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    for (const child of children) {
      walk(child, cx, depth + 1);
      cx += child.value / root.value;
    }
  };
  walk(root, 0, 0);

  const height = (depthMax + 1) * ROW;
  const rects = frames.map(({ node, x, depth }) => {
    const share = node.value / root.value;
    const label = node.where ? `${node.name} (${node.where})` : node.name;
    const tip = `${label}: ${node.value} samples, ${(share * 100).toFixed(1)}%`;
    return `<g class="f" data-x="${x}" data-w="${share}" data-d="${depth}">` +
      `<title>${escape(tip)}</title>` +
      `<rect y="${height - (depth + 1) * ROW}" height="${ROW - 1}" rx="2" fill="${colour(node.name)}"/>` +
      `<text y="${height - depth * ROW - 5}">${escape(node.name)}</text></g>`;
  }).join('\n');

  return `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>${escape(title)}</title>
<style>
body { font: 13px sans-serif; margin: 16px; color: #222; }
h1 { font-size: 18px; margin: 0 0 4px; } p { margin: 0 0 12px; color: #555; }
svg text { font: 11px monospace; fill: #000; pointer-events: none; }
g.f { cursor: pointer; } g.f:hover rect { stroke: #000; stroke-width: 0.5; }
</style></head><body>
<h1>${escape(title)}</h1>
<p>${escape(subtitle)} ${root.value} samples. Hover a frame for its share; click to zoom, click the bottom frame to zoom out.</p>
<svg id="fg" width="${WIDTH}" height="${height}" xmlns="http://www.w3.org/2000/svg">
${rects}
</svg>
<script>
(function () {
  var W = ${WIDTH};
  var frames = Array.prototype.slice.call(document.querySelectorAll('#fg g.f'));
  function draw(x0, w0, d0) {
    frames.forEach(function (g) {
      var x = (+g.dataset.x - x0) / w0, w = +g.dataset.w / w0, e = 1e-9, shown;
      if (+g.dataset.d < d0) {
        // a caller of the zoomed frame spans the width; other frames below it go
        shown = x <= e && x + w >= 1 - e;
        x = 0; w = 1;
      } else {
        shown = x >= -e && x + w <= 1 + e;
      }
      g.style.display = shown && w * W >= ${MIN_PX} ? '' : 'none';
      var r = g.querySelector('rect'), t = g.querySelector('text');
      r.setAttribute('x', x * W); r.setAttribute('width', Math.max(w * W - 1, 0.5));
      t.setAttribute('x', x * W + 3);
      var name = t.getAttribute('data-name') || t.textContent, room = Math.floor((w * W - 6) / 6.6);
      t.setAttribute('data-name', name);
      t.textContent = room < 3 ? '' : name.length <= room ? name : name.slice(0, room - 1) + '\\u2026';
    });
  }
  frames.forEach(function (g) {
    g.addEventListener('click', function () { draw(+g.dataset.x, +g.dataset.w, +g.dataset.d); });
  });
  draw(0, 1, 0);
})();
</script>
</body></html>
`;
}

module.exports = { flameGraphHtml, mergeStacks };
